#!/usr/bin/env bash
# Builds a boot image from any kernel file.
#   tools/mkimage.sh KERNEL OUT [KERNEL_BSS]
# KERNEL is compressed into one XZ stream (one block, CRC32, ARM branch
# converter + LZMA2), followed by its size, and linked with the pieces of the
# target build (ORVEX_TARGET_DIR, default build/target). KERNEL_BSS (bytes of
# bss the kernel needs above its image, default 0) goes into the
# ExtensionTable. Writes OUT (the image) and OUT.elf (linked with
# --emit-relocs), and fails when the image is not position independent or
# when the image checker finds a field that breaks the image format.
# ORVEX_XZ_STREAM=file uses a ready stream instead of compressing KERNEL
# (tests use it to build images with damaged payloads; the checker then
# leaves the stream alone).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 KERNEL OUT [KERNEL_BSS]" >&2
  exit 2
fi
kernel=$1 out=$2 bss=${3:-0}
target=${ORVEX_TARGET_DIR:-$top/build/target}
env_file=$target/image/link.env
[ -f "$env_file" ] || { echo "mkimage: $env_file missing: run tools/build.sh first" >&2; exit 1; }
# shellcheck disable=SC1090
. "$env_file"
[ -f "$kernel" ] || { echo "mkimage: no kernel file $kernel" >&2; exit 1; }
# xz makes a stream without a block from an empty file: no kernel to carry.
[ -s "$kernel" ] || { echo "mkimage: kernel file $kernel is empty" >&2; exit 1; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if [ -n "${ORVEX_XZ_STREAM:-}" ]; then
  cp "$ORVEX_XZ_STREAM" "$tmp/stream.xz"
else
  xz --format=xz --check=crc32 --arm --lzma2=preset=9e,dict=128MiB -T1 --stdout "$kernel" > "$tmp/stream.xz"
fi
size=$(stat -L -c %s "$kernel")
"$ORVEX_CC" -c -x assembler-with-cpp -DPAYLOAD_STREAM="\"$tmp/stream.xz\"" -DKERNEL_SIZE="$size" \
  -DKERNEL_BSS="$bss" "$ORVEX_PAYLOAD_SOURCE" -o "$tmp/payload.o"
# shellcheck disable=SC2086
"$ORVEX_CC" -nostdlib -static -T "$ORVEX_LDSCRIPT" -Wl,--emit-relocs -Wl,--gc-sections \
  -Wl,--no-warn-rwx-segments -Wl,--no-warn-execstack $ORVEX_IMAGE_LDFLAGS -o "$tmp/image.elf" \
  $ORVEX_IMAGE_OBJECTS "$tmp/payload.o" -Wl,--start-group $ORVEX_IMAGE_LIBS -Wl,--end-group
python3 "$top/tools/check_relocs.py" --allow-range address_slot_table:address_slot_table_end \
  --allow-range startup_pool:startup_pool_link_values_end --allow-got __stack_chk_guard "$tmp/image.elf" >/dev/null
"$ORVEX_OBJCOPY" -O binary "$tmp/image.elf" "$tmp/image"
check_args=()
[ -z "${ORVEX_XZ_STREAM:-}" ] || check_args=(--no-payload)
"$ORVEX_IMAGECHECK" "${check_args[@]}" "$tmp/image" > "$tmp/check.txt" ||
  { grep FAIL "$tmp/check.txt" >&2; echo "mkimage: the image checker refuses $out" >&2; exit 1; }
mkdir -p "$(dirname "$out")"
mv "$tmp/image.elf" "$out.elf"
mv "$tmp/image" "$out"
echo "mkimage: $out ($(stat -c %s "$out") bytes, kernel $size bytes, stream $(stat -c %s "$tmp/stream.xz") bytes)"
