#!/usr/bin/env python3
"""Pads a probe kernel to a chosen size with deterministic filler and patches
its header (total size at offset 8, checksum at offset 12, the PL011 its
report goes to at offset 16).

usage: mkprobe.py IN OUT [--size BYTES] [--uart ADDR] [--random-filler]
  --size           any size from the base size up
  --uart           the board's PL011 (default: the one the probe was built
                   with, QEMU virt's 0x09000000)
  --random-filler  seeded random bytes, which do not compress: a large
                   payload, and so a large image, from a given kernel size
The filler is 256-byte blocks, each its block number followed by bytes of a
fixed pseudo-random table: position dependent, yet quick to compress.
"""
import argparse
import random
import struct
import sys

MAGIC = 0x5056524F


def checksum(data: bytes) -> int:
    """Same sum as probe_checksum(): word 3 counts as 0, a 1-3 byte tail is
    padded with zeros to a last word."""
    padded = data + b"\0" * (-len(data) % 4)
    words = struct.unpack("<%dI" % (len(padded) // 4), padded)
    a = b = 0
    for i, w in enumerate(words):
        if i == 3:
            w = 0
        a = (a + w) & 0xFFFFFFFF
        b = (b + a) & 0xFFFFFFFF
    return a ^ (((b << 16) | (b >> 16)) & 0xFFFFFFFF)


def filler_table() -> bytes:
    state = 0x1234567
    out = bytearray()
    for _ in range(65536 // 4):
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        out += struct.pack("<I", state)
    return bytes(out)


def filler(start: int, length: int) -> bytes:
    table = filler_table() * 2
    out = bytearray()
    block = start // 256
    while len(out) < length + 256:
        off = (block * 252) % 65536
        out += struct.pack("<I", block) + table[off:off + 252]
        block += 1
    skip = start % 256
    return bytes(out[skip:skip + length])


def random_filler(length: int) -> bytes:
    return random.Random(0x5EED).randbytes(length)


def make_probe(base: bytes, size: int, uart=None, incompressible=False) -> bytes:
    if struct.unpack_from("<I", base, 4)[0] != MAGIC:
        sys.exit("mkprobe: input is not a probe kernel")
    data = bytearray(base + b"\0" * (-len(base) % 4))
    if size:
        if size < len(data):
            sys.exit("mkprobe: size must be at least %d" % len(data))
        pad = size - len(data)
        data += random_filler(pad) if incompressible else filler(len(data), pad)
    struct.pack_into("<I", data, 8, len(data))
    if uart is not None:
        struct.pack_into("<I", data, 16, uart)
    struct.pack_into("<I", data, 12, 0)
    struct.pack_into("<I", data, 12, checksum(bytes(data)))
    return bytes(data)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("input")
    ap.add_argument("output")
    ap.add_argument("--size", type=lambda s: int(s, 0), default=0)
    ap.add_argument("--uart", type=lambda s: int(s, 0), default=None)
    ap.add_argument("--random-filler", action="store_true")
    args = ap.parse_args()
    with open(args.input, "rb") as f:
        base = f.read()
    with open(args.output, "wb") as f:
        f.write(make_probe(base, args.size, args.uart, args.random_filler))


if __name__ == "__main__":
    main()
