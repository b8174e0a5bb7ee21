"""A seeded sweep over raw starts: boards (virt in SVC and HYP mode,
vexpress-a15 with RAM up to 4 GiB, versatilepb's ARMv5 core), RAM sizes,
start methods (placements of our own through the start shim, QEMU -kernel,
U-Boot bootz), kernel sizes (odd ones too), image addresses (any 4-byte
aligned one, 32-byte aligned in HYP mode), and boot-parameter blocks: none,
one that is not a tree, QEMU's or U-Boot's tree, trees of our own (several
memory nodes, nested nodes, "orvex,usable-memory", a usable range in
/chosen, one or two cells) at 8-byte aligned and 4-mod-8 addresses.

Each row is drawn at random until its placement is one the README allows
(everything the road writes is RAM below 4 GiB and spares the tree); a small
model (road_model.py) predicts K and whether the image stays or moves, and
the row checks the probe's report and that startup_in_place ran where the
model puts it (QEMU's exec trace, filtered to that address).

  ORVEX_SWEEP_SEED   seed of the rows (default below)
  ORVEX_SWEEP_ROWS   number of rows (default below), spread over the shard
                     classes, which ctest runs side by side
  ORVEX_SWEEP_ONLY   comma-separated row numbers: run just these

A failing row prints the command that runs it again, and the QEMU command
line of its boot. Sweep images carry streams made with xz preset 0 (the
same filters; much faster to make for 24 MiB kernels)."""
import os
import random
import shlex
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boards  # noqa: E402
import data_files  # noqa: E402
import image_info  # noqa: E402
import images  # noqa: E402
import probe  # noqa: E402
import qemu  # noqa: E402
import road_model  # noqa: E402
from road_model import FOUR_GIB, MIB  # noqa: E402

DEFAULT_SEED = 20261230
DEFAULT_ROWS = 360
SHARDS = 6
SEED = int(os.environ.get("ORVEX_SWEEP_SEED", DEFAULT_SEED))
ROWS = int(os.environ.get("ORVEX_SWEEP_ROWS", DEFAULT_ROWS))
ONLY = {int(i) for i in os.environ.get("ORVEX_SWEEP_ONLY", "").split(",") if i.strip()}

KERNEL_BSS = 64 * 1024   # the probe's stack, above its image (images.make_image)
QEMU_TREE_SIZE = MIB     # totalsize of QEMU's trees
SHIM_SIZE = 40
UBOOT_RESERVED = 32 * MIB  # U-Boot relocates itself and its tree to the top of RAM
UBOOT_MAX_MEM = 1024
ROW_TIMEOUT = 20  # seconds; the slowest row (24 MiB on versatilepb) takes about 3


def size_pool(seed):
    """Kernel sizes of a sweep: 64 KiB, and odd sizes up to 24 MiB."""
    rng = random.Random("%d:sizes" % seed)
    return [64 * 1024, rng.randrange(65 * 1024, 512 * 1024) | 1, rng.randrange(MIB, 3 * MIB) | 3,
            rng.randrange(4 * MIB, 8 * MIB) | 2, rng.randrange(12 * MIB, 24 * MIB)]


def sweep_image(size, board):
    kernel = images.make_probe(size, uart=board.probe_uart())
    return images.make_image(kernel, stream=images.compress(kernel, preset="0"), name="sweep")


def ram_tree(base, mem):
    """What the search sees in QEMU's and U-Boot's trees: the machine's RAM."""
    return road_model.Tree([([(base, mem * MIB)], None)])


