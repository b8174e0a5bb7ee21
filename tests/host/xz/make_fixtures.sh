#!/usr/bin/env bash
# Makes the decoder's test payloads in OUTDIR: real ARM machine code of
# several sizes, each compressed with the xz command in several ways.
# Every NAME.xz has its original NAME.bin beside it; list.txt names them.
#   make_fixtures.sh OUTDIR
set -euo pipefail
out=$1
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$out"
cd "$out"
[ -f arm16m.code ] || python3 "$here/../../../tools/arm_code_payload.py" 16777216 arm16m.code
: > list.tmp
make() { # name, source bytes, xz options...
  local name=$1 size=$2; shift 2
  head -c "$size" arm16m.code > "$name.bin"
  xz -T1 -c "$@" "$name.bin" > "$name.xz"
  echo "$name" >> list.tmp
}
make empty-crc32 0 --check=crc32 -6
make empty-none 0 --check=none -0
make one-crc32 1 --check=crc32 -6
make one-arm 1 --check=crc32 --arm -6
make arm4095-crc32 4095 --check=crc32 --arm -6
make arm4095-none 4095 --check=none -9e
make arm1m-p0-crc32 1048576 --check=crc32 -0
make arm1m-p6-none 1048576 --check=none -6
make arm1m-arm-p9e 1048576 --check=crc32 --arm -9e
make arm1m-arm-none-p3 1048576 --check=none --arm -3
make arm1m-blocks 1048576 --check=crc32 --arm -6 --block-size=200000
make arm1m-lc0lp2pb0 1048576 --check=crc32 --lzma2=preset=6,lc=0,lp=2,pb=0
make arm1m-lc4pb4 1048576 --check=crc32 --lzma2=preset=6,lc=4,lp=0,pb=4
make arm1m-dict4k 1048576 --check=crc32 --arm --lzma2=preset=6,dict=4KiB
# Two threads: every block header states its compressed and uncompressed size.
make arm1m-mt-blocks 1048576 --check=crc32 -6 -T2 --block-size=200000
make arm16m-boot 16777216 --check=crc32 --arm --lzma2=preset=9e,dict=128MiB
make arm16m-p1-none 16777216 --check=none -1
# Text is far more repetitive than code: long matches and stored chunks.
head -c 300000 /dev/zero > zeros.bin && xz -T1 -c --check=crc32 -6 zeros.bin > zeros.xz && echo zeros >> list.tmp
# Random bytes do not compress: LZMA2 stores them in stored chunks.
python3 -c "import random,sys; r=random.Random(7); sys.stdout.buffer.write(bytes(r.getrandbits(8) for _ in range(200000)))" > random.bin
xz -T1 -c --check=crc32 --arm -6 random.bin > random.xz && echo random >> list.tmp
# Checks the decoder does not take (unsupported options), in blocks of 8 and
# 32 check bytes; not in the list of files that decode.
for check in crc64 sha256; do
  xz -T2 -c --check=$check -6 --block-size=1000 arm4095-crc32.bin > "arm4095-$check.xz"
done
mv list.tmp list.txt
