"""Compiled code is entered from the start-up assembly with sp a multiple of
8, as the procedure-call standard requires at every public interface,
wherever the image lies: at 4 mod 8 (its stack top is then 4 mod 8 too),
in place and in a moved copy, from the raw entry and from the hand-over
entry, on ARMv7 and on ARMv5 (where doublewords on the stack need the
alignment)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boards  # noqa: E402
import data_files  # noqa: E402
import gdb  # noqa: E402
import image_info  # noqa: E402
import images  # noqa: E402
import probe  # noqa: E402
import qemu  # noqa: E402
import road_model  # noqa: E402

SHIM = 0x4E000000


class StackAtCompiledCodeEntries(unittest.TestCase):
    def test_entries(self):
        virt_tree = data_files.memory_tree((0x46000000, 0x1000000), (0x44100000, 0x1000000))
        low_tree = data_files.memory_tree((0x40200000, 0x0FE00000))
        versatile_tree = data_files.memory_tree((0x04000000, 0x04000000), (0x02100000, 0x01000000))
        rows = [
            # name, board, image address, tree, tree address, shim address, K, moves (None: hand-over entry)
            ("virt, image and tree at 4 mod 8: stays", boards.VIRT, 0x48400004, virt_tree, 0x4F000004,
             SHIM, 0x44208000, False),
            ("virt, image at 4 mod 8 just above K: the copy runs it", boards.VIRT, 0x40210004, low_tree, 0x4F000004,
             SHIM, 0x40208000, True),
            ("virt, image at 0 mod 8: stays", boards.VIRT, 0x48400000, virt_tree, 0x4F000000, SHIM, 0x44208000, False),
            ("versatilepb (ARMv5), image and tree at 4 mod 8: stays", boards.VERSATILEPB, 0x06400004,
             versatile_tree, 0x07000004, 0x05000000, 0x02208000, False),
            ("virt, hand-over entry of an image at 4 mod 8 with the MMU off", boards.VIRT, 0x44000004, low_tree,
             0x4F000000, SHIM, 0x40208000, None),
        ]
        for name, board, addr, tree, tree_addr, shim_addr, k, moves in rows:
            with self.subTest(name):
                size = 64 * 1024
                image = images.make_image(images.make_probe(size, uart=board.probe_uart()))
                entries = image_info.compiled_code_entries(image)
                self.assertIn("discover_ram_base", entries)
                self.assertIn("decompress_payload", entries)
                if moves is None:
                    run_base, r1 = addr, 0xFFFFFFFF  # no RAM-base search, no move test
                    args = qemu.handover_args(image, addr, k, tree, tree_addr, shim_addr)
                else:
                    road_model.check_move_branch(self, image, addr, k, moves)
                    run_base, r1 = road_model.run_address_after_move(image, addr, k), 0x99
                    args = qemu.base_args(**board.machine()) + qemu.loader_args(
                        image, addr, r1, tree_addr, [(tree, tree_addr)], shim_addr)
                where = {addr + off: name for name, off in entries.items()}
                if run_base != addr:
                    where.update({run_base + off: name + " (copy)" for name, off in entries.items()})
                reached, passes = gdb.stack_at_entries(args, where, k)
                for pc, sp in passes:
                    self.assertEqual(sp % 8, 0, "%s entered with sp = 0x%08x" % (where[pc], sp))
                self.assertTrue(reached, "the kernel was not entered at 0x%x: %r" % (k, passes))
                seen = [where[pc] for pc, _ in passes]
                if moves is not None:
                    self.assertIn("discover_ram_base", seen)
                self.assertIn("decompress_payload (copy)" if moves else "decompress_payload", seen)
                boot = qemu.run(args, timeout=30)
                probe.check_entry(self, boot, probe.MODE_SVC, r1, tree_addr, k, size, dt=1)


if __name__ == "__main__":
    unittest.main()
