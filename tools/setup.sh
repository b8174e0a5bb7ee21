#!/usr/bin/env bash
# Installs everything the build and the tests need (Debian packages, the
# target libfdt builds). Safe to run again: it only fetches what is missing.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
deps="$top/.deps"

packages=(
  cmake ninja-build clang libclang-rt-14-dev googletest libgtest-dev
  gcc-arm-none-eabi binutils-arm-none-eabi g++-arm-linux-gnueabihf
  qemu-system-arm qemu-user qemu-efi-arm u-boot-qemu u-boot-tools
  gdb-multiarch device-tree-compiler libfdt-dev xz-utils mtools dosfstools
  swtpm swtpm-tools python3
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  as_root apt-get update -qq
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# libfdt for the targets, from Debian's prebuilt static libraries:
#   armel (ARMv5TE, ARM state, soft float) for the boot image and the probe,
#   armhf (Thumb-2, hard float) for the loader tests run under qemu-arm.
fetch_libfdt() {
  local arch=$1 triplet=$2 dir="$deps/libfdt-$1"
  [ -f "$dir/usr/lib/$triplet/libfdt.a" ] && return 0
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    as_root dpkg --add-architecture "$arch"
    as_root apt-get update -qq
  fi
  local tmp; tmp=$(mktemp -d); chmod 755 "$tmp"
  (cd "$tmp" && apt-get download -qq "libfdt-dev:$arch" "libfdt1:$arch" >/dev/null)
  rm -rf "$dir"; mkdir -p "$dir"
  for deb in "$tmp"/*.deb; do dpkg-deb -x "$deb" "$dir"; done
  rm -rf "$tmp"
  test -f "$dir/usr/lib/$triplet/libfdt.a"
}
mkdir -p "$deps"
fetch_libfdt armel arm-linux-gnueabi
fetch_libfdt armhf arm-linux-gnueabihf
echo "setup: done"
