"""Raw starts of the boot image under QEMU: -kernel, U-Boot bootz and
placements of our own that take each branch of the move test."""
import os
import struct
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

# What the image shows when it halts on a damaged payload.
HALT_TEXTS = {
    "magic": "Input is not in the XZ format (wrong magic bytes)",
    "unsupported": "Input was encoded with settings that are not supported by this XZ decoder",
    "corrupt": "XZ-compressed data is corrupt",
    "memory": "XZ decompressor ran out of memory",
    "bug": "Bug in the XZ decompressor",
}


class QemuKernelBoot(unittest.TestCase):
    def test_probe_sizes(self):
        rows = [
            ("64 KiB probe", 64 * 1024),
            ("odd-sized probe: size word and kernel end not word-aligned", 3 * 64 * 1024 + 3),
            ("16 MiB probe: image moves above the kernel", 16 * qemu.MIB),
        ]
        for name, size in rows:
            with self.subTest(name):
                image = images.make_image(images.make_probe(size))
                boot = qemu.boot_kernel(image)
                probe.check_entry(self, boot, probe.MODE_SVC, 0xFFFFFFFF, 0x48000000, qemu.K_VIRT, size, dt=1)


class UBootBoot(unittest.TestCase):
    def test_bootz_addresses(self):
        rows = [
            ("4 KiB-aligned address", 0x40400000, 64 * 1024),
            ("address not 4 KiB aligned", 0x40401008, 64 * 1024),
            ("16 MiB probe, aligned address", 0x40400000, 16 * qemu.MIB),
            ("16 MiB probe, address not 4 KiB aligned", 0x40401008, 16 * qemu.MIB),
        ]
        for name, addr, size in rows:
            with self.subTest(name):
                image = images.make_image(images.make_probe(size))
                boot = qemu.boot_uboot(image, addr)
                self.assertIn("Starting kernel", boot.stdout, boot)
                probe.check_entry(self, boot, probe.MODE_SVC, 0, None, qemu.K_VIRT, size, dt=1)


# Trees whose only memory starts at 0x42000000 (K = 0x42008000) or ends
# below the second 128 MiB block. Without -kernel, QEMU keeps its own tree in
# the first MiB of RAM, so placements of our own stay above it.
HIGH_RAM_DTS = """/dts-v1/;
/ { #address-cells = <1>; #size-cells = <1>;
    chosen { };
    memory@42000000 { device_type = "memory"; reg = <0x42000000 0x0c000000>; };
};
"""
LOW_RAM_DTS = """/dts-v1/;
/ { #address-cells = <1>; #size-cells = <1>;
    chosen { };
    memory@40000000 { device_type = "memory"; reg = <0x40000000 0x08000000>; };
};
"""
K_HIGH = 0x42008000
TREE_ADDR = 0x4C000000


class MoveTestPlacements(unittest.TestCase):
    """Each branch of the move test, shown with a breakpoint on the road and
    by the probe's report."""

    @classmethod
    def setUpClass(cls):
        cls.probe_size = 64 * 1024
        cls.image = images.make_image(images.make_probe(cls.probe_size))
        cls.layout = image_info.image_layout(cls.image)
        cls.tree = data_files.make_dtb(HIGH_RAM_DTS, "high-ram")

    def boot_args(self, addr):
        return qemu.base_args() + qemu.loader_args(self.image, addr, 0x1234, TREE_ADDR, [(self.tree, TREE_ADDR)])

    def test_branches(self):
        L = self.layout
        below_deferred = (K_HIGH - (L["heap_end"] + image_info.STAY_MARGIN)) & ~0xFFF
        far_below = 0x40200000
        dest = road_model.move_destination(K_HIGH, L["size"])
        rows = [
            # name, image address, breakpoint, MMU on there, caches_deferred there
            ("far below K: stays, caches on at once", far_below, far_below + L["restart"], 1, 0),
            ("just below K: stays, caches deferred to the continuation", below_deferred,
             below_deferred + L["restart"], 0, 1),
            ("at K: caches on early, moves to K + size + MOVE_DISTANCE rounded down", K_HIGH,
             dest + (L["restart"] & 31), 1, 0),
            ("above the kernel's end: stays, caches on early", 0x43000000, 0x43000000 + L["in_place"], 1, 0),
        ]
        self.assertGreaterEqual(K_HIGH - far_below, L["bss_end"] + image_info.EARLY_CACHE_DISTANCE)
        self.assertLess(K_HIGH - below_deferred, L["bss_end"] + image_info.EARLY_CACHE_DISTANCE)
        got, guard = image_info.got_entry_offset(self.image)
        for name, addr, stop, mmu, flag in rows:
            with self.subTest(name):
                boot = qemu.run(self.boot_args(addr))
                probe.check_entry(self, boot, probe.MODE_SVC, 0x1234, TREE_ADDR, K_HIGH, self.probe_size, dt=1)
                hit, regs = gdb.break_at(self.boot_args(addr), stop)
                self.assertTrue(hit, "road never reached 0x%x" % stop)
                self.assertEqual(regs["r4"] & ~1, K_HIGH)
                self.assertEqual(regs["r4"] & 1, flag, "caches_deferred")
                self.assertEqual(regs["SCTLR"] & 1, mmu, "MMU state at the breakpoint")
                # At the kernel's entry libfdt's GOT entry in the running copy
                # holds the guard's run-time address.
                run_base = stop - (L["in_place"] if stop - addr == L["in_place"] else L["restart"])
                hit, regs = gdb.break_at(self.boot_args(addr), K_HIGH, words=[run_base + got],
                                          skip=1 if addr == K_HIGH else 0)
                self.assertTrue(hit)
                self.assertEqual(regs["mem"].get(run_base + got), run_base + guard)


