#!/bin/sh
# The Debian package: a Release build of kolven alone in BUILD_DIR, `cpack -G DEB`
# there, the package unpacked into a temporary root (dpkg-deb -x, as dpkg -x) and the
# program run from it; the package's files and fields are checked and listed.
#
#   tests/tools/package_test.sh SOURCE_DIR BUILD_DIR CXX_COMPILER
set -eu
source_dir=$1
build=$2
cxx=$3
if ! command -v dpkg-deb >/dev/null 2>&1 || ! command -v cpack >/dev/null 2>&1; then
  echo "package test skipped: dpkg-deb or cpack not found"
  exit 0
fi
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

# run WHAT COMMAND...: its output only when it fails.
run() {
  what=$1
  shift
  if ! "$@" >"$root.log" 2>&1; then
    cat "$root.log"
    echo "package test: $what failed"
    rm -f "$root.log"
    exit 1
  fi
  rm -f "$root.log"
}

# Two compile jobs: the other tests run meanwhile.
run "configuring $build" cmake -S "$source_dir" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_COMPILER="$cxx" -DKOLVEN_TESTS=OFF -DKOLVEN_BENCH=OFF -DCMAKE_EXPORT_COMPILE_COMMANDS=OFF
run "building kolven" cmake --build "$build" -j 2
rm -f "$build"/kolven_*.deb
run "cpack -G DEB" cpack -G DEB --config "$build/CPackConfig.cmake" -B "$build"

