"""Small files the end-to-end tests place in guest memory, made into the
image cache (images.cache_dir): raw blobs, device trees from source or from
a list of memory ranges, and the start shims that enter an image placed with
-device loader."""
import os
import struct
import subprocess

import images

HERE = os.path.dirname(os.path.abspath(__file__))


def data_file(data, name="blob"):
    """`data` as a file in the cache (for -device loader)."""
    path = os.path.join(images.cache_dir(), "%s-%s.bin" % (name, images.digest(data)))
    if not os.path.exists(path):
        images.atomic_write(path, data)
    return path


def make_dtb(dts, name="tree"):
    """A device tree compiled by dtc from source text."""
    path = os.path.join(images.cache_dir(), "%s-%s.dtb" % (name, images.digest(dts)))
    with images.Lock(path):
        if not os.path.exists(path):
            data = subprocess.run(["dtc", "-I", "dts", "-O", "dtb", "-o", "-", "-"], input=dts.encode(),
                                  check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
            images.atomic_write(path, data)
    return path


def memory_tree(*ranges, chosen=""):
    """A small tree (two address and size cells) whose memory nodes list
    `ranges` [(base, size)]; `chosen`: extra /chosen properties."""
    nodes = "".join('\tmemory@%x { device_type = "memory"; reg = <0x0 0x%x 0x0 0x%x>; };\n' % (b, b, n)
                    for b, n in ranges)
    dts = ("/dts-v1/;\n/ {\n\t#address-cells = <2>;\n\t#size-cells = <2>;\n"
           "\tchosen { %s };\n%s};\n" % (chosen, nodes))
    return make_dtb(dts, name="memtree")


def start_shim(r1, r2, entry, r0=0):
    """ARM code that sets r0-r2 and jumps to `entry` (24 bytes + 16 data)."""
    code = [
        0xE59F0008,  # ldr r0, [pc, #8]
        0xE59F1008,  # ldr r1, [pc, #8]
        0xE59F2008,  # ldr r2, [pc, #8]
        0xE59FF008,  # ldr pc, [pc, #8]
    ]
    return struct.pack("<8I", *code, r0, r1, r2, entry)


def shim_file(r1, r2, entry):
    """start_shim(r1, r2, entry) as a file."""
    data = start_shim(r1, r2, entry)
    path = os.path.join(images.cache_dir(), "shim-%s.bin" % images.digest(data))
    if not os.path.exists(path):
        images.atomic_write(path, data)
    return path


def user_shim(r1, r2, entry):
    """The user-mode start shim (user_start_shim.S) assembled for these values."""
    src = os.path.join(HERE, "user_start_shim.S")
    headers = [os.path.join(images.TOP, "include", name) for name in ("asm_macros.h", "cp15.h")]
    key = images.digest(*[images.file_digest(path) for path in [src] + headers], r1, r2, entry)
    out = os.path.join(images.cache_dir(), "user-shim-%s.bin" % key)
    with images.Lock(out):
        if not os.path.exists(out):
            obj = out + ".o"
            defsyms = "-Wa,--defsym,R1=0x%x,--defsym,R2=0x%x,--defsym,ENTRY=0x%x" % (r1, r2, entry)
            subprocess.run(["arm-none-eabi-gcc", "-c", "-I", images.TOP, defsyms, src, "-o", obj], check=True)
            subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", "-j", ".text", obj, out + ".tmp"], check=True)
            os.replace(out + ".tmp", out)
            os.unlink(obj)
    return out
