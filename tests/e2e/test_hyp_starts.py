"""Starts in HYP mode (QEMU virt with virtualization=on): the HYP stub takes
the road to SVC and back, and the kernel is entered in HYP mode with the HYP
MMU and data cache off, r0 = 0 and r1, r2 as the boot loader passed them."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import data_files  # noqa: E402
import images  # noqa: E402
import probe  # noqa: E402
import qemu  # noqa: E402
import road_model  # noqa: E402


class HypStarts(unittest.TestCase):
    def test_qemu_kernel_in_hyp_mode(self):
        rows = [
            ("64 KiB probe, loaded just above K: moves", 64 * 1024),
            ("16 MiB probe: moves above the kernel", 16 * qemu.MIB),
        ]
        for name, size in rows:
            with self.subTest(name):
                image = images.make_image(images.make_probe(size))
                self.assertNotEqual(road_model.run_address_after_move(image, 0x40010000, qemu.K_VIRT), 0x40010000)
                boot = qemu.boot_kernel(image, virtualization=True)
                probe.check_entry(self, boot, probe.MODE_HYP, 0xFFFFFFFF, 0x48000000, qemu.K_VIRT, size)

    def test_placed_image_in_hyp_mode(self):
        # Placed by -device loader; the CPU starts in HYP mode at the shim.
        # QEMU keeps its own tree in the first MiB, so the tree handed over
        # lists RAM from 0x40200000: K = 0x40208000.
        tree = data_files.memory_tree((0x40200000, 0x0FE00000))
        tree_addr = 0x4F000000
        k = 0x40208000
        rows = [
            ("far above K: stays in place", 0x44000000, 64 * 1024, False),
            ("16 MiB probe far above its end: stays in place", 0x44000000, 16 * qemu.MIB, False),
            ("just above K: moves", 0x40210000, 64 * 1024, True),
            ("16 MiB probe 1 MiB above K: moves", 0x40300000, 16 * qemu.MIB, True),
        ]
        for name, addr, size, moves in rows:
            with self.subTest(name):
                image = images.make_image(images.make_probe(size))
                road_model.check_move_branch(self, image, addr, k, moves)
                boot = qemu.boot_loader(image, addr, 0x1234, tree_addr, blobs=[(tree, tree_addr)],
                                        shim_addr=0x4E000000, virtualization=True)
                probe.check_entry(self, boot, probe.MODE_HYP, 0x1234, tree_addr, k, size)

    def test_uboot_bootz_in_hyp_mode(self):
        rows = [
            ("64 KiB probe at 0x40400000: stays", 0x40400000, 64 * 1024, False),
            ("16 MiB probe at 0x40400000: moves", 0x40400000, 16 * qemu.MIB, True),
            ("64 KiB probe at a 32-byte but not 4 KiB aligned address: stays", 0x40401020, 64 * 1024, False),
            ("16 MiB probe at a 32-byte but not 4 KiB aligned address: moves", 0x40401020, 16 * qemu.MIB, True),
        ]
        for name, addr, size, moves in rows:
            with self.subTest(name):
                image = images.make_image(images.make_probe(size))
                road_model.check_move_branch(self, image, addr, qemu.K_VIRT, moves)
                boot = qemu.boot_uboot(image, addr, virtualization=True)
                self.assertIsNotNone(boot.report, boot)
                # U-Boot passes r1 = 0 and its own tree.
                probe.check_entry(self, boot, probe.MODE_HYP, 0, None, qemu.K_VIRT, size)
                self.assertEqual(boot.report["dt"], 1)


if __name__ == "__main__":
    unittest.main()
