#!/bin/sh
# The include scan against a copy of the sources with one bad include planted per rule:
# each must be named, as file:line, and the scan must fail.
set -eu
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
copy=$(mktemp -d)
trap 'rm -rf "$copy"' EXIT
cp -R "$source_dir/app" "$source_dir/modres" "$source_dir/driver" "$source_dir/platform" "$source_dir/tools" "$copy"

# file | include planted on its first line | what the scan must say
cases='platform/pc/pic.cpp|#include "../host/fd_line.h"|pc may not include "../host/fd_line.h"
platform/pc/uart.cpp|#include <unistd.h>|pc may not include <unistd.h>
platform/pc/board.h|#include <csignal>|pc may not include <csignal>
platform/pc/board.cpp|#include "platform/pc/uart.h"|pc may not include "platform/pc/uart.h"
platform/host/keys.cpp|#include "platform/dos/pcio.h"|host may not include "platform/dos/pcio.h"
platform/dos/pcio.h|#include <poll.h>|dos interface may not include <poll.h>
driver/isr.cpp|#include "platform/pc/board.h"|driver may not include "platform/pc/board.h"
driver/zelasync.cpp|#include "../platform/pc/board.h"|driver may not include "../platform/pc/board.h"
modres/modres.cpp|#include <ctime>|modres may not include <ctime>
app/kolven.cpp|#include "zelasync.h"|app may not include "zelasync.h"'

printf '%s\n' "$cases" | while IFS='|' read -r file include said; do
  { printf '%s\n' "$include"; cat "$copy/$file"; } >"$copy/planted" && mv "$copy/planted" "$copy/$file"
done
touch "$copy/platform/stray.cpp"

if output=$(sh "$copy/tools/check_rooms.sh"); then
  echo "the scan passed a tree with bad includes in it"
  exit 1
fi
failed=0
printf '%s\n' "$cases" | {
  while IFS='|' read -r file include said; do
    printf '%s\n' "$output" | grep -qxF "$file:1: $said" || { echo "not named: $file:1: $said"; failed=1; }
  done
  printf '%s\n' "$output" | grep -q '^platform/stray.cpp: belongs to no room' || { echo "not named: platform/stray.cpp"; failed=1; }
  [ "$failed" -eq 0 ] || { printf 'the scan said:\n%s\n' "$output"; exit 1; }
}
echo "check_rooms_test: every planted include was named"
