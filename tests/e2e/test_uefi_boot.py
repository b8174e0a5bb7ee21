"""The UEFI road end to end: EDK2 (AAVMF32) and U-Boot's bootefi start the
boot image, which hands over to the probe kernel. The probe checks what the
loader left it (tests/probe/uefi_checks.cpp): r0 = 0, r1 = 0xFFFFFFFF, r2 = the
tree; /chosen "bootargs" equal to the load options; the system table's
signature; the final memory-map record behind the mmap properties; the
CPU-state and memory-reservation tables; MMU and D-cache off in the
firmware's mode; every byte of the kernel intact."""
import os
import re
import sys
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import images  # noqa: E402
import probe  # noqa: E402
import uefi  # noqa: E402

PROBE_SIZE = 3 * 65536 + 4  # not a multiple of the page size


def probe_image():
    return images.make_image(images.make_probe(PROBE_SIZE))


def check_uefi_boot(tc, boot, mode, desc_size, bootargs, vamap, size=PROBE_SIZE):
    # The entry contract: r1 = 0xFFFFFFFF, r2 a device tree, the firmware's
    # mode and interrupt masks.
    probe.check_entry(tc, boot, mode, 0xFFFFFFFF, None, None, size, dt=1, masked=False)
    r = boot.report
    tc.assertEqual(r["uefi"], 1, boot)
    tc.assertEqual(r["st"], "ok", "system table signature")
    tc.assertEqual(r["mmap"], "ok", "final memory-map record behind the mmap properties")
    tc.assertEqual((r["desc_size"], r["desc_ver"]), (desc_size, 1))
    tc.assertGreater(r["mmap_count"], 3)
    tc.assertEqual((r["cpustate"], r["memreserve"], r["finalmap"]), (1, 1, 1))
    tc.assertEqual(r["cpu_entry"] & 0x1F, mode, "CPU-state record: entry mode")
    tc.assertEqual(r["cpu_exit"] & 0x1F, mode, "CPU-state record: mode after exit")
    tc.assertEqual(r["sctlr_entry"] & 1, 1, "the firmware ran with the MMU on")
    tc.assertEqual(r["bootargs_len"], len(bootargs), boot)
    tc.assertEqual(r["bootargs_crc"], zlib.crc32(bootargs.encode()) if bootargs else 0, boot)
    tc.assertEqual(r["vamap"], 1 if vamap else 0)
    tc.assertEqual(r["window"], 1, "the kernel window is loader data in the final map")
    tc.assertIn(uefi.STUB_BANNER, boot.stdout)
    tc.assertNotIn("ERROR", boot.stdout)


@unittest.skipUnless(os.path.exists(uefi.AAVMF_CODE), "no AAVMF32 firmware")
class Edk2Boot(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image = probe_image()

    def test_boot_manager_starts_bootarm_efi(self):
        boot = uefi.boot_edk2(self.image)
        check_uefi_boot(self, boot, probe.MODE_SVC, 48, "", vamap=True)
        self.assertIn("EFI stub: Using DTB from configuration table", boot.stdout)

    def test_startup_nsh_line_with_options(self):
        rows = [
            ("runtime map set", "root=/dev/vda console=ttyAMA0", True),
            ("efi=novamap keeps physical addresses", "efi=novamap root=/dev/vda", False),
        ]
        for name, options, vamap in rows:
            with self.subTest(name):
                boot = uefi.boot_edk2(self.image, options=options)
                # The shell hands over the whole line, program name included.
                check_uefi_boot(self, boot, probe.MODE_SVC, 48, "ORVEX.EFI " + options, vamap)
                # The key sent at its first line ends the shell's countdown.
                countdown = len(re.findall(uefi.SHELL_COUNTDOWN, boot.stdout))
                self.assertGreaterEqual(countdown, 1, "the countdown pattern matches what the firmware prints")
                self.assertLess(countdown, 5, "the countdown ran out")

    def test_largest_kernel_that_fits_the_window(self):
        # From K to the end of the 32 MiB reserve: 0x1FFB000 bytes for the
        # kernel and its bss (the probe's 64 KiB stack).
        size = 0x1FFB000 - 65536
        image = images.make_image(images.make_probe(size), name="fullwindow")
        boot = uefi.boot_edk2(image)
        check_uefi_boot(self, boot, probe.MODE_SVC, 48, "", vamap=True, size=size)

    def test_kernel_too_large_for_the_window_is_refused(self):
        # 32 MiB of bss above a small kernel cannot fit the room above K.
        image = images.make_image(images.make_probe(65536), bss=0x2000000, name="toolarge")
        boot = uefi.boot_edk2(image, stop=r"Failed to relocate kernel", timeout=30)
        self.assertIn("EFI stub: ERROR: Kernel of 65536 bytes with 33554432 bytes of bss does not fit",
                      boot.stdout)
        self.assertIn("EFI stub: ERROR: Failed to relocate kernel", boot.stdout)
        self.assertNotIn("Exiting boot services", boot.stdout)
        self.assertIsNone(boot.report)


# U-Boot writes its own "bootargs" variable into the tree it installs, and
# bootefi passes the same variable as the load options. A line feed ends the
# loader's command line, so the variable goes on after one: /chosen then
# holds just the text before it only when the loader wrote "bootargs".
UBOOT_ONLY = "\nuboot=only-in-the-environment"


class UbootBootefi(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image = probe_image()

    def test_svc(self):
        boot = uefi.boot_uboot_efi(self.image, bootargs="root=/dev/vda console=ttyAMA0" + UBOOT_ONLY, timeout=30)
        check_uefi_boot(self, boot, probe.MODE_SVC, 40, "root=/dev/vda console=ttyAMA0", vamap=True)

    def test_16_mib_kernel(self):
        size = 16 * 1024 * 1024
        image = images.make_image(images.make_probe(size))
        boot = uefi.boot_uboot_efi(image, bootargs="root=/dev/vda" + UBOOT_ONLY, timeout=30)
        check_uefi_boot(self, boot, probe.MODE_SVC, 40, "root=/dev/vda", vamap=True, size=size)

    def test_hyp_with_and_without_runtime_map(self):
        rows = [
            ("runtime map set", "root=/dev/vda", True),
            ("efi=novamap", "efi=novamap,debug root=/dev/vda", False),
        ]
        for name, bootargs, vamap in rows:
            with self.subTest(name):
                boot = uefi.boot_uboot_efi(self.image, bootargs=bootargs + UBOOT_ONLY, virtualization=True,
                                           timeout=30)
                check_uefi_boot(self, boot, probe.MODE_HYP, 40, bootargs, vamap)
                self.assertIn("EFI stub: Entering in HYP mode with MMU enabled", boot.stdout)


if __name__ == "__main__":
    unittest.main()
