#!/usr/bin/env bash
# Decoder benchmark. Four 16 MiB payloads (ARM code, text, mixed binaries,
# random bytes; tools/bench_payload.py) packed as the boot image packs a
# kernel (ARM branch converter + LZMA2, 128 MiB dictionary, CRC32) are
# decoded file to file by `xz -d -T1` and by orvex-xzdec in turns; the best
# whole-process time of each counts. With a target build it also boots a raw
# image under QEMU with a 16 MiB and a 64 KiB probe kernel, built by this tree
# and by a reference revision, and prints the decompression step of both.
#   tools/bench-xz.sh [RUNS [REF]]   (default 7 runs; REF: a git revision,
#                                     default the decoder before its speed work)
# Needs build/host (tools/build.sh); makes the payloads on first use (about a
# minute) and keeps them, and the reference build, in build/host/xz/bench.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-7}
ref=${2:-efc58e0b19861eeda1d4d672b59b6c7a3ffe153a}
host=${ORVEX_HOST_DIR:-$top/build/host}
dec=$host/xz/cli/orvex-xzdec
[ -x "$dec" ] || { echo "bench-xz: build the host tree first (tools/build.sh)"; exit 1; }
work=$host/xz/bench
mkdir -p "$work"
size=16777216

# Wall time of one run of a command, in seconds.
time_of() {
  local t0=$EPOCHREALTIME
  "$@"
  local t1=$EPOCHREALTIME
  echo "$t0 $t1" | awk '{printf "%.6f\n", $2 - $1}'
}
smaller() { echo "$1 ${2:-1e9}" | awk '{print ($1 < $2 ? $1 : $2)}'; }
run_xz() { xz -d -T1 -c "$1" > "$2"; }
run_ours() { "$dec" -o "$2" "$1"; }

printf "%-7s %9s %9s %9s %7s %11s\n" payload packed "xz -d" orvex ratio "decode call"
for kind in arm text mixed random; do
  payload=$work/$kind.bin packed=$work/$kind.xz
  if [ ! -f "$packed" ]; then
    python3 "$top/tools/bench_payload.py" "$kind" "$size" "$payload"
    xz -T1 -c --format=xz --check=crc32 --arm --lzma2=preset=9e,dict=128MiB "$payload" > "$packed.tmp"
    mv "$packed.tmp" "$packed"
  fi
  run_ours "$packed" "$work/out.bin"
  cmp -s "$work/out.bin" "$payload" || { echo "bench-xz: $kind: decoded bytes differ from the payload"; exit 1; }
  # The two take turns, so that the load of the machine at any moment falls
  # on both alike.
  ours= theirs=
  for _ in $(seq "$runs"); do
    theirs=$(smaller "$(time_of run_xz "$packed" "$work/out.bin")" "$theirs")
    ours=$(smaller "$(time_of run_ours "$packed" "$work/out.bin")" "$ours")
  done
  call=$("$dec" -n -t -r "$runs" "$packed" 2>&1 | sed -n 's/.* in \([0-9.]*\) ms.*/\1/p')
  awk -v k="$kind" -v p="$(stat -c %s "$packed")" -v a="$ours" -v b="$theirs" -v c="$call" -v n="$size" 'BEGIN {
    printf "%-7s %9d %8.3fs %8.3fs %7.2f %6.0f MB/s\n", k, p, b, a, b / a, n / (c / 1000) / 1e6
  }'
done
rm -f "$work/out.bin"
echo "(ratio: xz -d time / orvex time, whole process, best of $runs; decode call: orvex's decoding call alone)"

# Decompression step of a raw boot under QEMU: a 16 MiB probe kernel against
# a 64 KiB one; the difference is the decoding of the extra 16 MiB (and the
# probe's checksum pass over its own bytes, the same in both trees).
target=${ORVEX_TARGET_DIR:-$top/build/target}
probe=$target/tests/probe/probe.bin
if [ ! -f "$probe" ] || ! command -v qemu-system-arm > /dev/null; then
  echo "QEMU raw boot: skipped (no target build with the probe kernel in $target)"
  exit 0
fi
for n in 65536 16777216; do
  python3 "$top/tools/mkprobe.py" "$probe" "$work/probe-$n.bin" --size "$n"
  ORVEX_TARGET_DIR=$target "$top/tools/mkimage.sh" "$work/probe-$n.bin" "$work/new-$n.img" 65536 > /dev/null
done
# The reference: the tree of revision REF, its target build only.
refdir=$work/ref-$ref
have_ref=0
if [ -f "$refdir/build/image/link.env" ]; then
  have_ref=1
elif git -C "$top" cat-file -e "$ref^{commit}" 2> /dev/null; then
  echo "bench-xz: building the reference $ref (target build)"
  rm -rf "$refdir" && mkdir -p "$refdir/src"
  git -C "$top" archive "$ref" | tar -x -C "$refdir/src"
  ln -s "$top/.deps" "$refdir/src/.deps"
  cmake -S "$refdir/src" -B "$refdir/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$refdir/src/cmake/arm-none-eabi.cmake" \
    -DCMAKE_BUILD_TYPE=Release > /dev/null
  cmake --build "$refdir/build" -j "$(nproc)" > /dev/null
  have_ref=1
else
  echo "bench-xz: reference revision $ref not in this repository: no before figure"
fi
if [ "$have_ref" = 1 ]; then
  for n in 65536 16777216; do
    ORVEX_TARGET_DIR=$refdir/build "$refdir/src/tools/mkimage.sh" "$work/probe-$n.bin" "$work/ref-$n.img" 65536 > /dev/null
  done
fi
boot() {
  timeout 120 qemu-system-arm -M virt -cpu cortex-a15 -m 256 -nographic -nic none -monitor none \
    -semihosting-config enable=on,target=native -kernel "$1" < /dev/null | grep -q "PROBE ok=1"
}
declare -A best
trees=new
[ "$have_ref" = 1 ] && trees="ref new"
for _ in $(seq "$runs"); do
  for t in $trees; do
    for n in 65536 16777216; do
      best[$t-$n]=$(smaller "$(time_of boot "$work/$t-$n.img")" "${best[$t-$n]:-}")
    done
  done
done
for t in $trees; do
  awk -v t="$t" -v s="${best[$t-65536]}" -v l="${best[$t-16777216]}" 'BEGIN {
    printf "QEMU raw boot, %s: 64 KiB probe %.3f s, 16 MiB probe %.3f s; decompression step of 16 MiB: %.3f s\n",
      (t == "ref" ? "before" : "this tree"), s, l, l - s
  }'
done
if [ "$have_ref" = 1 ]; then
  awk -v a="${best[ref-16777216]}" -v b="${best[ref-65536]}" -v c="${best[new-16777216]}" -v d="${best[new-65536]}" \
    'BEGIN { printf "QEMU decompression step, before / this tree: %.2f\n", (a - b) / (c - d) }'
fi
