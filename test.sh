#!/bin/sh
# Builds KOLVEN with warnings as errors and AddressSanitizer + UBSan, checks the sources
# with clang-tidy, then runs every test, the include scan of tools/check_rooms.sh among
# them, and every fuzz target for a bounded time (build/fuzz, clang and libFuzzer).
# Installs the Debian packages it needs when they are missing.
set -eu
cd "$(dirname "$0")"
. ./.ci/packages.sh
# shellcheck disable=SC2086 # one word per package
need_packages test.sh $test_packages
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKOLVEN_WERROR=ON -DKOLVEN_SANITIZE=ON
cmake --build build/test
if command -v clang-tidy >/dev/null 2>&1; then
  echo "clang-tidy: checking the sources"
  # Its findings are kept; its counts of the warnings it did not show (in system
  # headers, or suppressed) are not: they say nothing is wrong, at length.
  findings=$(mktemp)
  trap 'rm -f "$findings"' EXIT
  status=0
  git ls-files '*.cpp' | grep -v '^bench/' |
    xargs -P "$(nproc)" -n 4 clang-tidy -p build/test --quiet >"$findings" 2>&1 || status=$?
  grep -Ev '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter=' \
    "$findings" || true
  if [ "$status" -ne 0 ]; then
    echo "clang-tidy: the findings above are to be fixed" >&2
    exit 1
  fi
else
  echo "clang-tidy not found: source checks skipped" >&2
fi
ctest --test-dir build/test --output-on-failure -j "$(nproc)"
# The fuzz targets: 15 s each, on a copy of their seeds (tests/fuzz/run.sh).
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DKOLVEN_WERROR=ON \
  -DKOLVEN_FUZZ=ON -DKOLVEN_TESTS=OFF -DKOLVEN_BENCH=OFF
cmake --build build/fuzz --target kolven_fuzz
tests/fuzz/run.sh build/fuzz 15
