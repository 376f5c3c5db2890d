#!/bin/sh
# Prints the path of a Debian kernel image (vmlinuz) for the guest serial-driver test,
# fetched once with apt-get and kept in the cache: ${XDG_CACHE_HOME:-~/.cache}/kolven.
# Only the image is kept, not the package's modules: the kernel has its 8250 driver,
# devtmpfs and initramfs support built in. Exits 1, saying why on stderr, when no
# kernel can be had.
set -eu
cache="${XDG_CACHE_HOME:-$HOME/.cache}/kolven"
mkdir -p "$cache"

# The versioned package that Debian's linux-image-amd64 stands for now.
versioned() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[0-9][^ ]*-amd64\)$/\1/p' | head -n 1
}
package=$(versioned) || package=""
if [ -z "$package" ] && [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
  # No package lists yet on a fresh machine.
  apt-get update >&2 || true
  package=$(versioned) || package=""
fi
if [ -z "$package" ]; then
  # No package lists (or no apt): the image cached last, if any.
  cached=$(find "$cache" -maxdepth 1 -name 'vmlinuz-*' ! -name '*.part.*' | sort -V | tail -n 1)
  if [ -n "$cached" ]; then
    echo "$cached"
    exit 0
  fi
  echo "fetch_kernel: apt-cache names no linux-image-*-amd64 for linux-image-amd64" >&2
  exit 1
fi
image="$cache/vmlinuz-${package#linux-image-}"
if [ -s "$image" ]; then
  echo "$image"
  exit 0
fi

work=$(mktemp -d "$cache/fetch.XXXXXX")
trap 'rm -rf "$work"' EXIT
chmod 0755 "$work"  # apt-get downloads as its own user where it can
echo "fetch_kernel: downloading $package into $cache" >&2
if ! (cd "$work" && apt-get download "$package" >&2); then
  # Package lists older than the archive: refreshed once, where that is allowed.
  if [ "$(id -u)" -eq 0 ] && apt-get update >&2 && (cd "$work" && apt-get download "$package" >&2); then
    :
  else
    echo "fetch_kernel: apt-get download $package failed" >&2
    exit 1
  fi
fi
set -- "$work"/*.deb
deb=$1
# Only the image, straight from the package's data: its modules are not needed.
dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work" --wildcards './boot/vmlinuz-*'
set -- "$work"/boot/vmlinuz-*
found=$1
# A rename: a test reading the cache at the same time sees the whole image or none.
mv "$found" "$image.part.$$"
mv "$image.part.$$" "$image"
echo "$image"
