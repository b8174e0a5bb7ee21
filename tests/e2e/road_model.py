"""The raw road's layout rules as a small model, written from the documented
layout (README, "Where a boot loader may put the image") and the image's
symbol offsets, not from the start-up code: the start of RAM that a device
tree gives, the kernel address K, whether the image stays, moves or finds no
room for its copy, where the code runs on, and what memory the road writes.
Addresses are plain integers: a sum past 4 GiB is a larger number, never a
wrapped one."""
import image_info

FOUR_GIB = 1 << 32
MIB = 1 << 20
RAM_GUESS_MASK = 0xF8000000  # the guess: running address rounded down to 128 MiB
RAM_BASE_ALIGN = 2 * MIB     # the lowest listed start is rounded up to this
HEAP_SIZE = image_info.DECOMPRESSOR_HEAP_SIZE
TABLE_SIZE = image_info.FLAT_SECTION_TABLE_SIZE


class Layout:
    """Offsets (from the image's first byte) that the layout rules use."""

    def __init__(self, image):
        L = image_info.image_layout(image)
        syms = L["symbols"]
        self.file_size = L["file_size"]
        self.bss_end = L["bss_end"]
        self.stack_top = L["stack_top"]
        self.heap_end = L["heap_end"]
        self.in_place = L["in_place"]       # startup_in_place
        self.restart = L["restart"]         # startup_restart
        self.kernel_size = L["size"]
        # The address that the guess rounds: the pc that the guessing
        # instruction reads (its own address + 8).
        self.guess_pc = syms["startup_ram_guess_read"] + 8


