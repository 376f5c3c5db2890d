#!/bin/sh
# The man page through mandoc's checker: no warnings, no errors (its style notes are
# not counted).
set -u
page=$(cd "$(dirname "$0")/../.." && pwd)/doc/kolven.1
if ! command -v mandoc >/dev/null 2>&1; then
  echo "man page lint skipped: mandoc is not installed"
  exit 0
fi
if ! said=$(mandoc -Tlint -W warning "$page" 2>&1) || [ -n "$said" ]; then
  printf '%s\n' "$said"
  echo "man_lint_test: doc/kolven.1 has the findings above"
  exit 1
fi
echo "man_lint_test: doc/kolven.1 is clean"
