# Sourced by run.sh, test.sh, bench/peers, bench/soak and .ci/run: the Debian packages
# that building, benchmarking and testing KOLVEN need, and need_packages, which installs
# those that are missing.

# The terminal alone (run.sh). zlib1g-dev: zlib for libtelnet (shared), and libz.a for
# the statically linked guest programs.
build_packages="g++ cmake ninja-build pkg-config libtelnet-dev zlib1g-dev"
# The benchmarks of bench/ (build/bench).
bench_packages="$build_packages libbenchmark-dev"
# The test command, which builds the benchmarks too. mandoc: the man page's check;
# strace: faults injected at the exact system call that makes a lock file or a link.
# lintian: the package test runs it on the .deb.
test_packages="$bench_packages libgtest-dev libgmock-dev socat ser2net clang-tidy clang-format git clang libclang-rt-14-dev
  qemu-system-x86 busybox-static mandoc strace lintian"

# need_packages WHO PACKAGE...: installs with apt-get (as root, or through sudo) the
# packages that are not installed, saying so. On a system without dpkg and apt-get it
# does nothing, and the build says what is missing.
need_packages() {
  who=$1
  shift
  if ! command -v dpkg-query >/dev/null 2>&1 || ! command -v apt-get >/dev/null 2>&1; then
    return 0
  fi
  missing=""
  for package in "$@"; do
    if [ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" != installed ]; then
      missing="$missing $package"
    fi
  done
  [ -n "$missing" ] || return 0
  if [ "$(id -u)" -eq 0 ]; then
    as_root=""
  elif command -v sudo >/dev/null 2>&1; then
    as_root="sudo"
  else
    echo "$who: missing Debian packages:$missing; as root: apt-get install$missing" >&2
    return 1
  fi
  echo "$who: installing the missing Debian packages:$missing"
  $as_root apt-get update
  # shellcheck disable=SC2086 # one word per package
  $as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y $missing
}