class Tree:
    """A device tree as the RAM-base search reads it: the root's cell counts,
    memory nodes in document order (each its "reg" entries and, when given,
    its "orvex,usable-memory" entries, which then count instead), and the
    first entry of /chosen's "orvex,usable-memory-range". Entries are (base,
    size); a base of 4 GiB or more has a high address word that is not 0."""

    def __init__(self, nodes, ac=2, sc=2, usable_range=None, nested=()):
        self.nodes = [(list(reg), None if usable is None else list(usable)) for reg, usable in nodes]
        self.ac, self.sc = ac, sc
        self.usable_range = usable_range
        self.nested = set(nested)  # indexes of nodes placed below another node

    def with_ram(self, base, size):
        """The tree with QEMU's own /memory node added (QEMU -kernel -dtb
        writes one with the machine's RAM)."""
        return Tree(self.nodes + [([(base, size)], None)], self.ac, self.sc, self.usable_range, self.nested)

    def _cells(self, value, count):
        return ["0x%x" % (value >> 32), "0x%x" % (value & 0xFFFFFFFF)] if count == 2 else ["0x%x" % value]

    def _entries(self, entries):
        cells = []
        for base, size in entries:
            cells += self._cells(base, self.ac) + self._cells(size, self.sc)
        return "<%s>" % " ".join(cells)

    def dts(self):
        chosen = ""
        if self.usable_range is not None:
            chosen = "orvex,usable-memory-range = %s;" % self._entries([self.usable_range])
        top, below = [], []
        for i, (reg, usable) in enumerate(self.nodes):
            props = 'device_type = "memory"; reg = %s;' % self._entries(reg)
            if usable is not None:
                props += " orvex,usable-memory = %s;" % self._entries(usable)
            (below if i in self.nested else top).append("\tmemory%d { %s };\n" % (i, props))
        bus = ("\tsoc { #address-cells = <%d>; #size-cells = <%d>;\n\t%s\t};\n" % (self.ac, self.sc, "\t".join(below))
               if below else "")
        return ("/dts-v1/;\n/ {\n\t#address-cells = <%d>;\n\t#size-cells = <%d>;\n\tchosen { %s };\n%s%s};\n"
                % (self.ac, self.sc, chosen, "".join(top), bus))

    def ram_base(self, guess):
        """The start of RAM that the search returns for this guess: the
        guess when an entry holds it (no usable range), else the lowest
        listed start (inside the range, when there is one) rounded up to
        2 MiB; the guess when nothing usable is listed."""
        def usable(entry):
            base, size = entry
            return size != 0 and base < FOUR_GIB

        low, high = None, None
        if self.usable_range is not None:
            if not usable(self.usable_range):
                return guess
            low, high = self.usable_range[0], self.usable_range[0] + self.usable_range[1]
        lowest = None
        for reg, usable_entries in self.nodes:
            for base, size in filter(usable, reg if usable_entries is None else usable_entries):
                if low is None:
                    if base <= guess < base + size:
                        return guess
                    start = base
                else:
                    start = max(base, low)
                    if start >= min(base + size, high):
                        continue
                lowest = start if lowest is None else min(lowest, start)
        if lowest is None or lowest > FOUR_GIB - RAM_BASE_ALIGN:
            return guess
        return -(-lowest // RAM_BASE_ALIGN) * RAM_BASE_ALIGN


def kernel_address(layout, addr, tree):
    """K for the image at `addr` with `tree` (None: no device tree in r2)."""
    guess = (addr + layout.guess_pc) & RAM_GUESS_MASK
    return (guess if tree is None else tree.ram_base(guess)) + image_info.KERNEL_OFFSET


class Road:
    """What the road does with the image at `addr` and the kernel at K:
    `action` is "stays", "moves" or "no room" (a copy would not fit below
    4 GiB: the road halts); `run_base` is where the image's first byte lies
    for the code that runs on; `copy` the extent the copy takes up."""

    def __init__(self, layout, addr, k):
        size = layout.kernel_size
        self.k = k
        self.kernel_end = k + size
        self.table = (k - TABLE_SIZE) & ~(TABLE_SIZE - 1)
        self.run_base = addr
        self.copy = None
        if k >= addr + layout.heap_end + image_info.STAY_MARGIN or k + size <= addr + layout.in_place:
            self.action = "stays"
            return
        dest = move_destination(k, size)
        source = (addr + layout.restart) & ~31
        self.copy = (dest, dest + (addr + layout.heap_end - source))
        if self.copy[1] > FOUR_GIB:
            self.action = "no room"
            return
        self.action = "moves"
        self.run_base = addr + dest - source


def move_window(layout, addr, k):
    """(smallest, largest) kernel size for which the image at `addr` (of
    this layout) must move and its copy still ends at or below 4 GiB; the
    first exceeds the second when there is none."""
    copy_size = addr + layout.heap_end - ((addr + layout.restart) & ~31)
    last_dest = (FOUR_GIB - copy_size) & ~(image_info.MOVE_ALIGN - 1)
    smallest = addr + layout.in_place + 1 - k
    if k >= addr + layout.heap_end + image_info.STAY_MARGIN:
        smallest = FOUR_GIB  # stays whatever the size
    return smallest, last_dest + image_info.MOVE_ALIGN - 1 - image_info.MOVE_DISTANCE - k


def written(layout, addr, road, kernel_bss):
    """[(start, end, what)] of the memory the road (and the kernel's bss)
    writes besides the image's own file."""
    regions = [(addr + layout.file_size, addr + layout.heap_end, "bss, stack and heap"),
               (road.table, road.table + TABLE_SIZE, "translation table"),
               (road.k, road.kernel_end + kernel_bss, "kernel and its bss")]
    if road.copy:
        regions.append((road.copy[0], road.copy[1], "the moved copy with its bss, stack and heap"))
    return regions


def move_destination(k, size):
    """Where a move takes the image: K + size + MOVE_DISTANCE rounded down
    to MOVE_ALIGN."""
    return (k + size + image_info.MOVE_DISTANCE) & ~(image_info.MOVE_ALIGN - 1)


def run_address_after_move(image, addr, k):
    """Where the image's first byte lies for the code that runs after the
    move test, for the image at `addr` and the kernel at K."""
    return Road(Layout(image), addr, k).run_base


def check_move_branch(tc, image, addr, k, moves):
    """Fails `tc` unless the image placed at `addr` with this K takes the
    branch of the move test that the row names (moves or stays)."""
    tc.assertEqual(Road(Layout(image), addr, k).action, "moves" if moves else "stays",
                   "the row takes the move branch it names")
