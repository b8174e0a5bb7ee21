#!/usr/bin/env python3
"""Checks that a linked ELF (linked with --emit-relocs) runs at any address:
it has no dynamic relocations, every relocation into loaded sections is
relative to the program counter or the GOT, absolute ones only resolve to
constants or lie in the allowed ranges (link-time addresses that the code
displaces itself), and the GOT holds only the allowed symbols (which the code
fixes at run time).

usage: check_relocs.py [--allow-range START_SYM:END_SYM]... [--allow-got SYM]... ELF
Exit status 0 when the image is clean; otherwise every offence is listed.
"""
import argparse
import struct
import sys

SHT_SYMTAB, SHT_RELA, SHT_DYNAMIC, SHT_REL, SHT_DYNSYM = 2, 4, 6, 9, 11
SHF_ALLOC = 2
SHN_UNDEF, SHN_ABS = 0, 0xFFF1

RELATIVE = {
    0: "NONE", 1: "PC24", 3: "REL32", 4: "LDR_PC_G0", 10: "THM_CALL", 24: "GOTOFF32",
    25: "BASE_PREL", 26: "GOT_BREL", 27: "PLT32", 28: "CALL", 29: "JUMP24", 30: "THM_JUMP24",
    40: "V4BX", 42: "PREL31", 45: "MOVW_PREL_NC", 46: "MOVT_PREL", 57: "ALU_PC_G0_NC",
    58: "ALU_PC_G0", 59: "ALU_PC_G1_NC", 60: "ALU_PC_G1", 61: "ALU_PC_G2", 62: "LDR_PC_G1",
    63: "LDR_PC_G2", 96: "GOT_PREL", 102: "THM_JUMP11", 103: "THM_JUMP8",
}
ABSOLUTE = {2: "ABS32", 5: "ABS16", 6: "ABS12", 8: "ABS8", 38: "TARGET1", 43: "MOVW_ABS_NC",
            44: "MOVT_ABS"}
GOT_MAKING = {26, 96}


def read_elf(path):
    data = open(path, "rb").read()
    if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
        sys.exit("check_relocs: %s is not a little-endian ELF32 file" % path)
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x2E)
    sections = []
    for i in range(shnum):
        f = struct.unpack_from("<10I", data, shoff + i * shentsize)
        sections.append(dict(name_off=f[0], type=f[1], flags=f[2], addr=f[3], offset=f[4],
                             size=f[5], link=f[6], info=f[7], entsize=f[9]))
    strtab = sections[shstrndx]
    for s in sections:
        start = strtab["offset"] + s["name_off"]
        s["name"] = data[start:data.index(b"\0", start)].decode()
    return data, sections


def read_symbols(data, sections, symtab):
    strs = sections[symtab["link"]]
    syms = []
    for i in range(symtab["size"] // 16):
        name, value, size, info, other, shndx = struct.unpack_from("<IIIBBH", data, symtab["offset"] + 16 * i)
        start = strs["offset"] + name
        syms.append(dict(name=data[start:data.index(b"\0", start)].decode(), value=value, shndx=shndx,
                         type=info & 0xF))
    return syms


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--allow-range", action="append", default=[])
    ap.add_argument("--allow-got", action="append", default=[])
    ap.add_argument("elf")
    args = ap.parse_args()
    data, sections = read_elf(args.elf)
    problems = []
    for s in sections:
        if s["type"] in (SHT_DYNAMIC, SHT_DYNSYM) or s["name"].startswith((".rel.dyn", ".rela.dyn", ".rel.plt")):
            problems.append("dynamic section %s present" % s["name"])
    symtab = next((s for s in sections if s["type"] == SHT_SYMTAB), None)
    if symtab is None:
        sys.exit("check_relocs: %s has no symbol table" % args.elf)
    syms = read_symbols(data, sections, symtab)
    by_name = {}
    for sym in syms:
        if sym["name"] and sym["shndx"] != SHN_UNDEF:
            by_name.setdefault(sym["name"], sym["value"])
    ranges = []
    for r in args.allow_range:
        lo, hi = r.split(":")
        if lo not in by_name or hi not in by_name:
            problems.append("allowed range %s names an unknown symbol" % r)
            continue
        ranges.append((by_name[lo], by_name[hi], r))
    got_symbols = set()
    checked = 0
    for s in sections:
        if s["type"] not in (SHT_REL, SHT_RELA):
            continue
        target = sections[s["info"]]
        if not target["flags"] & SHF_ALLOC:
            continue
        entsize = 8 if s["type"] == SHT_REL else 12
        rsyms = read_symbols(data, sections, sections[s["link"]]) if sections[s["link"]] is not symtab else syms
        for i in range(s["size"] // entsize):
            offset, info = struct.unpack_from("<II", data, s["offset"] + entsize * i)
            rtype, rsym = info & 0xFF, info >> 8
            sym = rsyms[rsym] if rsym < len(rsyms) else dict(name="?", shndx=SHN_UNDEF, value=0)
            checked += 1
            where = "%s+0x%x (0x%08x)" % (target["name"], offset - target["addr"], offset)
            if rtype in GOT_MAKING:
                got_symbols.add(sym["name"])
            if rtype in RELATIVE:
                # Relative to the place, a constant target would move.
                if sym["shndx"] == SHN_ABS and rtype not in (0, 40) and rtype not in GOT_MAKING:
                    problems.append("relative %s to the constant %s at %s" % (RELATIVE[rtype], sym["name"], where))
                continue
            if rtype in ABSOLUTE:
                if sym["shndx"] == SHN_ABS:
                    continue  # a constant
                if any(lo <= offset < hi for lo, hi, _ in ranges):
                    continue
                problems.append("absolute %s to %s at %s" % (ABSOLUTE[rtype], sym["name"] or "section", where))
                continue
            problems.append("relocation type %d to %s at %s" % (rtype, sym["name"], where))
    for name in sorted(got_symbols - set(args.allow_got)):
        problems.append("GOT entry for %s (would hold a link-time address)" % name)
    if problems:
        print("check_relocs: %s is not position independent:" % args.elf, file=sys.stderr)
        for p in problems:
            print("  " + p, file=sys.stderr)
        sys.exit(1)
    print("check_relocs: %s: %d relocations checked, none absolute outside the allowed ranges" % (args.elf, checked))


if __name__ == "__main__":
    main()
