"""What a linked boot image holds, read from the image and its .elf: symbol
addresses (= file offsets), the sizes the start-up road's move test uses, the
libfdt GOT entry and the halt loop, and the places where the start-up
assembly enters compiled code (road_model.py recomputes the move test). The layout constants come
from include/image_layout.h."""
import os
import re
import struct
import subprocess

import header_constants
import images

_L = header_constants.read_constants("include", "image_layout.h")
KERNEL_OFFSET = _L["KERNEL_OFFSET"]
DECOMPRESSOR_HEAP_SIZE = _L["DECOMPRESSOR_HEAP_SIZE"]
FLAT_SECTION_TABLE_SIZE = _L["FLAT_SECTION_TABLE_SIZE"]
EARLY_CACHE_DISTANCE = _L["EARLY_CACHE_DISTANCE"]
STAY_MARGIN = _L["STAY_MARGIN"]
MOVE_CODE_REACH = _L["MOVE_CODE_REACH"]
MOVE_ALIGN = _L["MOVE_ALIGN"]
MOVE_DISTANCE = _L["MOVE_DISTANCE"]
EXT_TAG = _L["EXT_TAG"]
EXT_HEAP_SIZE = _L["EXT_HEAP_SIZE"]


def image_symbols(image):
    """Link-time addresses (= file offsets) of the image's symbols."""
    out = subprocess.run(["arm-none-eabi-nm", image + ".elf"], check=True, stdout=subprocess.PIPE, text=True).stdout
    syms = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            syms[parts[2]] = int(parts[0], 16)
    return syms


def symbol_containing(image, text):
    """Link-time address of the one symbol whose name contains `text`."""
    found = [(name, addr) for name, addr in image_symbols(image).items() if text in name]
    if len(found) != 1:
        raise AssertionError("symbol %r: %r" % (text, found))
    return found[0][1]


def image_layout(image):
    """Sizes the move test uses: kernel size, startup_in_place, stack top..."""
    syms = image_symbols(image)
    with open(image, "rb") as f:
        data = f.read()
    off = syms["uncompressed_size_word"]
    return dict(
        size=struct.unpack_from("<I", data, off)[0],
        in_place=syms["startup_in_place"],
        restart=syms["startup_restart"],
        stack_top=syms["startup_stack_top"],
        bss_end=syms["__bss_end"],
        heap_end=syms["decompressor_heap_end"],
        file_size=len(data),
        symbols=syms,
    )


def got_entry_offset(image):
    """File offset of libfdt's GOT entry for __stack_chk_guard: the one word
    of .data that holds the guard's link-time address."""
    syms = image_symbols(image)
    with open(image, "rb") as f:
        data = f.read()
    start = struct.unpack_from("<I", data, 0x70)[0]  # BaseOfData
    hits = [off for off in range(start, len(data), 4)
            if struct.unpack_from("<I", data, off)[0] == syms["__stack_chk_guard"]]
    if len(hits) != 1:
        raise AssertionError("expected one GOT entry for the guard, found %d" % len(hits))
    return hits[0], syms["__stack_chk_guard"]


def halt_loop_offset(image):
    """File offset of the branch-to-itself in halt_with_message."""
    out = subprocess.run(["arm-none-eabi-nm", "-S", image + ".elf"], check=True, stdout=subprocess.PIPE,
                         text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[3] == "halt_with_message":
            start, size = int(parts[0], 16), int(parts[1], 16)
            with open(image, "rb") as f:
                data = f.read()
            for off in range(start, start + size, 4):
                if struct.unpack_from("<I", data, off)[0] == 0xEAFFFFFE:
                    return off
    raise AssertionError("no halt loop found in " + image)


def _function_extents(elf):
    """{name: (address, size)} of the function symbols of a linked ELF."""
    out = subprocess.run(["arm-none-eabi-nm", "-S", elf], check=True, stdout=subprocess.PIPE, text=True).stdout
    found = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[2] in "tT":
            found[parts[3]] = (int(parts[0], 16), int(parts[1], 16))
    return found


def _assembly_routines():
    """Names of the routines that the target build assembles (the text
    symbols of its .S objects)."""
    names = set()
    for root, _, files in os.walk(images.target_dir()):
        for name in files:
            if name.endswith(".S.obj") and "tests" not in root.split(os.sep):
                out = subprocess.run(["arm-none-eabi-nm", "--defined-only", os.path.join(root, name)], check=True,
                                     stdout=subprocess.PIPE, text=True).stdout
                names.update(p[2] for p in (l.split() for l in out.splitlines()) if len(p) == 3 and p[1] in "tT")
    return names


_BL = re.compile(r"^\s*([0-9a-f]+):\s+[0-9a-f]{8}\s+bl(?:eq|ne|cs|hs|cc|lo|mi|pl|vs|vc|hi|ls|ge|lt|gt|le)?\s+"
                 r"([0-9a-f]+) <([^>+]+)>")


def compiled_code_entries(image):
    """{name: link address} of the compiled routines that the start-up
    assembly calls: the places where compiled code is entered from it."""
    elf = image + ".elf"
    extents = _function_extents(elf)
    assembly = _assembly_routines()
    entries = {}
    for name in sorted(assembly & set(extents)):
        start, size = extents[name]
        if size == 0:
            continue
        out = subprocess.run(["arm-none-eabi-objdump", "-d", "--start-address=0x%x" % start,
                              "--stop-address=0x%x" % (start + size), elf], check=True, stdout=subprocess.PIPE,
                             text=True).stdout
        for line in out.splitlines():
            m = _BL.match(line)
            if m and m.group(3) not in assembly:
                entries[m.group(3)] = int(m.group(2), 16)
    return entries
