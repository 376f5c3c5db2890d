#!/bin/sh
# The guest's statically linked kolven ends as the shared build does where it ends
# before main: --version, --help, --list, a refused option, a log that cannot be
# opened, a signal while --wait waits. Each is run by both; the status is the one
# expected, and both print the same, byte for byte.
#
#   tests/guest/early_ends_test.sh STATIC_KOLVEN SHARED_KOLVEN
set -u
static=$1
shared=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
unset KOLVEN_COM1 KOLVEN_COM2 KOLVEN_COM3 KOLVEN_COM4
failed=0

# run NAME PROGRAM ARGS...: its status in $dir/NAME.status, its output beside it.
run() {
  name=$1
  shift
  "$@" </dev/null >"$dir/$name.out" 2>"$dir/$name.err"
  echo $? >"$dir/$name.status"
}

# Under --wait, SIGTERM once the wait is said: the end comes from inside the start-up.
run_wait() {
  name=$1
  program=$2
  "$program" --wait "unix:$dir/nothing/sock" </dev/null >"$dir/$name.out" 2>"$dir/$name.err" &
  pid=$!
  tries=0
  while ! grep -q "waiting for" "$dir/$name.err" 2>/dev/null && [ "$tries" -lt 100 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  kill -TERM "$pid"
  wait "$pid"
  echo $? >"$dir/$name.status"
}

# check WHAT STATUS: the static and shared runs of WHAT.
check() {
  what=$1
  expected=$2
  for build in static shared; do
    status=$(cat "$dir/$what.$build.status")
    if [ "$status" != "$expected" ]; then
      echo "$what: the $build kolven ended with $status, not $expected; it said:"
      cat "$dir/$what.$build.err"
      failed=1
    fi
  done
  for stream in out err; do
    if ! cmp -s "$dir/$what.static.$stream" "$dir/$what.shared.$stream"; then
      echo "$what: the static kolven's standard $stream differs from the shared one's:"
      diff "$dir/$what.static.$stream" "$dir/$what.shared.$stream"
      failed=1
    fi
  done
}

for build in static shared; do
  eval "program=\$$build"
  run "version.$build" "$program" --version
  run "help.$build" "$program" --help
  run "list.$build" "$program" --list
  run "refused.$build" "$program" --no-such-option
  run "log.$build" "$program" --log "$dir/nothing/session.log" loopback
  run_wait "wait.$build" "$program"
done
check version 0
check help 0
check list 0
check refused 2
check log 1
check wait 143
for what in version help; do
  [ -s "$dir/$what.static.out" ] || { echo "$what: the static kolven printed nothing"; failed=1; }
done
[ "$failed" = 0 ] && echo "early_ends_test: the static kolven ends as the shared one does"
exit "$failed"
