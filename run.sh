#!/bin/sh
# Builds kolven in build/release and runs it: ./run.sh [--log FILE] [LINE]. COM1 is a
# loopback plug unless LINE or KOLVEN_COM1 say otherwise. Installs the Debian packages
# that the build needs when they are missing.
set -eu
cd "$(dirname "$0")"
. ./.ci/packages.sh
# shellcheck disable=SC2086 # one word per package
need_packages run.sh $build_packages
# Tests and benchmarks configured too, so that the README's install and benchmark
# commands work in the same directory; only kolven is built here.
if ! grep -qs '^KOLVEN_TESTS:BOOL=ON$' build/release/CMakeCache.txt ||
  ! grep -qs '^KOLVEN_BENCH:BOOL=ON$' build/release/CMakeCache.txt; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOLVEN_TESTS=ON -DKOLVEN_BENCH=ON
fi
cmake --build build/release --target kolven
KOLVEN_COM1="${KOLVEN_COM1:-loopback}" exec build/release/app/kolven "$@"
