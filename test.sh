#!/bin/sh
# Builds KOLVEN with warnings as errors and AddressSanitizer + UBSan, checks the sources
# with clang-tidy, then runs every test, the include scan of tools/check_rooms.sh among
# them, and every fuzz target for a bounded time (build/fuzz, clang and libFuzzer).
# Installs the Debian packages it needs when they are missing. Ends with one line: the
# tests run and passed, the fuzz targets and their time, the time taken.
set -eu
cd "$(dirname "$0")"
. ./.ci/packages.sh
started=$(date +%s)
fuzz_seconds=15
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# "3 min 5 s" since the start.
elapsed() {
  seconds=$(($(date +%s) - started))
  if [ "$seconds" -ge 60 ]; then
    echo "$((seconds / 60)) min $((seconds % 60)) s"
  else
    echo "$seconds s"
  fi
}

# "520 tests run, 520 passed (1 skipped)" from ctest's log.
tests_summary() {
  total=$(sed -n 's/.* tests failed out of \([0-9]*\)$/\1/p' "$work/ctest.log" | tail -n 1)
  failed=$(sed -n 's/.*, \([0-9]*\) tests failed out of .*/\1/p' "$work/ctest.log" | tail -n 1)
  skipped=$(grep -c '(Skipped)$' "$work/ctest.log" || true)
  echo "${total:-0} tests run, $((${total:-0} - ${failed:-0} - skipped)) passed ($skipped skipped, ${failed:-0} failed)"
}

# shellcheck disable=SC2086 # one word per package
need_packages test.sh $test_packages
echo "test.sh: building build/test (Debug, warnings as errors, ASan and UBSan)"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKOLVEN_WERROR=ON -DKOLVEN_SANITIZE=ON
cmake --build build/test
if command -v clang-tidy >/dev/null 2>&1; then
  echo "test.sh: checking the sources with clang-tidy"
  # Its findings are kept; its counts of the warnings it did not show (in system
  # headers, or suppressed) are not: they say nothing is wrong, at length.
  status=0
  git ls-files '*.cpp' | grep -v '^bench/' |
    xargs -P "$(nproc)" -n 4 clang-tidy -p build/test --quiet >"$work/findings" 2>&1 || status=$?
  grep -Ev '^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$|^Suppressed [0-9]+ warnings|^Use -header-filter=' \
    "$work/findings" || true
  if [ "$status" -ne 0 ]; then
    echo "test.sh: the clang-tidy findings above are to be fixed ($(elapsed))" >&2
    exit 1
  fi
else
  echo "test.sh: clang-tidy not found: source checks skipped" >&2
fi
echo "test.sh: running the tests of build/test ($(nproc) at a time)"
if ! ctest --test-dir build/test --output-on-failure -j "$(nproc)" --output-log "$work/ctest.log"; then
  echo "test.sh: tests failed: $(tests_summary), after $(elapsed)" >&2
  exit 1
fi
tests=$(tests_summary)
# The fuzz targets: each on a copy of its seeds (tests/fuzz/run.sh).
echo "test.sh: building the fuzz targets in build/fuzz (clang, libFuzzer)"
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ -DKOLVEN_WERROR=ON \
  -DKOLVEN_FUZZ=ON -DKOLVEN_TESTS=OFF -DKOLVEN_BENCH=OFF
cmake --build build/fuzz --target kolven_fuzz
targets=$(wc -l <build/fuzz/fuzz_targets.txt)
echo "test.sh: fuzzing $targets targets for $fuzz_seconds s each"
tests/fuzz/run.sh build/fuzz "$fuzz_seconds"
echo "test.sh: $tests; $targets fuzz targets, $fuzz_seconds s each, no fault; $(elapsed) in all"
