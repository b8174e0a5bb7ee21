"""Raw starts at places the other boots do not use: at the link address 0
itself (realview-pb-a8, RAM at 0), where the address slots already hold
their run-time values; with the start-up code across a 1 MiB boundary
below the cacheable window, when the caches go on; and just below 4 GiB,
where the road's sums would pass 4 GiB."""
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
from test_raw_boot import HIGH_RAM_DTS, K_HIGH, TREE_ADDR  # noqa: E402

SCTLR_M, SCTLR_C = 0x1, 0x4


RAM_FROM_128M_DTS = """/dts-v1/;
/ { #address-cells = <1>; #size-cells = <1>;
    chosen { };
    memory@8000000 { device_type = "memory"; reg = <0x08000000 0x08000000>; };
};
"""


class RunAtLinkAddressZero(unittest.TestCase):
    def test_image_at_zero(self):
        # The tree puts K at 0x08008000, far above the image: it stays at 0.
        size = 64 * 1024
        k, tree_addr, shim_addr = 0x08008000, 0x05000000, 0x04000000
        image = images.make_image(images.make_probe(size))
        syms = image_info.image_symbols(image)
        tree = data_files.make_dtb(RAM_FROM_128M_DTS, "ram-from-128m")
        shim = data_files.data_file(data_files.start_shim(0x1234, tree_addr, 0), "shim-at-zero")
        args = qemu.base_args(machine="realview-pb-a8", cpu="cortex-a8") + [
            "-device", "loader,file=%s,addr=0x%x,force-raw=on" % (tree, tree_addr),
            "-device", "loader,file=%s,addr=0x0,force-raw=on" % image,
            "-device", "loader,file=%s,addr=0x%x,force-raw=on,cpu-num=0" % (shim, shim_addr)]
        with open(image, "rb") as f:
            data = f.read()
        slots_at = struct.unpack_from("<I", data, 0x70)[0]  # BaseOfData: address_slot_table
        link_values = list(struct.unpack_from("<10I", data, slots_at))
        # When the driver runs, every slot holds its link-time value, which
        # is its run-time address here.
        hit, regs = gdb.break_at(args, syms["decompress_payload"], words=[slots_at + 4 * i for i in range(10)])
        self.assertTrue(hit, regs)
        self.assertEqual(regs["r0"], k)
        self.assertEqual([regs["mem"].get(slots_at + 4 * i) for i in range(10)], link_values)
        hit, regs = gdb.break_at(args, k)
        self.assertTrue(hit, regs)
        self.assertEqual((regs["r0"], regs["r1"], regs["r2"]), (0, 0x1234, tree_addr))
        self.assertEqual(regs["cpsr"] & 0xDF, 0xD3, "SVC, IRQ and FIQ masked")
        self.assertEqual(regs["SCTLR"] & (SCTLR_M | SCTLR_C), 0)
        # The probe has no UART on this board: its exit status says that its
        # bytes are intact, r0 = 0 and the MMU and data cache are off.
        boot = qemu.run(args, timeout=60)
        self.assertFalse(boot.timed_out, boot)
        self.assertEqual(boot.returncode, 0, boot)


def return_from_deferred_enable(image, syms):
    """Link address of the instruction after startup_in_place's call of
    caches_enable (a BLNE)."""
    with open(image, "rb") as f:
        data = f.read()
    at = syms["startup_in_place"]
    while at < syms["startup_pool"]:
        word = struct.unpack_from("<I", data, at)[0]
        offset = word & 0xFFFFFF
        if word >> 24 == 0x1B and at + 8 + 4 * (offset - (1 << 24) if offset & 0x800000 else offset) \
                == syms["caches_enable"]:
            return at + 4
        at += 4
    raise AssertionError("no call of caches_enable in startup_in_place")


class StartUpCodeAcrossASectionBoundary(unittest.TestCase):
    """Below the cacheable window the flat map keeps two 1 MiB sections
    executable; the code that runs once the MMU is on starts where
    caches_enable returns to. Each row puts a 1 MiB boundary just above that
    point, with the cache routines above the boundary. K = 0x42008000 (RAM
    from 0x42000000), the image below the window."""

    def test_boundaries(self):
        size = 64 * 1024
        image = images.make_image(images.make_probe(size))
        L = image_info.image_layout(image)
        syms = L["symbols"]
        tree = data_files.make_dtb(HIGH_RAM_DTS, "high-ram")
        rows = [
            # name, 1 MiB boundary, link address of the return point
            ("caches on at once: startup_restart just below the boundary", 0x40200000, syms["startup_restart"]),
            ("caches deferred: the continuation just below the boundary", 0x41F00000,
             return_from_deferred_enable(image, syms)),
        ]
        for name, boundary, ret in rows:
            with self.subTest(name):
                addr = (boundary - ret - 0x20) & ~31
                self.assertGreaterEqual(addr + syms["build_flat_section_map"], boundary)
                deferred = K_HIGH < addr + L["bss_end"] + image_info.EARLY_CACHE_DISTANCE
                self.assertEqual(deferred, boundary == 0x41F00000, "the row takes the cache branch it names")
                self.assertEqual(road_model.run_address_after_move(image, addr, K_HIGH), addr, "stays in place")
                boot = qemu.boot_loader(image, addr, 0x1234, TREE_ADDR, blobs=[(tree, TREE_ADDR)], timeout=20)
                probe.check_entry(self, boot, probe.MODE_SVC, 0x1234, TREE_ADDR, K_HIGH, size)


