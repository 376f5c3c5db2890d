#!/bin/sh
# The format check against a tree of its own: a file as .clang-format writes it passes;
# a misformatted file and a line over 120 columns are each named, and the check fails.
set -eu
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/app" "$tree/tools"
cp "$source_dir/.clang-format" "$tree/"
cp "$source_dir/tools/check_format.sh" "$tree/tools/"

printf 'int good() { return 1; }\n' >"$tree/app/good.cpp"
if ! sh "$tree/tools/check_format.sh" >"$tree/out" 2>&1; then
  echo "check_format_test: a well-formatted tree fails:" >&2
  cat "$tree/out" >&2
  exit 1
fi

printf 'int  bad( ) {return 1;}\n' >"$tree/app/bad.cpp"
comment=$(printf '%0121d' 0 | tr 0 x)
printf '// %s\n' "$comment" >"$tree/app/long.h"
if sh "$tree/tools/check_format.sh" >"$tree/out" 2>&1; then
  echo "check_format_test: the check passes a misformatted file and a long line" >&2
  exit 1
fi
failed=0
for want in "app/bad.cpp: not as .clang-format writes it" "app/long.h:1: over 120 columns"; do
  if ! grep -qF "$want" "$tree/out"; then
    echo "check_format_test: not said: $want" >&2
    failed=1
  fi
done
if grep -q "good.cpp" "$tree/out"; then
  echo "check_format_test: the well-formatted file is named" >&2
  failed=1
fi
[ "$failed" -eq 0 ] || { cat "$tree/out" >&2; exit 1; }
echo "check_format_test: both faults named"