deb="$build/kolven_3.0_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || { echo "package test: no $deb; cpack made: $(ls "$build"/*.deb 2>/dev/null)"; exit 1; }
echo "$deb:"
dpkg-deb -c "$deb"
dpkg-deb -x "$deb" "$root"

failed=0
fail() {
  echo "package test: $1"
  failed=1
}
files=$(cd "$root" && find . -type f | LC_ALL=C sort)
expected="./usr/bin/kolven
./usr/share/bash-completion/completions/kolven
./usr/share/doc/kolven/changelog.gz
./usr/share/doc/kolven/copyright
./usr/share/man/man1/kolven.1.gz"
[ "$files" = "$expected" ] || fail "the files are
$files
where these were expected:
$expected"
version=$("$root/usr/bin/kolven" --version 2>&1) || fail "kolven --version failed"
[ "$version" = "kolven 3.0, 18 Septembre 1997" ] || fail "kolven --version said: $version"
gzip -dc "$root/usr/share/man/man1/kolven.1.gz" | cmp -s - "$source_dir/doc/kolven.1" ||
  fail "the man page is not doc/kolven.1"
cmp -s "$root/usr/share/bash-completion/completions/kolven" "$source_dir/doc/kolven.bash-completion" ||
  fail "the completion is not doc/kolven.bash-completion"
# The screen's short way (platform/dos/screen.cpp) holds only where the compiler inlines
# the library's operator<<(ostream&, char) into the program, whose call of put() is then
# wrapped: the Release build's main must call the wrap for each of its two `cout << c`,
# and not the library's out-of-line operator, whose put() inside it is not wrapped.
if command -v objdump >/dev/null 2>&1; then
  calls=$(objdump -d --no-show-raw-insn "$build/app/kolven" | awk '
    /^[0-9a-f]+ <.*>:$/ { in_main = $2 == "<main>:" }
    in_main && /call.*<__wrap__ZNSo3putEc>/ { wrapped++ }
    in_main && /call.*<_ZStlsISt11char_traitsIcEERSt13basic_ostreamIcT_ES5_c>/ { library++ }
    END { print wrapped + 0, library + 0 }')
  set -- $calls
  [ "$1" -ge 2 ] && [ "$2" -eq 0 ] ||
    fail "the Release build's main calls the wrapped ostream::put $1 times and the library's operator<<(ostream&, char) $2 times: the screen's short way is no longer reached"
else
  echo "package test: objdump not found, the screen's short way not checked"
fi
if readelf -S "$root/usr/bin/kolven" | grep -q '\.symtab'; then
  fail "kolven is not stripped"
fi
[ "$(dpkg-deb -f "$deb" Package)" = kolven ] || fail "Package: $(dpkg-deb -f "$deb" Package)"
[ "$(dpkg-deb -f "$deb" Version)" = 3.0 ] || fail "Version: $(dpkg-deb -f "$deb" Version)"
cmp -s "$root/usr/share/doc/kolven/copyright" "$source_dir/doc/copyright" ||
  fail "the copyright file is not doc/copyright"
gzip -dc "$root/usr/share/doc/kolven/changelog.gz" | cmp -s - "$source_dir/doc/changelog" ||
  fail "the changelog is not doc/changelog"

# Depends: each package once, at least at the version the program needs: what
# dpkg-shlibdeps finds in it, and the C library of 2.36 for packed relocations.
depends=$(dpkg-deb -f "$deb" Depends)
# version_of PACKAGE: the version Depends gives it ("" for none), or "missing".
version_of() {
  echo "$depends" | tr ',' '\n' | awk -v p="$1" '
    { sub(/^ +/, "") }
    $1 == p {
      found = 1
      v = ""
      if (match($0, /\(>= *[^)]+\)/)) v = substr($0, RSTART + 3, RLENGTH - 4)
      gsub(/ /, "", v)
      print v
      exit
    }
    END { if (!found) print "missing" }'
}
for package in $(echo "$depends" | tr ',' '\n' | sed 's/^ *//;s/[ (].*//' | LC_ALL=C sort | uniq -d); do
  fail "Depends names $package more than once: $depends"
done
# needs PACKAGE VERSION WHY
needs() {
  have=$(version_of "$1")
  if [ "$have" = missing ]; then
    fail "Depends lacks $1 (>= $2), $3: $depends"
  elif ! dpkg --compare-versions "${have:-0}" ge "$2"; then
    fail "Depends has $1 (>= ${have:-any}) where $3 needs $2: $depends"
  fi
}
needs libc6 2.0 "the C library"
if readelf -d "$root/usr/bin/kolven" | grep -q '(RELR)'; then
  needs libc6 2.36 "packed relocations"
fi
if command -v dpkg-shlibdeps >/dev/null 2>&1; then
  mkdir "$root.shlibs" "$root.shlibs/debian"
  printf 'Source: kolven\n\nPackage: kolven\nArchitecture: any\n' >"$root.shlibs/debian/control"
  found=$(cd "$root.shlibs" && dpkg-shlibdeps -O -e "$root/usr/bin/kolven" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
  rm -rf "$root.shlibs"
  [ -n "$found" ] || fail "dpkg-shlibdeps found nothing in kolven"
  for need in $(echo "$found" | tr -d ' ' | tr ',' ' '); do
    package=${need%%(*}
    case $need in
      *'(>='*) wanted=${need#*(>=} wanted=${wanted%)} ;;
      *) wanted=0 ;;
    esac
    needs "$package" "$wanted" "the program (dpkg-shlibdeps: $found)"
  done
fi

# lintian: no error; its warnings and notes are shown.
if command -v lintian >/dev/null 2>&1; then
  lintian --tag-display-limit 0 "$deb" >"$root.lintian" 2>&1
  grep -v '^running with root privileges' "$root.lintian" || true
  if grep -q '^E: ' "$root.lintian"; then
    fail "lintian reports errors"
  fi
  rm -f "$root.lintian"
else
  echo "lintian not installed: the package is not checked by it"
fi
[ -n "$(dpkg-deb -f "$deb" Maintainer)" ] || fail "no Maintainer"
[ "$failed" -eq 0 ] || exit 1
echo "package test: $(basename "$deb") unpacked, kolven --version from it: $version; Depends: $depends"
