#!/bin/sh
# Builds kolven in build/release and runs it: ./run.sh [--log FILE] [LINE]. COM1 is a
# loopback plug unless LINE or KOLVEN_COM1 say otherwise. Installs the Debian packages
# that the build needs when they are missing.
set -eu
cd "$(dirname "$0")"
. ./.ci/packages.sh
# shellcheck disable=SC2086 # one word per package
need_packages run.sh $build_packages
# The terminal only: the tests are the test command's (build/test), the benchmarks
# bench/'s (build/bench). `cmake --install build/release` installs what is built here.
if ! grep -qs '^KOLVEN_TESTS:BOOL=OFF$' build/release/CMakeCache.txt ||
  ! grep -qs '^KOLVEN_BENCH:BOOL=OFF$' build/release/CMakeCache.txt; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOLVEN_TESTS=OFF -DKOLVEN_BENCH=OFF
fi
# Built only when something is to be built: a run of an up-to-date program starts with
# the program's own output, not the build tool's "no work to do".
if ! cmake --build build/release --target kolven -- -n 2>/dev/null | grep -qx 'ninja: no work to do\.'; then
  cmake --build build/release --target kolven
fi
KOLVEN_COM1="${KOLVEN_COM1:-loopback}" exec build/release/app/kolven "$@"
