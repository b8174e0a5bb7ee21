"""Helpers shared by the HYP, user-mode, cache and RAM-base end-to-end tests."""
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
MIB = 1 << 20
K_VIRT = 0x40008000
MODE_SVC = 0x13
MODE_HYP = 0x1A


def check_entry(tc, boot, mode, r1, r2, base, size):
    """The probe ran intact, entered with r0 = 0, r1, r2, in `mode`, with the
    MMU and data cache of that mode off, at `base`."""
    tc.assertFalse(boot.timed_out, boot)
    r = boot.report
    tc.assertIsNotNone(r, boot)
    tc.assertEqual((r["ok"], r["sum"]), (1, "ok"), boot)
    tc.assertEqual(boot.returncode, 0, boot)
    tc.assertEqual(r["r0"], 0)
    tc.assertEqual(r["r1"], r1)
    tc.assertEqual(r["r2"], r2)
    tc.assertEqual(r["cpsr"] & 0x1F, mode, boot)
    tc.assertEqual(r["mode"], "hyp" if mode == MODE_HYP else "svc")
    # sctlr is HSCTLR in HYP mode: M (bit 0) and C (bit 2) clear.
    tc.assertEqual(r["sctlr"] & 0x5, 0, "MMU and data cache of the kernel's mode off")
    tc.assertEqual((r["mmu"], r["dcache"]), (0, 0))
    tc.assertEqual(r["base"], base)
    tc.assertEqual(r["size"], size)
    if mode == MODE_SVC:
        tc.assertEqual(r["cpsr"] & 0xC0, 0xC0, "IRQ and FIQ masked")


def user_shim(r1, r2, entry):
    """The user-mode start shim assembled for these values."""
    src = os.path.join(HERE, "user_start_shim.S")
    key = qemu._digest(qemu._file_digest(src), r1, r2, entry)
    out = os.path.join(qemu.cache_dir(), "user-shim-%s.bin" % key)
    with qemu._Lock(out):
        if not os.path.exists(out):
            obj = out + ".o"
            subprocess.run(["arm-none-eabi-gcc", "-c", "-Wa,--defsym,R1=0x%x,--defsym,R2=0x%x,--defsym,ENTRY=0x%x"
                            % (r1, r2, entry), src, "-o", obj], check=True)
            subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", "-j", ".text", obj, out + ".tmp"], check=True)
            os.replace(out + ".tmp", out)
            os.unlink(obj)
    return out


def registers_at(qemu_args, addr, timeout=30):
    """Starts QEMU stopped, runs to a hardware breakpoint at `addr` and
    returns (hit, {name: value}) with every register gdb shows there
    (general registers and the system registers QEMU offers, e.g. SCTLR,
    TTBR0, DACR)."""
    out = qemu.gdb_session(qemu_args + ["-S"], ["hbreak *0x%x" % addr, "continue", "info registers",
                                                "info all-registers", "kill"], settle=0.3, timeout=timeout)
    regs = {}
    for line in out.splitlines():
        m = re.match(r"^([A-Za-z][A-Za-z0-9_]*)\s+(0x[0-9a-f]+)", line)
        if m and m.group(1) not in regs:
            regs[m.group(1)] = int(m.group(2), 16)
    return "Breakpoint 1," in out and regs.get("pc") == addr, regs


def symbol_containing(image, text):
    """Link-time address of the one symbol whose name contains `text`."""
    found = [(name, addr) for name, addr in qemu.image_symbols(image).items() if text in name]
    if len(found) != 1:
        raise AssertionError("symbol %r: %r" % (text, found))
    return found[0][1]


def run_address_after_move(image, load_addr, k):
    """Displacement (run address - link address) of the code that runs after
    the start-up road has moved the image, or of the image itself when it
    stays (the move test of the start-up road, recomputed)."""
    lay = qemu.image_layout(image)
    size = lay["size"]
    stack_top = load_addr + lay["stack_top"]
    in_place = load_addr + lay["in_place"]
    if k >= stack_top + 0x14000 or k + size <= in_place:
        return load_addr
    dest = (k + size + 0x900) & ~0xFF
    source = (load_addr + lay["restart"]) & ~31
    return load_addr + dest - source


def memory_tree(*ranges, chosen=""):
    """A small tree (two address and size cells) whose memory nodes list
    `ranges` [(base, size)]; `chosen`: extra /chosen properties."""
    nodes = "".join('\tmemory@%x { device_type = "memory"; reg = <0x0 0x%x 0x0 0x%x>; };\n' % (b, b, n)
                    for b, n in ranges)
    dts = ("/dts-v1/;\n/ {\n\t#address-cells = <2>;\n\t#size-cells = <2>;\n"
           "\tchosen { %s };\n%s};\n" % (chosen, nodes))
    return qemu.make_dtb(dts, name="memtree")
