#!/bin/busybox sh
# shellcheck shell=dash
# The guest's init in the serial-driver test. kolven runs with its console on the
# guest's first serial port (the test's end of it a socket) and COM1 on the second,
# the kernel's 8250 driver on the second emulated 16550A. Each finding is one line
# "@@ WHAT key=value..." on the console; the test types into kolven and plays the far
# end of COM1 meanwhile.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /run/lock /tmp/no-lock
chmod 1777 /tmp/no-lock
# The 8250 driver's first two ports (character devices 4:64 and 4:65) under names of
# this guest's own: its console, and COM1. Another user may open COM1 but for TIOCEXCL.
mknod -m 0600 /dev/guest-console c 4 64
mknod -m 0666 /dev/com1 c 4 65
# A second node of COM1's device, as a user may make one: it meets the same lock.
mknod -m 0666 /dev/com1-again c 4 65
echo "@@ boot"

line=/dev/com1
# Named by the kernel's name for the device, whatever node opened it.
lock=/run/lock/LCK..ttyS1

# kolven in a session of its own, the console its controlling terminal; back once it
# holds the lock file and has set the port to 14400.
start_kolven() {
  setsid -c /bin/kolven "$line" <>/dev/guest-console >&0 2>&0 &
  pid=$!
  guest_probe wait "$line" "$lock" "$pid" 14400
}

lock_owner() {
  if [ -e "$lock" ]; then tr -d ' \n' <"$lock"; else echo none; fi
}

# A second kolven while the first runs, told apart by what stops it: the lock file (on
# another node of the device too), the flock (root passes TIOCEXCL), TIOCEXCL for
# another user. Its screen goes to a file, not to the console of the one running.
second_kolven() {
  what=$1
  shift
  "$@" </dev/null >/tmp/second 2>&1
  status=$?
  echo "@@ second $what status=$status $(grep '^kolven: ' /tmp/second | head -n 1)"
}

# A first run killed once it has the port: no clean-up of its own.
start_kolven
kill -KILL "$pid"
wait "$pid"
status=$?
echo "@@ killed status=$status lock=$(lock_owner)"

# The run that the test talks to, after the port was set as kolven would not set it.
guest_probe preset "$line"
echo "@@ preset $(guest_probe framing "$line")"
start_kolven
echo "@@ held pid=$pid lock=$(lock_owner) $(guest_probe framing "$line") $(guest_probe holders "$line")"
second_kolven lock-file /bin/kolven "$line"
second_kolven other-node /bin/kolven /dev/com1-again
second_kolven flock env KOLVEN_LOCK_DIR=/tmp/no-lock /bin/kolven "$line"
second_kolven tiocexcl env KOLVEN_LOCK_DIR=/tmp/no-lock guest_probe as-user 65534 /bin/kolven "$line"
echo "@@ ready"
wait "$pid"
status=$?
echo "@@ exit status=$status"
# Read before anything opens the port again: an open raises DTR and RTS.
echo "@@ proc $(grep '^1:' /proc/tty/driver/serial)"
echo "@@ after lock=$(lock_owner) $(guest_probe framing "$line")"
echo "@@ done"
reboot -f