class KernelAddressNearTheTop(unittest.TestCase):
    """virt with 3 GiB of RAM and QEMU's own tree (at RAM base), the image
    just above K = 0xF8008000: the cacheable window wraps past 4 GiB and is
    empty, the caches go on early, and the image moves above the kernel.
    The code that runs from the copy must be executable there, also when the
    copy starts just below a 1 MiB boundary and runs on across it."""

    K = 0xF8008000
    ADDR = 0xF8010000

    def across(self, boundary):
        """Kernel size that puts the copy (road_model.move_destination) at
        boundary - 0x100. The copy's startup_restart then lies below the
        boundary, the rest of its code above."""
        return boundary - 0x100 - image_info.MOVE_DISTANCE - self.K

    def test_moves(self):
        rows = [
            # name, kernel size, 1 MiB boundary the copy runs across (or None)
            ("4 MiB kernel", 4 * qemu.MIB, None),
            ("16 MiB kernel", 16 * qemu.MIB, None),
            ("kernel just under 4 MiB, copy across a 1 MiB boundary", self.across(0xF8400000), 0xF8400000),
            ("kernel just under 16 MiB, copy across a 1 MiB boundary", self.across(0xF9000000), 0xF9000000),
        ]
        for name, size, boundary in rows:
            image = images.make_image(images.make_probe(size))
            L = image_info.image_layout(image)
            moved = road_model.run_address_after_move(image, self.ADDR, self.K)
            self.assertNotEqual(moved, self.ADDR, "moves")
            self.assertGreaterEqual(self.ADDR, self.K, "caches on early")
            if boundary:
                self.assertLess(moved + L["restart"], boundary)
                self.assertGreaterEqual(moved + L["symbols"]["decompress_payload"], boundary)
            else:
                self.assertNotEqual((moved + L["restart"]) >> 20, self.ADDR >> 20,
                                    "the copy lies outside the sections of the code that enabled the caches")
            for mode, virtualization in ((probe.MODE_SVC, False), (probe.MODE_HYP, True)):
                with self.subTest(name, mode="hyp" if virtualization else "svc"):
                    boot = qemu.boot_loader(image, self.ADDR, 0x1234, qemu.RAM_BASE, mem=3072,
                                            virtualization=virtualization, timeout=30)
                    probe.check_entry(self, boot, mode, 0x1234, qemu.RAM_BASE, self.K, size)


FOUR_GIB = 1 << 32
NO_ROOM_TEXT = "No room to move the image below 4 GiB"


