#!/usr/bin/env python3
"""Writes SIZE bytes of one benchmark payload kind to OUT.

Kinds, each made the same way on every machine with the same packages:
  arm     real ARM machine code (arm_code_payload.py)
  text    the C and C++ headers under /usr/include, in path order
  mixed   the regular files in /usr/bin (programs, scripts), in path order
  random  pseudo-random bytes from a fixed seed (incompressible)

usage: bench_payload.py KIND SIZE OUT
"""
import os
import random
import subprocess
import sys


def files_in_order(top, keep):
    paths = []
    for root, dirs, files in os.walk(top):
        dirs.sort()
        for name in files:
            path = os.path.join(root, name)
            if not os.path.islink(path) and os.path.isfile(path) and keep(path):
                paths.append(path)
    return sorted(paths)


def concatenated(paths, size):
    out = bytearray()
    while len(out) < size:
        before = len(out)
        for path in paths:
            with open(path, "rb") as f:
                out += f.read(size - len(out))
            if len(out) >= size:
                break
        if len(out) == before:
            sys.exit("bench_payload: no input files")
    return bytes(out[:size])


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    kind, size, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    if kind == "arm":
        here = os.path.dirname(os.path.abspath(__file__))
        subprocess.run([sys.executable, os.path.join(here, "arm_code_payload.py"), str(size), out], check=True)
        return
    if kind == "text":
        suffixes = (".h", ".hpp", ".hh", ".hxx", ".c", ".cc", ".cpp", ".tcc", ".inc", ".def")
        data = concatenated(files_in_order("/usr/include", lambda p: p.endswith(suffixes) or "/c++/" in p), size)
    elif kind == "mixed":
        data = concatenated(files_in_order("/usr/bin", lambda p: True), size)
    elif kind == "random":
        data = random.Random(1303).randbytes(size)
    else:
        sys.exit("bench_payload: unknown kind " + kind)
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
