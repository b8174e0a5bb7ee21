"""The QEMU boards the end-to-end tests start the image on: where their RAM
lies, the PL011 the probe reports on (tools/mkprobe.py --uart), the machine
type QEMU -kernel passes, and whether they start in HYP mode."""
MIB = 1 << 20


class Board:
    def __init__(self, name, cpu, ram_base, max_mem, uart, machine_type, hyp=False, loader_floor=0):
        self.name = name            # QEMU's -M
        self.cpu = cpu              # QEMU's -cpu
        self.ram_base = ram_base
        self.max_mem = max_mem      # largest -m (MiB)
        self.uart = uart
        self.machine_type = machine_type  # r1 of QEMU -kernel
        self.hyp = hyp              # virtualization=on starts in HYP mode
        # -device loader files must lie at or above this address (QEMU virt
        # keeps its own tree in the first MiB of RAM when there is no -kernel).
        self.loader_floor = loader_floor

    def machine(self, mem=256, virtualization=False):
        """Keyword arguments of qemu.base_args and the boot functions."""
        return dict(machine=self.name, cpu=self.cpu, mem=mem, virtualization=virtualization)

    def probe_uart(self):
        """The uart argument of images.make_probe (None: the probe's own)."""
        return None if self.uart == VIRT_UART else self.uart

    def ram_end(self, mem):
        return self.ram_base + mem * MIB

    def __repr__(self):
        return self.name


VIRT_UART = 0x09000000
VIRT = Board("virt", "cortex-a15", 0x40000000, 3072, VIRT_UART, 0xFFFFFFFF, hyp=True,
             loader_floor=0x40000000 + MIB)
VEXPRESS_A15 = Board("vexpress-a15", "cortex-a15", 0x80000000, 2048, 0x1C090000, 0x8E0)
# ARMv5TEJ (ARM926EJ-S): doublewords on the stack must be 8-byte aligned.
VERSATILEPB = Board("versatilepb", "arm926", 0x00000000, 256, 0x101F1000, 0x183)

ALL = (VIRT, VEXPRESS_A15, VERSATILEPB)
