#!/bin/sh
# What each room of the source tree may include, where include paths cannot stop it: a
# relative path (`..`), a system header, a header of a room reached by its own name.
# Prints every violation as "file:line: ROOM may not include HEADER" and fails.
#
#   common         its own headers by name, the standard C++ library without <csignal>
#   pc             its own headers and common's by name ("uart.h", "immortal.h"), the
#                  standard C++ library without <csignal>: no POSIX or kernel headers,
#                  nothing of the host
#   host/ROOM      its own headers, the sub-rooms below it and common's, by their path
#                  from the source root ("platform/host/core/failure.h"), any system
#                  header; never platform/dos, the system, or a sub-room above it:
#                    core      nothing of host
#                    loop      core
#                    console   core
#                    lines     core, loop, console's messages.h, text_output.h and
#                              line_log.h, and of the models only line.h and
#                              loopback_line.h
#                    process   core, loop, console, lines
#                  No sub-room includes the board (platform/pc/board.h): the DOS
#                  services wire the process to it.
#   dos interface  (platform/dos/*.h, what the system's modules include but testing.h,
#                  delivery.h and seconds_clock.h, the platform's own) its own headers by
#                  name, the standard C++ library without <csignal>
#   dos            (platform/dos/*.cpp) its own headers by name, the models', and of the
#                  host process/, console/, loop/ and lines/line_factory.h; any system
#                  header
#   driver         its own headers, the dos interface by name ("pcio.h"), the standard
#   modres         C++ library without <csignal>; <cstdlib> and <ctime> only through
#   app            runtime.h, which says what the platform does inside them. modres also
#                  the driver's header, app the line controller's: calls go one room down.
#
# Tests and benchmarks may include anything. Every source under platform/ is in a room.
set -eu
cd "$(dirname "$0")/.."

# C++20's standard library headers, less <csignal>: signals belong to the host.
std_headers="algorithm any array atomic barrier bit bitset cassert cctype cerrno cfenv
cfloat charconv chrono cinttypes climits clocale cmath codecvt compare complex concepts
condition_variable coroutine csetjmp cstdarg cstddef cstdint cstdio cstdlib cstring ctime
cuchar cwchar cwctype deque exception execution filesystem format forward_list fstream
functional future initializer_list iomanip ios iosfwd iostream istream iterator latch
limits list locale map memory memory_resource mutex new numbers numeric optional ostream
queue random ranges ratio regex scoped_allocator semaphore set shared_mutex
source_location span sstream stack stdexcept stop_token streambuf string string_view
syncstream system_error thread tuple type_traits typeindex typeinfo unordered_map
unordered_set utility valarray variant vector version"
via_runtime="cstdlib ctime"

listed() {
  for word in $2; do
    [ "$word" = "$1" ] && return 0
  done
  return 1
}

# A header of directory $1 named as it is there, without a path.
by_name() {
  case "$name" in */*) return 1 ;; esac
  [ -f "$1/$name" ]
}

# A header of directory $1, by its path from the source root.
by_path() {
  case "$name" in "$1"/*) ;; *) return 1 ;; esac
  case "${name#"$1"/}" in */*) return 1 ;; esac
  [ -f "$name" ]
}

dos_interface() {
  case "$name" in testing.h | delivery.h | seconds_clock.h) return 1 ;; esac
  by_name platform/dos
}

# What host sub-room $1 may include by path, besides the standard and system headers.
host_allows() {
  by_path "platform/host/$1" || by_path platform/common && return 0
  case "$1" in
    core) return 1 ;;
    loop) by_path platform/host/core ;;
    console) by_path platform/host/core ;;
    lines)
      by_path platform/host/core || by_path platform/host/loop && return 0
      case "$name" in
        platform/host/console/messages.h | platform/host/console/text_output.h) return 0 ;;
        platform/host/console/line_log.h) return 0 ;;
        platform/pc/line.h | platform/pc/loopback_line.h) return 0 ;;
        *) return 1 ;;
      esac
      ;;
    process)
      for sub in core loop console lines; do
        by_path "platform/host/$sub" && return 0
      done
      return 1
      ;;
    *) return 1 ;;
  esac
}

# What the DOS services may include of the host.
dos_allows_host() {
  case "$name" in
    platform/host/lines/line_factory.h) return 0 ;;
  esac
  for sub in process console loop; do
    by_path "platform/host/$sub" && return 0
  done
  return 1
}

# Whether room $1, in directory $2, may include $name (written $kind, < or ").
allowed() {
  case "$name" in *..*) return 1 ;; esac
  if [ "$kind" = "<" ]; then
    case "$1" in
      host/* | dos) return 0 ;;
      driver | modres | app) listed "$name" "$std_headers" && ! listed "$name" "$via_runtime" ;;
      *) listed "$name" "$std_headers" ;;
    esac
    return
  fi
  case "$1" in
    common | "dos interface") by_name "$2" ;;
    pc) by_name "$2" || by_name platform/common ;;
    host/*) host_allows "${1#host/}" ;;
    dos) by_name "$2" || by_path platform/pc || dos_allows_host ;;
    driver) by_name "$2" || dos_interface ;;
    modres) by_name "$2" || dos_interface || by_name driver ;;
    app) by_name "$2" || dos_interface || by_name modres ;;
  esac
}

check() {
  file=$1
  room=$2
  dir=$(dirname "$file")
  awk '/^[ \t]*#[ \t]*include[ \t]*[<"]/ {
         if (match($0, /[<"][^>"]*[>"]/)) print FNR, substr($0, RSTART, RLENGTH)
       }' "$file" |
    while read -r line header; do
      kind=$(printf '%s' "$header" | cut -c1)
      name=${header#?}
      name=${name%?}
      allowed "$room" "$dir" || echo "$file:$line: $room may not include $header"
    done
}

violations=$(
  find app modres driver platform -type f \( -name '*.h' -o -name '*.cpp' \) | sort |
    while read -r file; do
      case "$file" in
        platform/common/*) check "$file" common ;;
        platform/pc/*) check "$file" pc ;;
        platform/host/*/*)
          room=${file#platform/host/}
          check "$file" "host/${room%%/*}"
          ;;
        platform/dos/*.h) check "$file" "dos interface" ;;
        platform/dos/*) check "$file" dos ;;
        driver/* | modres/* | app/*) check "$file" "${file%%/*}" ;;
        *) echo "$file: belongs to no room (platform/common, platform/pc, platform/host/ROOM or platform/dos)" ;;
      esac
    done
)

if [ -n "$violations" ]; then
  printf '%s\n' "$violations"
  exit 1
fi
echo "check_rooms: every include is where its room allows"
