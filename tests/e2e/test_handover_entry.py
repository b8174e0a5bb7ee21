"""The hand-over entry entered straight from a start shim (r0 = K, r1 = the
tree, r2 = its size) with the MMU of the current mode off, the two roads
that the UEFI firmwares here never take: in SVC the road turns caches on
itself at the continuation; in HYP it installs the HYP stub, runs in SVC and
enters the kernel in HYP mode. Either way the kernel gets r1 = 0xFFFFFFFF
and the tree that was handed over."""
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

IMAGE_ADDR = 0x44000000
TREE_ADDR = 0x4F000000
K = 0x40208000  # the hand-over road makes no RAM-base search: K is what r0 says
SCTLR_M, SCTLR_C = 0x1, 0x4


class HandoverEntryWithMmuOff(unittest.TestCase):
    def test_modes(self):
        size = 64 * 1024
        image = images.make_image(images.make_probe(size))
        syms = image_info.image_symbols(image)
        tree = data_files.memory_tree((0x40000000, 0x10000000))
        rows = [
            # name, HYP mode at entry, mode the kernel runs in
            ("SVC with the MMU off: caches turned on at the continuation", False, probe.MODE_SVC),
            ("HYP with the HYP MMU off: stub installed, kernel entered in HYP", True, probe.MODE_HYP),
        ]
        for name, hyp, mode in rows:
            with self.subTest(name):
                args = qemu.handover_args(image, IMAGE_ADDR, K, tree, TREE_ADDR, virtualization=hyp)
                # Decompression runs in SVC with the flat map below K and the
                # caches on, the flag bit of K cleared.
                hit, regs = gdb.registers_at(args, IMAGE_ADDR + syms["decompress_payload"])
                self.assertTrue(hit, regs)
                self.assertEqual(regs["cpsr"] & 0x1F, probe.MODE_SVC)
                self.assertEqual(regs["r4"], K)
                self.assertEqual(regs["r7"], 0xFFFFFFFF)
                self.assertEqual(regs["SCTLR"] & (SCTLR_M | SCTLR_C), SCTLR_M | SCTLR_C, hex(regs["SCTLR"]))
                self.assertEqual(regs["TTBR0"] & ~0x3FFF, K - image_info.FLAT_SECTION_TABLE_SIZE, hex(regs["TTBR0"]))
                boot = qemu.run(args, timeout=60)
                probe.check_entry(self, boot, mode, 0xFFFFFFFF, TREE_ADDR, K, size)
                self.assertEqual(boot.report["dt"], 1)


if __name__ == "__main__":
    unittest.main()
