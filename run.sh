#!/bin/sh
# Builds KOLVEN and runs it. COM1 is a loopback plug unless KOLVEN_COM1 says otherwise.
set -eu
cd "$(dirname "$0")"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOLVEN_TESTS=OFF -DKOLVEN_BENCH=OFF >/dev/null
cmake --build build/release --target kolven >/dev/null
KOLVEN_COM1="${KOLVEN_COM1:-loopback}" exec build/release/app/kolven
