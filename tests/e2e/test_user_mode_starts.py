"""A start in user mode: the start shim (user_start_shim.S) drops to user
mode and serves the semihosting request 0x17 itself (QEMU's semihosting is
not offered to user mode), the image asks for supervisor mode once, and the
kernel is entered in SVC with IRQ and FIQ masked."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import data_files  # noqa: E402
import images  # noqa: E402
import probe  # noqa: E402
import qemu  # noqa: E402
import road_model  # noqa: E402

SHIM_ADDR = 0x4E000000
TREE_ADDR = 0x4F000000


class UserModeStart(unittest.TestCase):
    def test_user_mode_start(self):
        # QEMU keeps its own tree in the first MiB: the tree handed over lists
        # RAM from 0x40200000, so K = 0x40208000.
        tree = data_files.memory_tree((0x40200000, 0x0FE00000))
        k = 0x40208000
        rows = [
            ("placed far above K: stays in place", 0x44000000, 64 * 1024, False),
            ("placed just above K: moves", 0x40210000, 64 * 1024, True),
            ("16 MiB probe: moves", 0x40300000, 16 * qemu.MIB, True),
        ]
        for name, addr, size, moves in rows:
            with self.subTest(name):
                image = images.make_image(images.make_probe(size))
                road_model.check_move_branch(self, image, addr, k, moves)
                shim = data_files.user_shim(0x5678, TREE_ADDR, addr)
                args = qemu.base_args(mem=256) + [
                    "-device", "loader,file=%s,addr=0x%x,force-raw=on" % (tree, TREE_ADDR),
                    "-device", "loader,file=%s,addr=0x%x,force-raw=on" % (image, addr),
                    "-device", "loader,file=%s,addr=0x%x,force-raw=on,cpu-num=0" % (shim, SHIM_ADDR)]
                boot = qemu.run(args, timeout=60)
                self.assertEqual(boot.stdout.count("[svc 0x17]"), 1, boot)
                self.assertNotIn("[svc other]", boot.stdout)
                probe.check_entry(self, boot, probe.MODE_SVC, 0x5678, TREE_ADDR, k, size)


if __name__ == "__main__":
    unittest.main()
