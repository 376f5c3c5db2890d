#!/bin/sh
# Builds KOLVEN with warnings as errors and AddressSanitizer + UBSan, then runs every test.
set -eu
cd "$(dirname "$0")"
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKOLVEN_WERROR=ON -DKOLVEN_SANITIZE=ON
cmake --build build/test
ctest --test-dir build/test --output-on-failure -j "$(nproc)"
