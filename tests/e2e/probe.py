"""What the probe kernel (tests/probe) says: its header's constants, read
from tests/probe/probe.h, its PROBE report line, and the one check of the
kernel-entry contract that every boot test applies to that report."""
import struct

import header_constants

TOP = header_constants.TOP

MODE_SVC = 0x13
MODE_HYP = 0x1A

_C = header_constants.read_constants("tests", "probe", "probe.h")
PROBE_MAGIC = _C["PROBE_MAGIC"]
PROBE_HEADER_MAGIC = _C["PROBE_HEADER_MAGIC"]
# Exit-status bits (0: everything held).
EXIT_BITS = {name: _C[name] for name in ("PROBE_BAD_CHECKSUM", "PROBE_R0_NOT_ZERO", "PROBE_MMU_OR_DCACHE_ON",
                                         "PROBE_BAD_MODE", "PROBE_UEFI_CHECKS_FAILED")}


def is_probe(path):
    with open(path, "rb") as f:
        head = f.read(PROBE_HEADER_MAGIC + 4)
    return len(head) == PROBE_HEADER_MAGIC + 4 and struct.unpack_from("<I", head, PROBE_HEADER_MAGIC)[0] == PROBE_MAGIC


def exit_text(status):
    """The probe's exit status as the names of its bits."""
    if status is None:
        return "no exit status"
    names = [name for name, bit in EXIT_BITS.items() if status & bit]
    return "exit status %r (%s)" % (status, " ".join(names) or "no probe bit")


def parse_report(text):
    """The PROBE line as a dict: hex values as ints, the rest as str/int."""
    for line in text.splitlines():
        line = line.strip()
        if not line.startswith("PROBE "):
            continue
        fields = {}
        for item in line.split()[1:]:
            if "=" not in item:
                continue
            k, v = item.split("=", 1)
            if v.startswith("0x"):
                fields[k] = int(v, 16)
            elif v.isdigit():
                fields[k] = int(v)
            else:
                fields[k] = v
        return fields
    return None


def check_entry(tc, boot, mode, r1, r2, base, size, dt=None, masked=True):
    """The kernel-entry contract as the probe reports it: the probe of `size`
    bytes ran with every byte intact, entered with r0 = 0, r1 and r2 (None:
    any) in `mode` with the MMU and data cache of that mode off, at `base`
    (None: any); in SVC with IRQ and FIQ masked unless `masked` is False (the
    UEFI road keeps the firmware's masks). `dt`: whether r2 must (1) or must
    not (0) point at a device tree (None: either)."""
    tc.assertFalse(boot.timed_out, boot)
    r = boot.report
    tc.assertIsNotNone(r, boot)
    tc.assertEqual((r["ok"], r["sum"]), (1, "ok"), boot)
    tc.assertEqual(boot.returncode, 0, "%s: %r" % (exit_text(boot.returncode), boot))
    tc.assertEqual(r["size"], size)
    tc.assertEqual(r["r0"], 0)
    tc.assertEqual(r["r1"], r1)
    if r2 is not None:
        tc.assertEqual(r["r2"], r2)
    if dt is not None:
        tc.assertEqual(r["dt"], dt)
    tc.assertEqual(r["cpsr"] & 0x1F, mode, boot)
    tc.assertEqual(r["mode"], "hyp" if mode == MODE_HYP else "svc")
    # sctlr is HSCTLR in HYP mode: M (bit 0) and C (bit 2) clear.
    tc.assertEqual(r["sctlr"] & 0x5, 0, "MMU and data cache of the kernel's mode off")
    tc.assertEqual((r["mmu"], r["dcache"]), (0, 0))
    if base is not None:
        tc.assertEqual(r["base"], base)
    if mode == MODE_SVC and masked:
        tc.assertEqual(r["cpsr"] & 0xC0, 0xC0, "IRQ and FIQ masked")