class BelowFourGiB(unittest.TestCase):
    """virt with 3 GiB of RAM (up to 4 GiB) and a tree that lists RAM only
    from 0xFFE00000: K = 0xFFE08000. Every sum of the road that passes 4 GiB
    lies above every address: the end of the heap + 16 KiB (the image moves),
    the early-cache threshold (caches wait for the continuation), the copy's
    end (no room: the road halts), the section after the last one (not
    mapped)."""

    K = 0xFFE08000
    TREE = 0x4F000000
    SHIM = 0x4E000000

    def placed(self, gap, align=4, fill=True):
        """(image, address, size): the image placed with its heap ending
        `gap` bytes below 4 GiB (less, by up to `align` - 1) and a probe
        kernel that ends above its startup_in_place, so that it must move:
        with `fill`, as far above as its copy still fits below 4 GiB (the
        kernel then covers the code that runs on after the decoder), else
        just above."""
        size = 0x1C0000
        for _ in range(8):
            kernel = images.make_probe(size)
            image = images.make_image(kernel, stream=images.compress(kernel, preset="0"))
            lay = road_model.Layout(image)
            addr = (FOUR_GIB - gap - lay.heap_end) & ~(align - 1)
            smallest, largest = road_model.move_window(lay, addr, self.K)
            if (largest - 0x100 < size <= largest) if fill else (smallest <= size < smallest + 0x100):
                return image, addr, size
            size = largest - 0x80 if fill else smallest + 0x40
        raise AssertionError("no probe size fits the row")

    def args(self, image, addr, virtualization=False):
        tree = data_files.memory_tree((0xFFE00000, 0x200000))
        return qemu.base_args(mem=3072, virtualization=virtualization) + qemu.loader_args(
            image, addr, 0x1234, self.TREE, [(tree, self.TREE)], self.SHIM)

    def test_heap_ending_just_below_four_gib_moves(self):
        for gap in (0x1018, 0x3FF8):
            for mode, virtualization, align in ((probe.MODE_SVC, False, 4), (probe.MODE_HYP, True, 32)):
                image, addr, size = self.placed(gap, align)
                lay = road_model.Layout(image)
                name = "heap ends 0x%x below 4 GiB, %s" % (FOUR_GIB - addr - lay.heap_end,
                                                          "hyp" if virtualization else "svc")
                with self.subTest(name):
                    self.assertGreater(addr + lay.heap_end + image_info.STAY_MARGIN, FOUR_GIB)
                    self.assertEqual(road_model.Road(lay, addr, self.K).action, "moves")
                    boot = qemu.run(self.args(image, addr, virtualization), timeout=30)
                    probe.check_entry(self, boot, mode, 0x1234, self.TREE, self.K, size, dt=1)

    def test_early_cache_threshold_past_four_gib(self):
        # A large image (random filler does not compress) that starts below K
        # and whose bss ends within 1 MiB + 16 KiB of 4 GiB: the table just
        # below K lies in the image's first 16 KiB, over the code that runs,
        # until the image has moved.
        size = 0xE6000
        kernel = images.make_probe(size, incompressible=True)
        image = images.make_image(kernel, stream=images.compress(kernel, preset="0"))
        lay = road_model.Layout(image)
        addr = (FOUR_GIB - image_info.EARLY_CACHE_DISTANCE - lay.bss_end + 3) & ~3
        self.assertGreaterEqual(addr + lay.bss_end + image_info.EARLY_CACHE_DISTANCE, FOUR_GIB)
        self.assertLess(addr + lay.restart, self.K, "runs below K")
        self.assertLess(road_model.Road(lay, addr, self.K).table, addr + lay.restart, "table over the code")
        self.assertEqual(road_model.Road(lay, addr, self.K).action, "moves")
        boot = qemu.run(self.args(image, addr), timeout=30)
        probe.check_entry(self, boot, probe.MODE_SVC, 0x1234, self.TREE, self.K, size, dt=1)

    def test_no_room_for_the_copy_halts(self):
        rows = [
            # name, gap below 4 GiB, kernel size or None (just above startup_in_place)
            ("heap ends 0x804 below 4 GiB (the image at 4 mod 8): the copy would pass 4 GiB", 0x804, None),
            ("kernel ends at 4 GiB, the image's heap just below K", FOUR_GIB - (self.K - 0x1000),
             FOUR_GIB - self.K),
        ]
        for name, gap, size in rows:
            with self.subTest(name):
                if size is None:
                    image, addr, size = self.placed(gap, fill=False)
                else:
                    kernel = images.make_probe(size)
                    image = images.make_image(kernel, stream=images.compress(kernel, preset="0"))
                    addr = FOUR_GIB - gap - road_model.Layout(image).heap_end
                self.assertEqual(road_model.Road(road_model.Layout(image), addr, self.K).action, "no room")
                args = self.args(image, addr)
                halt = addr + image_info.halt_loop_offset(image)
                hit, regs = gdb.break_at(args, halt, r0_text=True)
                self.assertTrue(hit, "never reached the halt loop")
                self.assertEqual(regs["r0_text"], NO_ROOM_TEXT)
                self.assertNotIn("PROBE", regs["qemu_output"], "the kernel was entered")
                # The halt is compiled code too: entered with sp a multiple of 8.
                entry = addr + image_info.compiled_code_entries(image)["report_no_room_to_move"]
                reached, passes = gdb.stack_at_entries(args, [entry], halt)
                self.assertTrue(reached)
                self.assertEqual([sp % 8 for _, sp in passes], [0])

    def test_last_section_of_the_map(self):
        # The image runs in the last MiB, above K = 0xF8008000 (the guess,
        # which QEMU's RAM holds), and stays: the map makes the code's two
        # sections cacheable, the last one and no "next" one at section 0.
        image = images.make_image(images.make_probe(64 * 1024))
        addr, k = 0xFFF40000, 0xF8008000
        table = (k - image_info.FLAT_SECTION_TABLE_SIZE) & ~0x3FFF
        self.assertEqual(road_model.Road(road_model.Layout(image), addr, k).action, "stays")
        args = qemu.base_args(mem=3072) + qemu.loader_args(image, addr, 0x1234, 0, (), self.SHIM)
        hit, regs = gdb.break_at(args, addr + image_info.image_symbols(image)["decompress_payload"],
                                 words=[table, table + 4 * 4095])
        self.assertTrue(hit)
        self.assertEqual(regs["SCTLR"] & SCTLR_M, SCTLR_M, "MMU on")
        self.assertEqual(regs["mem"][table + 4 * 4095], 0xFFF00C0E, "last section cacheable")
        self.assertEqual(regs["mem"][table], 0x00000C12, "section 0 uncached")
        probe.check_entry(self, qemu.run(args), probe.MODE_SVC, 0x1234, 0, k, 64 * 1024, dt=0)


if __name__ == "__main__":
    unittest.main()
