#!/bin/sh
# Builds KOLVEN with warnings as errors and AddressSanitizer + UBSan, checks the sources
# with clang-tidy, then runs every test, the include scan of tools/check_rooms.sh among
# them.
set -eu
cd "$(dirname "$0")"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKOLVEN_WERROR=ON -DKOLVEN_SANITIZE=ON
cmake --build build/test
if command -v clang-tidy >/dev/null 2>&1; then
  echo "clang-tidy: checking the sources"
  git ls-files '*.cpp' | grep -v '^bench/' | xargs -P "$(nproc)" -n 4 clang-tidy -p build/test --quiet
else
  echo "clang-tidy not found: source checks skipped" >&2
fi
ctest --test-dir build/test --output-on-failure -j "$(nproc)"