class BssClear(unittest.TestCase):
    """bss is cleared before compiled code uses it: memory above the image
    that holds garbage (as after a warm reset) does not matter."""

    def test_garbage_above_the_image(self):
        image = images.make_image(images.make_probe(64 * 1024))
        L = image_info.image_layout(image)
        addr = 0x43000000
        tree = data_files.make_dtb(HIGH_RAM_DTS, "high-ram")
        garbage = data_files.data_file(bytes([0xFF, 0x13, 0x37, 0xEE]) * ((L["stack_top"] - L["file_size"]) // 4),
                                 "garbage")
        args = qemu.base_args() + qemu.loader_args(image, addr, 0x1234, TREE_ADDR,
                                                   [(tree, TREE_ADDR), (garbage, addr + L["file_size"])])
        bss = [addr + off for off in range(L["file_size"], L["bss_end"], 4)]
        hit, regs = gdb.break_at(args, addr + L["symbols"]["decompress_payload"], words=bss)
        self.assertTrue(hit)
        self.assertEqual(sorted(regs["mem"]), bss)
        self.assertEqual(set(regs["mem"].values()), {0})
        probe.check_entry(self, qemu.run(args), probe.MODE_SVC, 0x1234, TREE_ADDR, K_HIGH, 64 * 1024, dt=1)


class BootParameterPointer(unittest.TestCase):
    """r2 decides K only when it points at a device tree."""

    def test_r2(self):
        kernel = images.make_probe(64 * 1024)
        image = images.make_image(kernel)
        addr = 0x48100000  # second 128 MiB block: the guess is 0x48000000
        junk = data_files.data_file(bytes((i * 37 + 11) & 0xFF for i in range(4096)), "not-a-tree")
        low = data_files.make_dtb(LOW_RAM_DTS, "low-ram")
        rows = [
            ("r2 = 0: the guess stands", 0, [], 0x48008000, 0),
            ("r2 -> a block that is not a device tree: the guess stands", 0x44000000, [(junk, 0x44000000)],
             0x48008000, 0),
            ("r2 -> a tree without the guess: RAM starts at 0x40000000", 0x44000000, [(low, 0x44000000)],
             qemu.K_VIRT, 1),
        ]
        for name, r2, blobs, k, dt in rows:
            with self.subTest(name):
                boot = qemu.boot_loader(image, addr, 0x1234, r2, blobs, mem=512)
                probe.check_entry(self, boot, probe.MODE_SVC, 0x1234, r2, k, 64 * 1024, dt=dt)


class BadPayloads(unittest.TestCase):
    """Damaged payloads halt with the matching text before the kernel runs,
    and nothing above K + size is written."""

    def test_halts(self):
        kernel_file = images.make_probe(64 * 1024)
        with open(kernel_file, "rb") as f:
            kernel = f.read()
        good = images.compress(kernel_file)
        with open(good, "rb") as f:
            stream = f.read()
        crc64 = images.compress(kernel_file, check="crc64")
        flipped = bytearray(stream)
        flipped[len(stream) // 2] ^= 0x55
        shorter = data_files.data_file(kernel[:-4096], "kernel-short")
        longer = data_files.data_file(kernel + bytes(4096), "kernel-long")
        rows = [
            # name, kernel file (its size is the size word), stream, text
            ("wrong magic", kernel_file, b"\xfe" + stream[1:], HALT_TEXTS["magic"]),
            ("stream cut short", kernel_file, stream[: len(stream) // 2], HALT_TEXTS["corrupt"]),
            ("unsupported check (CRC64)", kernel_file, None, HALT_TEXTS["unsupported"]),
            ("flipped bits", kernel_file, bytes(flipped), HALT_TEXTS["corrupt"]),
            ("size word smaller than the stream's output", shorter, stream, HALT_TEXTS["corrupt"]),
            ("size word larger than the stream's output", longer, stream, HALT_TEXTS["corrupt"]),
        ]
        addr = 0x43000000
        tree = data_files.make_dtb(HIGH_RAM_DTS, "high-ram")
        canary = bytes((0xA5 ^ i) & 0xFF for i in range(512))
        for name, kfile, data, text in rows:
            with self.subTest(name):
                sfile = crc64 if data is None else data_files.data_file(data, "stream")
                image = images.make_image(kfile, stream=sfile, name="bad")
                size = os.path.getsize(kfile)
                end = K_HIGH + size
                cfile = data_files.data_file(canary, "canary")
                args = qemu.base_args() + qemu.loader_args(
                    image, addr, 0x1234, TREE_ADDR, [(tree, TREE_ADDR), (cfile, end)])
                words = [end + i for i in range(0, len(canary), 4)]
                hit, regs = gdb.break_at(args, addr + image_info.halt_loop_offset(image), words=words, r0_text=True)
                self.assertTrue(hit, "never reached the halt loop")
                self.assertEqual(regs["r0_text"], text)
                seen = b"".join(struct.pack("<I", regs["mem"][w]) for w in words)
                self.assertEqual(seen, canary, "bytes above K + size changed")
                self.assertNotIn("PROBE", regs["qemu_output"], "the kernel was entered")
                # And it stays there: a second look a while later finds it in the loop.
                state = gdb.inspect_halted(args, settle=3.0)
                self.assertEqual(state["regs"].get("pc"), addr + image_info.halt_loop_offset(image))


if __name__ == "__main__":
    unittest.main()
