#!/usr/bin/env bash
# Decoder benchmark: the same 16 MiB ARM-code payload (ARM branch converter +
# LZMA2, 128 MiB dictionary, CRC32, as the boot image carries it) decoded by
# the project's decoder (orvex-xzdec, single call) and by `xz -d`; prints both
# speeds and their ratio. With the target build present it also boots a
# 16 MiB probe kernel under QEMU and prints how long the decompression step
# takes there.
#   tools/bench-xz.sh [RUNS]        (default 5 runs each, best time counts)
# Needs build/host (tools/build.sh); makes the payload on first use.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-5}
host=${ORVEX_HOST_DIR:-$top/build/host}
dec=$host/xz/cli/orvex-xzdec
[ -x "$dec" ] || { echo "bench-xz: build the host tree first (tools/build.sh)"; exit 1; }
work=$host/xz/bench
mkdir -p "$work"
payload=$work/arm16m.bin
packed=$work/arm16m.xz
if [ ! -f "$packed" ]; then
  echo "bench-xz: making the payload (16 MiB of ARM code, xz -9e, about 20 s)"
  python3 "$top/tools/arm_code_payload.py" 16777216 "$payload"
  xz -T1 -c --check=crc32 --arm --lzma2=preset=9e,dict=128MiB "$payload" > "$packed"
fi
size=$(stat -c %s "$payload")

# Wall time of one run of a command, in seconds.
time_of() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" > /dev/null
  t1=$(date +%s.%N)
  echo "$t0 $t1" | awk '{print $2 - $1}'
}
smaller() { echo "$1 ${2:-1e9}" | awk '{print ($1 < $2 ? $1 : $2)}'; }

"$dec" -o "$work/check.out" "$packed"
cmp -s "$work/check.out" "$payload" || { echo "bench-xz: decoded bytes differ from the payload"; exit 1; }
rm -f "$work/check.out"

# The two decoders take turns, so that the load of the machine at any moment
# falls on both alike; the best run of each counts.
ours= theirs=
for _ in $(seq "$runs"); do
  ours=$(smaller "$(time_of "$dec" -o /dev/null "$packed")" "$ours")
  theirs=$(smaller "$(time_of xz -d -c -T1 "$packed")" "$theirs")
done
inproc=$("$dec" -n -t -r "$runs" "$packed" 2>&1 | sed -n 's/.* in \([0-9.]*\) ms.*/\1/p')

echo "payload: $size bytes of ARM code, $(stat -c %s "$packed") bytes compressed (--arm, LZMA2 dict 128 MiB, CRC32)"
awk -v n="$size" -v a="$ours" -v b="$theirs" -v c="$inproc" 'BEGIN {
  printf "orvex decoder: %7.1f MB/s  (%.3f s per run, whole process; %.1f MB/s for the decoding call alone)\n", n / a / 1e6, a, n / (c / 1000) / 1e6
  printf "xz -d:         %7.1f MB/s  (%.3f s per run, whole process)\n", n / b / 1e6, b
  printf "ratio (orvex / xz -d): %.2f\n", b / a
}'

# Decompression step of a raw boot under QEMU: a 16 MiB probe kernel against
# a 64 KiB one; the difference is the decoding of the extra 16 MiB (the probe's
# checksum pass over its own bytes is included).
target=${ORVEX_TARGET_DIR:-$top/build/target}
probe=$target/probe/probe.bin
if [ -f "$probe" ] && [ -x "$top/tools/mkimage.sh" ] && command -v qemu-system-arm > /dev/null; then
  for n in 65536 16777216; do
    python3 "$top/tools/mkprobe.py" "$probe" "$work/probe-$n.bin" --size "$n"
    ORVEX_TARGET_DIR=$target "$top/tools/mkimage.sh" "$work/probe-$n.bin" "$work/probe-$n.img" 65536 > /dev/null
  done
  boot() {
    timeout 120 qemu-system-arm -M virt -cpu cortex-a15 -m 256 -nographic -nic none -monitor none \
      -semihosting-config enable=on,target=native -kernel "$1" < /dev/null | grep -q "PROBE ok=1"
  }
  small= large=
  for _ in $(seq "$runs"); do
    small=$(smaller "$(time_of boot "$work/probe-65536.img")" "$small")
    large=$(smaller "$(time_of boot "$work/probe-16777216.img")" "$large")
  done
  awk -v s="$small" -v l="$large" 'BEGIN {
    printf "QEMU raw boot: 64 KiB probe %.3f s, 16 MiB probe %.3f s; decompression step of 16 MiB: %.3f s\n", s, l, l - s
  }'
else
  echo "QEMU raw boot: skipped (no target build with the probe kernel in $target)"
fi
