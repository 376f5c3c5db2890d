#!/bin/sh
# Runs every fuzz target of a KOLVEN_FUZZ build for a bounded time, each on a copy of
# its seeds in a temporary directory, so that what it finds stays out of the tree.
# Fails on the first target that crashes or breaks an invariant; the input that did it
# is kept, and its path is said.
#
#   tests/fuzz/run.sh BUILD_DIR SECONDS [TARGET...]    (default: every target)
set -eu
cd "$(dirname "$0")/../.."
build=$1
seconds=$2
shift 2
if [ "$#" -eq 0 ]; then
  # shellcheck disable=SC2046 # one word per target
  set -- $(cat "$build/fuzz_targets.txt")
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
kept=$(mktemp -d "${TMPDIR:-/tmp}/kolven-fuzz-fault.XXXXXX")
for target in "$@"; do
  corpus="$work/$target"
  mkdir -p "$corpus"
  if [ -d "tests/fuzz/corpus/$target" ]; then
    cp "tests/fuzz/corpus/$target"/* "$corpus"/
  fi
  echo "fuzz: $target for ${seconds}s"
  if ! "$build/tests/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$kept/$target-" "$corpus" >"$work/$target.log" 2>&1; then
    tail -n 40 "$work/$target.log" >&2
    echo "fuzz: $target failed; the input is kept in $kept (replay: $build/tests/fuzz/fuzz_$target FILE)" >&2
    exit 1
  fi
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)' "$work/$target.log" | tr '\n' ' ' | sed 's/^/fuzz: /; s/ $/\n/'
done
rmdir "$kept"
