#!/usr/bin/env python3
"""Writes SIZE bytes of real 32-bit ARM machine code to OUT.

The bytes are the executable sections of the ARM-state libraries of the
installed cross toolchains (newlib and libstdc++ of arm-none-eabi for ARMv5TE,
then the arm-linux-gnueabihf libraries), taken in a fixed order, so the same
payload comes out on every machine with the same packages.

usage: arm_code_payload.py SIZE OUT
"""
import glob
import os
import struct
import sys

SOURCES = [
    "/usr/lib/arm-none-eabi/newlib/arm/v5te/softfp/*.a",
    "/usr/lib/arm-none-eabi/newlib/arm/v5te/hard/*.a",
    "/usr/lib/gcc/arm-none-eabi/*/arm/v5te/softfp/*.a",
    "/usr/lib/gcc/arm-none-eabi/*/arm/v5te/hard/*.a",
    "/usr/arm-linux-gnueabihf/lib/*.so*",
    "/usr/arm-linux-gnueabihf/lib/*.a",
]
SHF_EXECINSTR = 0x4
EM_ARM = 40


def elf_code(data):
    """Bytes of the executable sections of one ELF32 little-endian ARM file."""
    if len(data) < 52 or data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
        return b""
    machine = struct.unpack_from("<H", data, 18)[0]
    if machine != EM_ARM:
        return b""
    shoff = struct.unpack_from("<I", data, 32)[0]
    shentsize, shnum = struct.unpack_from("<HH", data, 46)
    out = []
    for i in range(shnum):
        off = shoff + i * shentsize
        if off + 40 > len(data):
            break
        _, sh_type, flags, _, sh_offset, sh_size = struct.unpack_from("<IIIIII", data, off)
        if sh_type == 1 and flags & SHF_EXECINSTR and sh_offset + sh_size <= len(data):
            out.append(data[sh_offset:sh_offset + sh_size])
    return b"".join(out)


def archive_members(data):
    pos = 8
    while pos + 60 <= len(data):
        name = data[pos:pos + 16]
        size = int(data[pos + 48:pos + 58].decode().strip() or 0)
        body = data[pos + 60:pos + 60 + size]
        if not name.startswith(b"/ ") and not name.startswith(b"// "):
            yield body
        pos += 60 + size + (size & 1)


def code_of_file(path):
    with open(path, "rb") as f:
        data = f.read()
    if data.startswith(b"!<arch>\n"):
        return b"".join(elf_code(m) for m in archive_members(data))
    return elf_code(data)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    size = int(sys.argv[1], 0)
    out = bytearray()
    files = []
    for pattern in SOURCES:
        files += sorted(p for p in glob.glob(pattern) if os.path.isfile(p) and not os.path.islink(p))
    for path in files:
        if len(out) >= size:
            break
        out += code_of_file(path)
    if not out:
        sys.exit("arm_code_payload.py: no ARM libraries found")
    while len(out) < size:
        out += out[: size - len(out)]
    with open(sys.argv[2], "wb") as f:
        f.write(out[:size])


if __name__ == "__main__":
    main()
