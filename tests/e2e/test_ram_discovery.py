"""RAM-base discovery end to end: K = the start of RAM that the device tree
gives + 0x8000, with QEMU's own trees for several -m sizes, -dtb trees that
restrict the search, and trees or other blocks handed over by a start shim."""
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import data_files  # noqa: E402
import images  # noqa: E402
import probe  # noqa: E402
import qemu  # noqa: E402

SHIM = 0x4E000000


class RamBaseFromTree(unittest.TestCase):
    def setUp(self):
        self.image = images.make_image(images.make_probe(64 * 1024))

    def test_qemu_kernel(self):
        rows = [
            # name, -m, -dtb or None, tree address QEMU uses, K
            ("-m 128: QEMU's tree confirms the guess", 128, None, 0x44000000, qemu.K_VIRT),
            ("-m 256", 256, None, 0x48000000, qemu.K_VIRT),
            ("-m 1024", 1024, None, 0x48000000, qemu.K_VIRT),
            ("-m 256, -dtb with a usable range from 0x42000000", 256,
             data_files.memory_tree(chosen="orvex,usable-memory-range = <0x0 0x42000000 0x0 0x4000000>;"),
             0x48000000, 0x42008000),
            ("-m 1024, -dtb with a usable range from 0x50100000", 1024,
             data_files.memory_tree(chosen="orvex,usable-memory-range = <0x0 0x50100000 0x0 0x10000000>;"),
             0x48000000, 0x50208000),
        ]
        for name, mem, dtb, tree_addr, k in rows:
            with self.subTest(name):
                boot = qemu.boot_kernel(self.image, dtb=dtb, mem=mem)
                probe.check_entry(self, boot, probe.MODE_SVC, 0xFFFFFFFF, tree_addr, k, 64 * 1024)

    def test_placed_image(self):
        not_a_tree = data_files.data_file(struct.pack("<10I", 5, 0x54410001, 0, 0x1000, 0, 4, 0x54410002,
                                                0x10000000, 0x40000000, 0), name="atags")
        rows = [
            # name, -m, image address, r2 block (file or None for r2 = 0), block address, K
            ("two memory nodes, higher first, lowest rounded up to 2 MiB", 256, 0x40400000,
             data_files.memory_tree((0x46000000, 0x1000000), (0x44100000, 0x1000000)), 0x4F000000, 0x44208000),
            # The tree format keeps values on 4-byte boundaries: the same
            # trees at an address that is 4 mod 8 give the same K.
            ("two memory nodes, the image above both, the tree at 4 mod 8", 256, 0x48400000,
             data_files.memory_tree((0x46000000, 0x1000000), (0x44100000, 0x1000000)), 0x4F000004, 0x44208000),
            # Its stack top is then 4 mod 8 as well; libfdt still gets an
            # 8-byte aligned copy of the header.
            ("the same with the image at 4 mod 8 too", 256, 0x48400004,
             data_files.memory_tree((0x46000000, 0x1000000), (0x44100000, 0x1000000)), 0x4F000004, 0x44208000),
            ("-m 1024, usable range from 0x50100000, the tree at 4 mod 8", 1024, 0x68400000,
             data_files.memory_tree((0x40000000, 0x40000000),
                                    chosen="orvex,usable-memory-range = <0x0 0x50100000 0x0 0x10000000>;"),
             0x7F000004, 0x50208000),
            ("-m 1024: memory holds the guess 0x68000000", 1024, 0x68400000,
             data_files.memory_tree((0x40000000, 0x40000000)), 0x7F000000, 0x68008000),
            ("-m 1024: memory below the guess gives its start", 1024, 0x68400000,
             data_files.memory_tree((0x40000000, 0x20000000)), 0x7F000000, qemu.K_VIRT),
            ("-m 1024: QEMU's own tree confirms the guess", 1024, 0x68400000, qemu.virt_dtb(1024), 0x7F000000,
             0x68008000),
            ("r2 = 0 keeps the guess", 256, 0x48400000, None, 0, 0x48008000),
            ("r2 at a tag list keeps the guess", 256, 0x48400000, not_a_tree, 0x4F000000, 0x48008000),
        ]
        for name, mem, addr, block, block_addr, k in rows:
            with self.subTest(name):
                blobs = [(block, block_addr)] if block else []
                boot = qemu.boot_loader(self.image, addr, 0x99, block_addr, blobs=blobs, shim_addr=SHIM, mem=mem)
                # The probe reads the tree at r2 as the image does (dt=1).
                dt = 0 if block in (None, not_a_tree) else 1
                probe.check_entry(self, boot, probe.MODE_SVC, 0x99, block_addr, k, 64 * 1024, dt=dt)


if __name__ == "__main__":
    unittest.main()