def sub_range(rng, lo, hi, align):
    """A random [start, start + size) inside [lo, hi), start aligned."""
    start = lo + rng.randrange(0, max(1, (hi - lo) // align)) * align
    return start, rng.randrange(1, max(2, (hi - start) // align + 1)) * align


def draw_tree(rng, lo, hi):
    """A tree of our own over the RAM [lo, hi)."""
    ac, sc = rng.choice((1, 2, 2)), rng.choice((1, 2, 2))
    if rng.random() < 0.2:  # memory only near the top of RAM
        top = hi - rng.choice((2, 4, 16, 64)) * MIB
        return road_model.Tree([([(max(lo, top), hi - max(lo, top))], None)], ac, sc)
    nodes, nested = [], []
    for i in range(rng.choice((1, 1, 2, 3))):
        align = rng.choice((0x1000, MIB, 2 * MIB))
        reg = [sub_range(rng, lo, hi, align) for _ in range(rng.choice((1, 1, 2)))]
        if rng.random() < 0.1:
            reg.insert(rng.randrange(len(reg) + 1), (sub_range(rng, lo, hi, align)[0], 0))  # size 0: ignored
        if ac == 2 and rng.random() < 0.1:
            reg.append((0x100000000 + sub_range(rng, lo, hi, align)[0], 16 * MIB))  # high word set: ignored
        usable = None
        if rng.random() < 0.15:
            base, size = reg[0]
            if size:
                usable = [sub_range(rng, base, base + size, 0x1000)]
        nodes.append((reg, usable))
        if rng.random() < 0.15:
            nested.append(i)
    usable_range = sub_range(rng, lo, hi, rng.choice((0x1000, MIB))) if rng.random() < 0.2 else None
    return road_model.Tree(nodes, ac, sc, usable_range, nested)


STRATEGIES = ("anywhere", "just above K", "heap end near K", "kernel end near the code", "far below K",
              "near the top of RAM", "near a 128 MiB boundary")
BELOW_FOUR_GIB = "heap end within 16 KiB of 4 GiB, moves"


class Row:
    """One raw start: where everything lies, and what the model predicts."""

    def __init__(self, index, rng, pool):
        self.index = index
        b = self.board = rng.choices(boards.ALL, weights=(6, 2.5, 1.5))[0]
        self.hyp = b.hyp and rng.random() < 0.3
        self.mem = rng.choice({"virt": (128, 256, 512, 1024, 2048, 3072, 3072),
                               "vexpress-a15": (256, 512, 1024, 2048, 2048)}.get(b.name, (64, 128, 256)))
        self.ram = (b.ram_base, b.ram_end(self.mem))
        starts = ("shim", "kernel", "uboot") if b is boards.VIRT and self.mem <= UBOOT_MAX_MEM else ("shim", "kernel")
        self.start = rng.choices(starts, weights=(6, 2.5, 1.5)[:len(starts)])[0]
        self.tree_file, self.tree_addr, self.tree, self.tree_span, self.shim_addr = None, 0, None, None, None
        # Where -device loader files may lie, and the top of what the road may write.
        self.floor = b.ram_base if self.start == "kernel" else b.loader_floor or b.ram_base
        self.top = self.ram[1] - (UBOOT_RESERVED if self.start == "uboot" else 0)
        align = 32 if self.hyp else 4
        if self.start == "shim" and self.ram[1] == FOUR_GIB and rng.random() < 0.2:
            self.strategy = BELOW_FOUR_GIB
            self.place_below_four_gib(rng, align)
        else:
            self.strategy = "QEMU -kernel" if self.start == "kernel" else rng.choice(STRATEGIES)
            self.set_kernel(rng.choice(pool))
            self.draw_block(rng)
            self.addr = self.draw_address(rng) & ~(align - 1)
        if self.start == "shim":
            self.shim_addr = rng.randrange(self.floor, self.top - SHIM_SIZE) & ~7
        self.k = road_model.kernel_address(self.layout, self.addr, self.tree)
        self.road = road_model.Road(self.layout, self.addr, self.k)

    def set_kernel(self, size):
        self.size = size
        self.image = sweep_image(size, self.board)
        self.layout = road_model.Layout(self.image)

    def draw_block(self, rng):
        """The boot-parameter block, by start method."""
        b = self.board
        if self.start == "kernel":
            self.kind = rng.choice(("qemu", "own") if b is boards.VIRT else ("atags", "own", "own"))
            self.r1 = b.machine_type
            if self.kind == "atags":
                self.tree_addr = b.ram_base + 0x100
                return
            # QEMU puts the tree (its own, or the -dtb file with a /memory
            # node for the RAM added) at RAM + min(RAM / 2, 128 MiB).
            self.tree_addr = b.ram_base + min(self.mem * MIB // 2, 128 * MIB)
            self.tree_span = (self.tree_addr, self.tree_addr + QEMU_TREE_SIZE)
            self.tree = ram_tree(b.ram_base, self.mem)
            if self.kind == "own":
                own = draw_tree(rng, *self.ram)
                self.tree_file = data_files.make_dtb(own.dts(), "sweep-tree")
                self.tree = own.with_ram(b.ram_base, self.mem * MIB)
            return
        if self.start == "uboot":
            self.kind, self.r1, self.tree_addr = "uboot", 0, None
            self.tree = ram_tree(b.ram_base, self.mem)
            return
        kinds = ["none", "not a tree", "own", "own", "own", "own"]
        if b is boards.VIRT:
            kinds += ["qemu", "qemu", "qemu in place"]
        self.kind = rng.choice(kinds)
        self.r1 = rng.getrandbits(32)
        if self.kind == "own":
            self.place_tree(rng, draw_tree(rng, *self.ram))
        elif self.kind == "qemu":
            self.place_tree(rng, ram_tree(b.ram_base, self.mem), qemu.virt_dtb(self.mem, virtualization=self.hyp))
        elif self.kind == "not a tree":
            self.tree_file = data_files.data_file(bytes((i * 37 + 11) & 0xFF for i in range(4096)), "not-a-tree")
            self.place_file(rng)
        elif self.kind == "qemu in place":
            self.tree, self.tree_addr = ram_tree(b.ram_base, self.mem), b.ram_base
            self.tree_span = (b.ram_base, b.ram_base + QEMU_TREE_SIZE)

    def place_tree(self, rng, tree, path=None):
        self.tree = tree
        self.tree_file = path or data_files.make_dtb(tree.dts(), "sweep-tree")
        self.place_file(rng)

    def place_file(self, rng):
        """The block at a random address in RAM, 8-byte aligned or 4 mod 8."""
        length = os.path.getsize(self.tree_file)
        self.tree_addr = rng.randrange(self.floor, self.top - length) & ~7 | rng.choice((0, 4))
        self.tree_span = (self.tree_addr, self.tree_addr + length)

    def draw_address(self, rng):
        """The image's address by the row's strategy, before alignment."""
        lay = self.layout
        if self.start == "kernel":
            return self.board.ram_base + 0x10000
        a = self.floor + rng.randrange(max(1, self.top - lay.heap_end - self.floor))
        k = road_model.kernel_address(lay, a, self.tree)
        return {
            "anywhere": a,
            "just above K": k + rng.randrange(-0x200, self.size + 4 * MIB),
            "heap end near K": k - lay.heap_end - image_info.STAY_MARGIN + rng.randrange(-0x3000, 0x3000),
            "kernel end near the code": k + self.size - lay.in_place + rng.randrange(-0x1000, 0x1000),
            "far below K": self.floor + rng.randrange(max(1, k - lay.heap_end - 0x10000 - self.floor)),
            "near the top of RAM": self.top - lay.heap_end - rng.randrange(0, 0x40000),
            "near a 128 MiB boundary": (a & ~(128 * MIB - 1)) - lay.guess_pc + rng.randrange(-0x40, 0x40),
        }[self.strategy]

    def place_below_four_gib(self, rng, align):
        """RAM listed only near 4 GiB, the image's heap ending less than
        16 KiB below 4 GiB (so that the end of the heap + 16 KiB passes 4 GiB)
        and a kernel size for which the image must move and its copy fits
        below 4 GiB."""
        base = FOUR_GIB - rng.choice((2, 4, 8)) * MIB
        k = base + image_info.KERNEL_OFFSET
        gap = rng.randrange(0xE00, image_info.STAY_MARGIN) & ~3
        share = rng.random()
        size = FOUR_GIB - k - 0x40000
        for attempt in range(8):
            self.set_kernel(size)
            self.addr = (FOUR_GIB - gap - self.layout.heap_end) & ~(align - 1)
            smallest, largest = road_model.move_window(self.layout, self.addr, k)
            if attempt and smallest <= size <= largest:
                break
            size = smallest + int(share * max(0, largest - smallest))
        self.kind, self.r1 = "own", rng.getrandbits(32)
        self.place_tree(rng, road_model.Tree([([(base, FOUR_GIB - base)], None)], rng.choice((1, 2)), 2))

    def problem(self):
        """Why this placement is not one the README allows (None: it is)."""
        lay, road, ram, floor, top = self.layout, self.road, self.ram, self.floor, self.top
        if self.addr < 0 or (self.hyp and self.addr % 32):
            return "image address"
        if road.action != "stays" and road.action != "moves":
            return road.action
        placed = [(self.addr, self.addr + lay.file_size, "image")]
        if self.tree_file and self.start == "shim":
            placed.append((self.tree_span[0], self.tree_span[1], "tree"))
        if self.shim_addr is not None:
            placed.append((self.shim_addr, self.shim_addr + SHIM_SIZE, "shim"))
        for start, end, what in placed:
            if start < floor or end > top:
                return what + " outside the RAM that may be loaded"
        for i, (s0, e0, w0) in enumerate(placed):
            for s1, e1, w1 in placed[i + 1:]:
                if s0 < e1 and s1 < e0:
                    return "%s overlaps %s" % (w0, w1)
        for start, end, what in road_model.written(lay, self.addr, road, KERNEL_BSS):
            if start < ram[0] + (MIB if self.start == "uboot" else 0) or end > min(top, FOUR_GIB):
                return what + " outside RAM"
            if self.tree_span and start < self.tree_span[1] and self.tree_span[0] < end:
                return what + " over the tree"
        return None

    def expected_r2(self):
        if self.start == "uboot":
            return None
        return self.tree_addr if self.kind != "none" else 0

    def describe(self):
        tree = {"none": "r2 = 0", "uboot": "U-Boot's tree"}.get(self.kind)
        tree = tree or "%s at 0x%x" % (self.kind, self.tree_addr)
        return ("row %d: %s -m %d %s, %s, %d-byte kernel, image at 0x%x (%s), %s: K = 0x%x, %s"
                % (self.index, self.board, self.mem, "hyp" if self.hyp else "svc", self.start, self.size, self.addr,
                   self.strategy, tree, self.k, self.road.action))

    def traced(self):
        """Where the model says startup_in_place runs: in place, or in the
        copy (above the kernel, where no code of the kernel's runs; the old
        place may lie inside the kernel by then)."""
        return self.road.run_base + self.layout.in_place

    def boot(self, trace_log):
        """Boots the row with QEMU's exec trace of startup_in_place in
        `trace_log`. Returns the Boot and a shell command that runs it again
        (its trace in trace.log)."""
        machine = self.board.machine(self.mem, self.hyp)
        trace = ["-d", "exec,nochain", "-dfilter", "0x%x+4" % self.traced(), "-D", trace_log]
        typed = None
        if self.start == "kernel":
            args = qemu.kernel_args(self.image, self.tree_file, trace, **machine)
        elif self.start == "uboot":
            args, typed = qemu.uboot_args(self.image, self.addr, trace, **machine)
        else:
            blobs = [(self.tree_file, self.tree_addr)] if self.tree_file else []
            args = qemu.base_args(**machine) + qemu.loader_args(
                self.image, self.addr, self.r1, self.expected_r2(), blobs, self.shim_addr) + trace
        command = shlex.join(args).replace(trace_log, "trace.log")
        if typed:
            command = "printf '%s' | %s" % (typed.replace("\r", "\\r"), command)
        return qemu.run(args, ROW_TIMEOUT, typed), command

    def reproduce(self, command):
        env = "ORVEX_SWEEP_SEED=%d ORVEX_SWEEP_ROWS=%d ORVEX_SWEEP_ONLY=%d" % (SEED, ROWS, self.index)
        if "ORVEX_TARGET_DIR" in os.environ:
            env += " ORVEX_TARGET_DIR=" + os.environ["ORVEX_TARGET_DIR"]
        return "\n  again: cd %s && %s python3 -m unittest test_placement_sweep\n  boot:  %s" % (
            os.path.dirname(os.path.abspath(__file__)), env, command)


def make_row(index, pool):
    rng = random.Random("%d:%d" % (SEED, index))
    for _ in range(500):
        row = Row(index, rng, pool)
        if row.problem() is None:
            return row
    raise AssertionError("row %d: no allowed placement in 500 draws" % index)


def read_trace(path):
    """The pcs of the translation blocks QEMU's exec trace lists."""
    pcs = set()
    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith("Trace ") and "[" in line:
                pcs.add(int(line.split("[", 1)[1].split("/")[1], 16))
    return pcs


class _Sweep:
    shard = None

    def test_rows(self):
        pool = size_pool(SEED)
        indexes = [i for i in range(ROWS) if i % SHARDS == self.shard and (not ONLY or i in ONLY)]
        with tempfile.TemporaryDirectory() as tmp:
            for i in indexes:
                row = make_row(i, pool)
                with self.subTest(row.describe()):
                    log = os.path.join(tmp, "trace-%d.log" % i)
                    boot, command = row.boot(log)
                    try:
                        self.check(row, boot, log)
                    except AssertionError as e:
                        raise AssertionError("%s\n%s%s" % (row.describe(), e, row.reproduce(command))) from None

    def check(self, row, boot, log):
        mode = probe.MODE_HYP if row.hyp else probe.MODE_SVC
        probe.check_entry(self, boot, mode, row.r1, row.expected_r2(), row.k, row.size, dt=1 if row.tree else 0)
        ran = read_trace(log) if os.path.exists(log) else set()
        self.assertEqual(ran, {row.traced()}, "startup_in_place did not run at 0x%x, where the model puts it (%s)"
                         % (row.traced(), row.road.action))


class PlacementSweep0(_Sweep, unittest.TestCase):
    shard = 0


class PlacementSweep1(_Sweep, unittest.TestCase):
    shard = 1


class PlacementSweep2(_Sweep, unittest.TestCase):
    shard = 2


class PlacementSweep3(_Sweep, unittest.TestCase):
    shard = 3


class PlacementSweep4(_Sweep, unittest.TestCase):
    shard = 4


class PlacementSweep5(_Sweep, unittest.TestCase):
    shard = 5


if __name__ == "__main__":
    unittest.main()
