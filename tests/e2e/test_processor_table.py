"""The processor table as linked into the boot image: 19 rows of (value,
mask, three one-instruction slots) right after the dispatcher, each slot a
return or a branch to the routine its row names. Read from the image file
(link address = file offset) and its symbols."""
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import image_info  # noqa: E402
import images  # noqa: E402

RET = None
V4E, V4D, V4C = "v4_mmu_caches_enable", "v4_mmu_caches_disable", "v4_mmu_caches_clean"
V5C = "v5tej_caches_clean"
ROWS = [
    (0x41000000, 0xFF00F000, RET, RET, RET),
    (0x41007000, 0xFFF8FE00, RET, RET, RET),
    (0x41807200, 0xFFFFFF00, V4E, V4D, RET),
    (0x41007400, 0xFF00FF00, "unified_mpu_caches_enable", "unified_mpu_caches_disable", "unified_mpu_caches_clean"),
    (0x41009400, 0xFF00FF00, "split_mpu_caches_enable", "split_mpu_caches_disable", "split_mpu_caches_clean"),
    (0x41069260, 0xFF0FFFF0, V4E, V4D, V5C),
    (0x00007000, 0x0000F000, RET, RET, RET),
    (0x4401A100, 0xFFFFFFE0, V4E, V4D, V4C),
    (0x6901B110, 0xFFFFFFF0, V4E, V4D, V4C),
    (0x56056900, 0xFFFFFF00, V4E, V4D, V4C),
    (0x56158000, 0xFFFFF000, V4E, V4D, V5C),
    (0x56050000, 0xFF0F0000, V4E, V4D, V5C),
    (0x66015261, 0xFF01FFF1, "fa526_caches_enable", V4D, "fa526_caches_clean"),
    (0x00020000, 0x000F0000, V4E, V4D, V4C),
    (0x00050000, 0x000F0000, V4E, V4D, V4C),
    (0x00060000, 0x000F0000, V4E, V4D, V5C),
    (0x0007B000, 0x000FF000, "v6_caches_enable", V4D, "v6_caches_clean"),
    (0x000F0000, 0x000F0000, "v7_caches_enable", "v7_caches_disable", "v7_caches_clean"),
    (0x00000000, 0x00000000, RET, RET, RET),
]
MOV_PC_LR = 0xE1A0F00E


def branch_target(word, at):
    """Target of an unconditional ARM B at `at`, or None."""
    if word & 0xFF000000 != 0xEA000000:
        return None
    offset = word & 0xFFFFFF
    if offset & 0x800000:
        offset -= 1 << 24
    return at + 8 + 4 * offset


class LinkedProcessorTable(unittest.TestCase):
    def test_rows_in_the_image(self):
        image = images.make_image(images.make_probe(64 * 1024))
        syms = image_info.image_symbols(image)
        with open(image, "rb") as f:
            data = f.read()
        table = syms["cpu_cache_ops_table"]
        self.assertGreater(table, syms["cpu_cache_dispatch"])
        self.assertLess(table - syms["cpu_cache_dispatch"], 0x40, "the table follows the dispatcher")
        for i, (value, mask, *slots) in enumerate(ROWS):
            with self.subTest(row=i):
                at = table + 20 * i
                got_value, got_mask = struct.unpack_from("<2I", data, at)
                self.assertEqual((got_value, got_mask), (value, mask))
                for j, routine in enumerate(slots):
                    slot = at + 8 + 4 * j
                    word = struct.unpack_from("<I", data, slot)[0]
                    if routine is None:
                        self.assertEqual(word, MOV_PC_LR, "slot %d returns" % j)
                    else:
                        self.assertEqual(branch_target(word, slot), syms[routine], "slot %d -> %s" % (j, routine))


if __name__ == "__main__":
    unittest.main()
