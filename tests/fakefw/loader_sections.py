"""Copies the loader library for the fake-firmware tests with its writable
sections renamed, so that every loader global lives in one of two ranges
that the tests put back between cases (fake_globals.cpp):
  .data -> orvex_loader_data   (initialised globals)
  .bss  -> orvex_loader_bss    (zero-initialised globals)
and fails when an object of the library has any other writable section
(a global the reset would miss).

usage: loader_sections.py OBJCOPY OBJDUMP IN.a OUT.a"""
import subprocess
import sys

RENAMED = {".data": "orvex_loader_data", ".bss": "orvex_loader_bss"}


def main():
    objcopy, objdump, source, out = sys.argv[1:]
    args = [objcopy]
    for old, new in RENAMED.items():
        args += ["--rename-section", "%s=%s" % (old, new)]
    subprocess.run(args + [source, out], check=True)
    listing = subprocess.run([objdump, "-h", "-w", out], check=True, capture_output=True, text=True).stdout
    member = "?"
    stray = []
    for line in listing.splitlines():
        words = line.split()
        if line.endswith("file format elf32-littlearm") or "file format" in line:
            member = words[0].rstrip(":")
        elif len(words) >= 7 and words[0].isdigit():
            name, flags = words[1], " ".join(words[7:])
            if "ALLOC" in flags and "READONLY" not in flags and name not in RENAMED.values():
                stray.append("%s: %s (%s)" % (member, name, flags))
    if stray:
        sys.exit("loader_sections: writable sections the fake's reset would miss:\n  " + "\n  ".join(stray))


main()
