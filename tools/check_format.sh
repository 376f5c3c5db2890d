#!/bin/sh
# Every C++ source and header of app/ modres/ driver/ platform/ tests/ bench/ as
# .clang-format writes it, and no line over 120 columns. Prints each file that is not,
# and each long line as file:line, and fails.
#
#   tools/check_format.sh [ROOT]     (default: the tree this script is in)
#
# To write a file as the check wants it: clang-format -i FILE.
set -u
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root" || exit 1
if ! command -v clang-format >/dev/null 2>&1; then
  echo "check_format: clang-format not found (apt-get install clang-format)" >&2
  exit 1
fi
files=$(find app modres driver platform tests bench -type f \( -name '*.cpp' -o -name '*.h' \) 2>/dev/null | sort)
status=0
for file in $files; do
  if ! clang-format --dry-run --Werror "$file" >/dev/null 2>&1; then
    echo "$file: not as .clang-format writes it (clang-format -i $file)"
    status=1
  fi
done
# Columns are characters, as clang-format counts them.
# shellcheck disable=SC2086 # one word per file
if long=$(LC_ALL=C.UTF-8 grep -n '.\{121\}' $files /dev/null); then
  echo "$long" | sed 's/^\([^:]*:[0-9]*\):.*/\1: over 120 columns/'
  status=1
fi
if [ "$status" -eq 0 ]; then echo "check_format: every source is as .clang-format writes it"; fi
exit "$status"
