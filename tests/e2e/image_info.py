"""What a linked boot image holds, read from the image and its .elf: symbol
addresses (= file offsets), the sizes the start-up road's move test uses, the
libfdt GOT entry and the halt loop, and the move test recomputed. The layout
constants come from include/image_layout.h."""
import struct
import subprocess

import header_constants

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


def run_address_after_move(image, load_addr, k):
    """Displacement (run address - link address) of the code that runs after
    the start-up road has moved the image, or of the image itself when it
    stays (the move test of the start-up road, recomputed)."""
    lay = image_layout(image)
    size = lay["size"]
    in_place = load_addr + lay["in_place"]
    if k >= load_addr + lay["heap_end"] + STAY_MARGIN or k + size <= in_place:
        return load_addr
    dest = move_destination(k, size)
    source = (load_addr + lay["restart"]) & ~31
    return load_addr + dest - source


def check_move_branch(tc, image, load_addr, k, moves):
    """Fails `tc` unless the image placed at load_addr with this K takes the
    branch of the move test that the row names (moves or stays)."""
    tc.assertEqual(run_address_after_move(image, load_addr, k) != load_addr, moves,
                   "the row takes the move branch it names")


def move_destination(k, size):
    """Where a move takes the image: K + size + MOVE_DISTANCE rounded down
    to MOVE_ALIGN."""
    return (k + size + MOVE_DISTANCE) & ~(MOVE_ALIGN - 1)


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
