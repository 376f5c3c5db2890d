#!/bin/sh
# The host sub-rooms' include roots (build/rooms, made from tools/rooms): a file compiled
# as a sub-room's own does not find a header of a room its row does not name, and finds
# one it does. Arguments: the C++ compiler and the build's rooms directory.
set -eu
compiler=$1
rooms=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# sub-room | header | whether it compiles there
cases='console|platform/host/lines/fd_line.h|no
core|platform/host/loop/event_loop.h|no
loop|platform/host/console/messages.h|no
lines|platform/host/process/process.h|no
lines|platform/pc/board.h|no
process|platform/pc/board.h|no
process|platform/dos/include/pcio.h|no
lines|platform/host/console/messages.h|yes
process|platform/host/lines/line_factory.h|yes'

failed=0
printf '%s\n' "$cases" | {
  while IFS='|' read -r room header compiles; do
    printf '#include "%s"\n' "$header" >"$work/probe.cpp"
    if "$compiler" -std=c++20 -fsyntax-only -I "$rooms/$room" "$work/probe.cpp" 2>/dev/null; then
      found=yes
    else
      found=no
    fi
    [ "$found" = "$compiles" ] || { echo "host/$room including $header: compiles $found, should $compiles"; failed=1; }
  done
  [ "$failed" -eq 0 ] || exit 1
}
echo "room_roots_test: every sub-room's include root holds its row"
