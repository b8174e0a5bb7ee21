"""Caches while decompressing: stopped by the gdb stub inside the LZMA
decoder during the 16 MiB payload's decompression, SCTLR shows the MMU and
the data and instruction caches on, TTBR0 the flat table in the 16 KiB below
K and DACR domain 0 as client; the probe kernel is then entered with them
off."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import data_files  # noqa: E402
import gdb  # noqa: E402
import image_info  # noqa: E402
import images  # noqa: E402
import probe  # noqa: E402
import qemu  # noqa: E402
import road_model  # noqa: E402

SCTLR_M, SCTLR_C, SCTLR_I = 0x1, 0x4, 0x1000


class CachesDuringDecompression(unittest.TestCase):
    def test_sctlr_inside_the_decoder(self):
        image = images.make_image(images.make_probe(16 * qemu.MIB))
        decoder = image_info.symbol_containing(image, "decode_lzma_symbols")
        tree = data_files.memory_tree((0x40200000, 0x0FE00000))
        rows = [
            # name, load address (None: -kernel), K, QEMU arguments
            ("QEMU -kernel: image moved above the kernel", 0x40010000, qemu.K_VIRT,
             qemu.base_args() + ["-kernel", image]),
            ("placed far above K: decompresses in place", 0x44000000, 0x40208000,
             qemu.base_args() + qemu.loader_args(image, 0x44000000, 0, 0x4F000000, [(tree, 0x4F000000)],
                                                 0x4E000000)),
        ]
        for name, load, k, args in rows:
            with self.subTest(name):
                run_at = decoder + road_model.run_address_after_move(image, load, k)
                hit, regs = gdb.registers_at(args, run_at)
                self.assertTrue(hit, regs)
                self.assertIn("SCTLR", regs)
                sctlr = regs["SCTLR"]
                self.assertEqual(sctlr & (SCTLR_M | SCTLR_C | SCTLR_I), SCTLR_M | SCTLR_C | SCTLR_I, hex(sctlr))
                table = k - image_info.FLAT_SECTION_TABLE_SIZE
                self.assertEqual(regs["TTBR0"] & ~0x3FFF, table & ~0x3FFF, hex(regs["TTBR0"]))
                self.assertEqual(regs["DACR"], 0xFFFFFFFD)
        # And the same boots reach the probe with the MMU and caches off.
        boot = qemu.boot_kernel(image)
        probe.check_entry(self, boot, probe.MODE_SVC, 0xFFFFFFFF, 0x48000000, qemu.K_VIRT, 16 * qemu.MIB)
        boot = qemu.boot_loader(image, 0x44000000, 0, 0x4F000000, blobs=[(tree, 0x4F000000)], shim_addr=0x4E000000)
        probe.check_entry(self, boot, probe.MODE_SVC, 0, 0x4F000000, 0x40208000, 16 * qemu.MIB)


if __name__ == "__main__":
    unittest.main()
