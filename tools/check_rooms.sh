#!/bin/sh
# Holds tools/rooms, the table of what each room of the source tree may include, for
# every file under app, modres, driver and platform, include by include: also what an
# include path cannot stop (a relative path, a system header, a header of a room reached
# by its own name). Prints every violation as "file:line: ROOM may not include HEADER"
# and fails. Every source under platform/ is in a room.
set -eu
cd "$(dirname "$0")/.."
table=tools/rooms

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

# The table's row of room $1, continuation lines joined: "NAMES SYSTEM ENTRY...".
row() {
  awk -v room="$1" '
    /^#/ || NF == 0 { next }
    /^[ \t]/ { if (found) { for (i = 1; i <= NF; ++i) line = line " " $i } next }
    { if (found) exit; if ($1 == room) { found = 1; line = $2 " " $3; for (i = 4; i <= NF; ++i) line = line " " $i } }
    END { if (found) print line }' "$table"
}

# The directory of room $1.
dir_of() {
  case "$1" in
    common | pc) echo "platform/$1" ;;
    host/*) echo "platform/$1" ;;
    dos) echo platform/dos ;;
    dos/interface) echo platform/dos/include ;;
    *) echo "$1" ;;
  esac
}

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

# Whether $name is a header of room $1, named the $2 way. The DOS services' own headers
# are platform/dos's and the interface's.
of_room() {
  if [ "$2" = name ]; then
    by_name "$(dir_of "$1")" || { [ "$1" = dos ] && by_name "$(dir_of dos/interface)"; }
  else
    by_path "$(dir_of "$1")"
  fi
}

# Whether $name is the single header $1 (ROOM/FILE), named the $2 way.
is_header() {
  if [ "$2" = name ]; then
    [ "$name" = "${1##*/}" ]
  else
    [ "$name" = "$(dir_of "${1%/*}")/${1##*/}" ]
  fi
}

# Whether room $1, whose row is $2, may include $name (written $kind, < or ").
allowed() {
  case "$name" in *..*) return 1 ;; esac
  room=$1
  # shellcheck disable=SC2086 # the row, one word per field
  set -- $2
  names=$1
  system=$2
  shift 2
  if [ "$kind" = "<" ]; then
    case "$system" in
      any) return 0 ;;
      std) listed "$name" "$std_headers" ;;
      std-runtime) listed "$name" "$std_headers" && ! listed "$name" "$via_runtime" ;;
      *) return 1 ;;
    esac
    return
  fi
  others=path
  [ "$names" = name ] && others=name
  own=$others
  [ "$names" = path+own ] && own=name
  of_room "$room" "$own" && return 0
  for entry in "$@"; do
    case "$entry" in
      *.h) is_header "$entry" "$others" && return 0 ;;
      *) of_room "$entry" "$others" && return 0 ;;
    esac
  done
  return 1
}

check() {
  file=$1
  room=$2
  rules=$(row "$room")
  if [ -z "$rules" ]; then
    echo "$file: room $room is not in $table"
    return
  fi
  awk '/^[ \t]*#[ \t]*include[ \t]*[<"]/ {
         if (match($0, /[<"][^>"]*[>"]/)) print FNR, substr($0, RSTART, RLENGTH)
       }' "$file" |
    while read -r line header; do
      kind=$(printf '%s' "$header" | cut -c1)
      name=${header#?}
      name=${name%?}
      allowed "$room" "$rules" || echo "$file:$line: $room may not include $header"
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
        platform/dos/include/*) check "$file" dos/interface ;;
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
