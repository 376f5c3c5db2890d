#!/bin/bash
# The bash completion of doc/kolven.bash-completion, sourced and asked as bash asks it:
# COMP_WORDS split at COMP_WORDBREAKS (tcp:HOST is three words there), the cursor at
# the end of COMP_LINE. Each case compares COMPREPLY, sorted, with what it must hold.
set -u
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
dir=$(mktemp -d)
stub=$(mktemp -d)
trap 'rm -rf "$dir" "$stub"' EXIT
source "$source_dir/doc/kolven.bash-completion"
COMP_WORDBREAKS=$' \t\n"\'><=;|&(:'

# Files for --log, unix: and replay:, and a /dev/serial/by-id of two adapters.
cd "$dir" || exit 1
touch boot.txt bench.txt "my file.log" other.txt serial.sock
mkdir logs by-id
touch by-id/usb-FTDI_FT232R_A1-if00-port0 by-id/usb-Prolific_2303-if00-port0
_KOLVEN_BY_ID_DIR=$dir/by-id
# A kolven on PATH whose --list=names gives made-up serial lines: a serial port, two
# adapters and a modem, one of them by id.
cat >"$stub/kolven" <<'END'
#!/bin/sh
[ "$*" = --list=names ] || exit 2
printf '%s\n' /dev/ttyXS0 /dev/ttyXU0 /dev/ttyXU1 /dev/ttyXA0 /dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0
END
chmod +x "$stub/kolven"
PATH=$stub:$PATH

