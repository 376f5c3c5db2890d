#!/bin/sh
# Builds the guest's programs (tests/guest/CMakeLists.txt): tests/guest/build_programs.sh
# CMAKE BUILD_DIR. The linker's note that a static getaddrinfo needs the C library's
# shared modules at run time is left out: the guest names no host, and the note would
# come with every test build. Everything else the build says is shown; its status is
# the build's.
set -eu
status_file=$(mktemp)
trap 'rm -f "$status_file"' EXIT
{
  status=0
  "$1" --build "$2" 2>&1 || status=$?
  echo "$status" >"$status_file"
} | awk '
  /: in function `.*.:$/ { held = $0; next }
  /warning: Using .getaddrinfo. in statically linked applications/ { held = ""; next }
  { if (held != "") print held; held = ""; print }
  END { if (held != "") print held }
'
exit "$(cat "$status_file")"
