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
platform/common/immortal.h|#include "platform/pc/line.h"|common may not include "platform/pc/line.h"
platform/pc/pic.h|#include "platform/common/immortal.h"|pc may not include "platform/common/immortal.h"
platform/host/console/keys.cpp|#include "platform/dos/include/pcio.h"|host/console may not include "platform/dos/include/pcio.h"
platform/host/core/failure.cpp|#include "platform/host/console/messages.h"|host/core may not include "platform/host/console/messages.h"
platform/host/loop/event_loop.cpp|#include "platform/host/lines/fd_line.h"|host/loop may not include "platform/host/lines/fd_line.h"
platform/host/console/messages.cpp|#include "platform/host/lines/fd_line.h"|host/console may not include "platform/host/lines/fd_line.h"
platform/host/console/text_output.cpp|#include "platform/host/process/process.h"|host/console may not include "platform/host/process/process.h"
platform/host/console/keyboard.cpp|#include "platform/host/loop/event_loop.h"|host/console may not include "platform/host/loop/event_loop.h"
platform/host/console/keyboard.h|#include "platform/pc/board.h"|host/console may not include "platform/pc/board.h"
platform/host/lines/socket_line.cpp|#include "platform/host/process/process.h"|host/lines may not include "platform/host/process/process.h"
platform/host/lines/termios2.cpp|#include "platform/host/console/keys.h"|host/lines may not include "platform/host/console/keys.h"
platform/host/lines/fd_line.cpp|#include "platform/pc/uart.h"|host/lines may not include "platform/pc/uart.h"
platform/host/lines/pty_line.cpp|#include "platform/pc/board.h"|host/lines may not include "platform/pc/board.h"
platform/host/process/command_line.cpp|#include "platform/pc/board.h"|host/process may not include "platform/pc/board.h"
platform/host/process/process.h|#include "platform/dos/include/pcio.h"|host/process may not include "platform/dos/include/pcio.h"
platform/dos/io.cpp|#include "platform/host/lines/fd_line.h"|dos may not include "platform/host/lines/fd_line.h"
platform/dos/include/pcio.h|#include <poll.h>|dos/interface may not include <poll.h>
driver/isr.cpp|#include "platform/pc/board.h"|driver may not include "platform/pc/board.h"
driver/zelasync.cpp|#include "../platform/pc/board.h"|driver may not include "../platform/pc/board.h"
modres/modres.cpp|#include <ctime>|modres may not include <ctime>
modres/modres.h|#include "delivery.h"|modres may not include "delivery.h"
driver/zelasync.h|#include "seconds_clock.h"|driver may not include "seconds_clock.h"
app/kolven.cpp|#include "zelasync.h"|app may not include "zelasync.h"'

printf '%s\n' "$cases" | while IFS='|' read -r file include said; do
  { printf '%s\n' "$include"; cat "$copy/$file"; } >"$copy/planted" && mv "$copy/planted" "$copy/$file"
done
touch "$copy/platform/stray.cpp" "$copy/platform/host/stray.cpp"

if output=$(sh "$copy/tools/check_rooms.sh"); then
  echo "the scan passed a tree with bad includes in it"
  exit 1
fi
failed=0
printf '%s\n' "$cases" | {
  while IFS='|' read -r file include said; do
    printf '%s\n' "$output" | grep -qxF "$file:1: $said" || { echo "not named: $file:1: $said"; failed=1; }
  done
  for stray in platform/stray.cpp platform/host/stray.cpp; do
    printf '%s\n' "$output" | grep -q "^$stray: belongs to no room" || { echo "not named: $stray"; failed=1; }
  done
  [ "$failed" -eq 0 ] || { printf 'the scan said:\n%s\n' "$output"; exit 1; }
}
echo "check_rooms_test: every planted include was named"