failed=0
# check LINE EXPECTED WORD...: EXPECTED holds the answers one a line, sorted.
check() {
  local line=$1 expected=$2 got
  shift 2
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  _kolven
  got=$( ((${#COMPREPLY[@]} == 0)) || printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort)
  if [ "$got" != "$expected" ]; then
    printf 'completing "%s": expected\n%s\ngot\n%s\n\n' "$line" "$expected" "$got"
    failed=1
  fi
}
lines() { printf '%s\n' "$@" | LC_ALL=C sort; }

kinds=$(lines loopback none pty pty: tcp: rfc2217: unix: replay:)
adapters=$(lines "$dir/by-id/usb-FTDI_FT232R_A1-if00-port0" "$dir/by-id/usb-Prolific_2303-if00-port0")

# Options.
check "kolven -" "$(lines -- --exit-after --help --list --log --log-format --share --version --wait -V -h)" kolven -
check "kolven --l" "$(lines --list --log --log-format)" kolven --l
check "kolven --w" "--wait" kolven --w
check "kolven loopback --e" "--exit-after" kolven loopback --e
check "kolven --log-format " "$(lines raw text line hex)" kolven --log-format ""
check "kolven --log-format h" "hex" kolven --log-format h
check "kolven --log-format r" "raw" kolven --log-format r
check "kolven --log-format=t" "text" kolven --log-format = t
check "kolven --exit-after " "" kolven --exit-after ""
# Kinds of line, and the adapters of /dev/serial/by-id as a LINE begins.
check "kolven " "$(lines "$kinds" "$adapters")" kolven ""
check "kolven --wait " "$(lines "$kinds" "$adapters")" kolven --wait ""
check "kolven --log boot.txt " "$(lines "$kinds" "$adapters")" kolven --log boot.txt ""
check "kolven -- " "$(lines "$kinds" "$adapters")" kolven -- ""
check "kolven tc" "tcp:" kolven tc
check "kolven r" "$(lines rfc2217: replay:)" kolven r
check "kolven rf" "rfc2217:" kolven rf
check "kolven re" "replay:" kolven re
check "kolven u" "unix:" kolven u
check "kolven pt" "$(lines pty pty:)" kolven pt
check "kolven lo" "loopback" kolven lo
check "kolven tcp:" "" kolven tcp :
check "kolven rfc2217:host:" "" kolven rfc2217 : host :
check "kolven $dir/by-id/usb-F" "$dir/by-id/usb-FTDI_FT232R_A1-if00-port0" kolven "$dir/by-id/usb-F"
# Below /dev, the serial lines that kolven --list shows, not every terminal there is
# (/dev/tty1 to /dev/tty63); /dev/pts/ for another program's new pseudo-terminal.
check "kolven /dev/tty" "$(lines /dev/ttyXA0 /dev/ttyXS0 /dev/ttyXU0 /dev/ttyXU1)" kolven /dev/tty
check "kolven /dev/ttyXU" "$(lines /dev/ttyXU0 /dev/ttyXU1)" kolven /dev/ttyXU
check "kolven --wait /dev/" "$(lines /dev/ttyXA0 /dev/ttyXS0 /dev/ttyXU0 /dev/ttyXU1 \
  /dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0 /dev/pts/)" kolven --wait /dev/
check "kolven /dev/serial/by-id/u" "/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0" kolven /dev/serial/by-id/u
check "kolven /dev/pt" "/dev/pts/" kolven /dev/pt
# In /dev/pts, the ptys there are (this machine's: whatever they are, each a number),
# not the multiplexer, which kolven refuses.
check "kolven /dev/pts/pt" "" kolven /dev/pts/pt
COMP_LINE="kolven /dev/pts/" COMP_POINT=16 COMP_WORDS=(kolven /dev/pts/) COMP_CWORD=1 COMPREPLY=()
_kolven
for pty in "${COMPREPLY[@]}"; do
  if [[ ! $pty =~ ^/dev/pts/[0-9]+$ ]]; then
    printf 'completing "kolven /dev/pts/": %s offered\n\n' "$pty"
    failed=1
  fi
done
check "$stub/kolven /dev/ttyXA" "/dev/ttyXA0" "$stub/kolven" /dev/ttyXA
# One LINE only: after it, options alone.
check "kolven loopback " "" kolven loopback ""
check "kolven --log boot.txt tcp:h:1 " "" kolven --log boot.txt tcp : h : 1 ""
# No /dev/serial/by-id: the kinds alone.
_KOLVEN_BY_ID_DIR=$dir/none
check "kolven " "$kinds" kolven ""
_KOLVEN_BY_ID_DIR=$dir/by-id
# Files: after --log, in --log=, after unix:, pty: and replay: (only what follows the ':' or '='
# is replaced by bash).
check "kolven --log bo" "boot.txt" kolven --log bo
check "kolven --log " "$(lines bench.txt boot.txt by-id logs "my file.log" other.txt serial.sock)" kolven --log ""
check "kolven --log my\\ f" "my file.log" kolven --log "my\\ f"
check "kolven --log l" "logs" kolven --log l
check "kolven --log=bo" "boot.txt" kolven --log = bo
check "kolven unix:s" "serial.sock" kolven unix : s
check "kolven unix:$dir/se" "$dir/serial.sock" kolven unix : "$dir/se"
check "kolven pty:l" "logs" kolven pty : l
check "kolven replay:b" "$(lines bench.txt boot.txt by-id)" kolven replay : b
check "kolven replay:$dir/o" "$dir/other.txt" kolven replay : "$dir/o"
# --share takes unix:, then a path; the LINE comes after it.
check "kolven --share " "unix:" kolven --share ""
check "kolven --share u" "unix:" kolven --share u
check "kolven --share unix:s" "serial.sock" kolven --share unix : s
check "kolven --share=u" "unix:" kolven --share = u
check "kolven --share=unix:l" "logs" kolven --share = unix : l
check "kolven --share unix:s " "$(lines "$kinds" "$adapters")" kolven --share unix : s ""
# Paths from the current directory and from home.
check "kolven ./" "$(lines ./bench.txt ./boot.txt ./by-id ./logs "./my file.log" ./other.txt ./serial.sock)" kolven ./
check "kolven ./bo" "./boot.txt" kolven ./bo
# shellcheck disable=SC2088 # the word as typed, its tilde unexpanded
HOME=$dir check "kolven ~/bo" "~/boot.txt" kolven "~/bo"
cd logs || exit 1
check "kolven ../bo" "../boot.txt" kolven ../bo
cd "$dir" || exit 1
# A bare name in the current directory that is a device (A and B, links to one as socat
# makes them to ptys) is that path; notes, a file, is none.
mkdir pair && touch pair/notes && ln -s /dev/null pair/A && ln -s /dev/null pair/B
cd pair || exit 1
check "kolven " "$(lines "$kinds" "$adapters" A B)" kolven ""
check "kolven A" "A" kolven A
check "kolven n" "none" kolven n
cd "$dir" || exit 1

if [ "$failed" -ne 0 ]; then
  exit 1
fi
echo "completion_test: every case answered as expected"
