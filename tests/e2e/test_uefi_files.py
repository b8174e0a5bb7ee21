"""The file steps of the UEFI road, end to end: EDK2 (AAVMF32) starts the
image from its shell with load options, the probe kernel reports what the
loader left (tests/probe/uefi_files.cpp):

  - "initrd=" with two files on the FAT disk, one named with "/"
    separators: the initrd record holds both files back to back (size and
    CRC-32 of the bytes in memory);
  - "dtb=" naming a tree of ours: the kernel's tree has a node only that
    tree has;
  - a PCIe root port with a device behind it: with "efi=disable_early_pci_dma"
    the probe reads the bridge's command register from config space and
    finds bus mastering off; without the option it is on;
  - an initrd served through load-file-2 on the initrd device path by a
    small EFI program of ours (tests/efi_helpers/lf2_initrd.efi), which
    then starts the image: that initrd wins over "initrd=" files;
  - U-Boot's bootefi (HYP mode) with "initrd=" files on a FAT disk.
"""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import images  # noqa: E402
import qemu  # noqa: E402
import uefi  # noqa: E402

# The shell's countdown: any key ends it.
SKIP_COUNTDOWN = [(r"Mapping table", " ")]
ROOT_PORT = ["-device", "pcie-root-port,id=rp1,bus=pcie.0,chassis=1,addr=2.0",
             "-device", "virtio-rng-pci,bus=rp1"]
MARKER = 0x4F525658
LF2_HELPER = os.path.join("tests", "efi_helpers", "lf2_initrd.efi")


def pattern(size, seed):
    """Deterministic bytes that differ at every offset between seeds."""
    out = bytearray()
    block = 0
    while len(out) < size:
        out += hashlib.sha256(b"%d:%d" % (seed, block)).digest()
        block += 1
    return bytes(out[:size])


def probe_image():
    return images.make_image(images.make_probe(65536))


def firmware_missing():
    return not os.path.exists(uefi.AAVMF_CODE)


def tree_with_marker(mem):
    """QEMU's own tree for the machine plus a node /orvex-test with the marker."""
    dts = subprocess.run(["dtc", "-q", "-I", "dtb", "-O", "dts", qemu.virt_dtb(mem=mem)], check=True,
                         stdout=subprocess.PIPE, text=True).stdout
    dts += "/ { orvex-test { orvex,marker = <0x%08x>; }; };\n" % MARKER
    path = os.path.join(images.cache_dir(), "orvex-test-%d.dtb" % mem)
    tmp = path + ".%d.tmp" % os.getpid()
    subprocess.run(["dtc", "-q", "-I", "dts", "-O", "dtb", "-o", tmp, "-"], input=dts, check=True, text=True)
    os.replace(tmp, path)
    return path


def stub_lines(boot):
    return [line.strip() for line in boot.stdout.splitlines() if "EFI stub: " in line]


def booted(case, boot):
    """The probe's report of a boot that reached it through the UEFI road
    with every check held."""
    case.assertFalse(boot.timed_out, boot)
    case.assertIsNotNone(boot.report, boot)
    case.assertEqual(boot.report.get("uefi"), 1, boot)
    case.assertEqual(boot.returncode, 0, boot)
    return boot.report


@unittest.skipIf(firmware_missing(), "AAVMF32 firmware not installed")
class UefiFilesEdk2(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image = probe_image()
        cls.a = pattern(70001, 1)
        cls.b = pattern(4097, 2)

    def boot(self, options, files=None, extra=()):
        return uefi.boot_edk2(self.image, options=options, files=files, answers=SKIP_COUNTDOWN, extra=extra,
                              timeout=90)

    def test_two_initrd_files_joined_one_named_with_slashes(self):
        files = {"initrd/a.img": self.a, "EFI/extra/b.img": self.b}
        report = booted(self, self.boot("initrd=initrd\\a.img initrd=/EFI/extra/b.img", files))
        self.assertEqual(report["initrd"], 1)
        self.assertEqual(report["initrd_mem"], 1)
        self.assertEqual(report["initrd_size"], len(self.a) + len(self.b))
        self.assertEqual(report["initrd_crc"], zlib.crc32(self.a + self.b))
        self.assertEqual(report["initrd_base"] % 4096, 0)
        # The firmware's tree, which has no node of ours.
        self.assertEqual(report["dtbtest"], 0)

    def test_initrd_messages_and_noinitrd(self):
        files = {"a.img": self.a}
        boot = self.boot("initrd=a.img", files)
        booted(self, boot)
        self.assertIn("EFI stub: Loaded initrd from command line option", stub_lines(boot))
        report = booted(self, self.boot("noinitrd initrd=a.img", files))
        self.assertEqual(report["initrd"], 0)

    def test_missing_initrd_file_is_reported_and_the_boot_goes_on(self):
        boot = self.boot("initrd=a.img initrd=missing.img", {"a.img": self.a})
        report = booted(self, boot)
        self.assertEqual(report["initrd"], 0)
        lines = stub_lines(boot)
        self.assertIn("EFI stub: ERROR: Failed to open file: missing.img", lines)
        self.assertIn("EFI stub: ERROR: Failed to load initrd: 0x8000000e", lines)

    def test_dtb_file_replaces_the_firmware_tree(self):
        boot = self.boot("dtb=\\trees\\ours.dtb", {"trees/ours.dtb": tree_with_marker(512)})
        report = booted(self, boot)
        self.assertEqual(report["dtbtest"], 1)
        self.assertEqual(report["dtb_marker"], MARKER)
        self.assertIn("EFI stub: Using DTB from command line", stub_lines(boot))

    def test_missing_dtb_file_fails_the_boot(self):
        # The image returns to the shell, which then powers the machine off.
        work = tempfile.mkdtemp(prefix="uefi-files-", dir=images.cache_dir())
        try:
            esp = uefi.make_esp({"ORVEX.EFI": self.image}, ["fs0:", "ORVEX.EFI dtb=none.dtb", "reset -s"], work)
            boot = uefi.run_interactive(uefi.edk2_args(esp, uefi.fresh_vars(work)), SKIP_COUNTDOWN, timeout=90)
        finally:
            shutil.rmtree(work, ignore_errors=True)
        self.assertFalse(boot.timed_out, boot)
        self.assertIsNone(boot.report, boot)
        lines = stub_lines(boot)
        self.assertIn("EFI stub: ERROR: Failed to load device tree!", lines)
        self.assertIn("EFI stub: ERROR: Failed to update FDT and exit boot services", lines)

    def test_initrd_on_another_volume_named_by_its_device_path(self):
        # Two disks: the image's and another one. A first boot lists the
        # shell's mappings to learn which one is which and the other disk's
        # device-path text; the second names the file by that text.
        other = pattern(20000, 8)
        work = tempfile.mkdtemp(prefix="uefi-files-vol-", dir=images.cache_dir())
        try:
            other_esp = uefi.make_esp({"d/other.img": other, "OTHER.TXT": b"x"}, None, os.path.join(work, "other"))
            second_disk = ["-drive", "if=none,id=d1,format=raw,file=fat:%s,readonly=on" % other_esp,
                           "-device", "virtio-blk-device,drive=d1"]

            def run(lines):
                esp = uefi.make_esp({"ORVEX.EFI": self.image}, lines, os.path.join(work, "main"))
                args = uefi.edk2_args(esp, uefi.fresh_vars(work), extra=second_disk)
                return uefi.run_interactive(args, SKIP_COUNTDOWN, timeout=90)

            listing = run(["map -r", "ls fs0:\\", "reset -s"])
            text = re.sub(r"\x1b\[[0-9;=]*[A-Za-z]", "", listing.stdout)
            paths = dict(re.findall(r"(FS\d+): Alias\(s\):\S*\s+(\S+)", text))
            self.assertEqual(len(paths), 2, text)
            fs0_is_other = "OTHER.TXT" in text.split("ls fs0:")[-1]
            image_fs, other_fs = ("FS1", "FS0") if fs0_is_other else ("FS0", "FS1")
            name = paths[other_fs] + "/\\d\\other.img"
            boot = run([image_fs + ":", "ORVEX.EFI initrd=" + name])
        finally:
            shutil.rmtree(work, ignore_errors=True)
        report = booted(self, boot)
        self.assertEqual(report["initrd"], 1)
        self.assertEqual(report["initrd_size"], len(other))
        self.assertEqual(report["initrd_crc"], zlib.crc32(other))

    def test_pci_bus_mastering_of_the_root_port(self):
        without = booted(self, self.boot("", extra=ROOT_PORT))
        self.assertGreaterEqual(without["pcibr"], 1)
        self.assertEqual(without["pcibr_master"], 1, "the firmware left the root port mastering")
        with_option = booted(self, self.boot("efi=disable_early_pci_dma", extra=ROOT_PORT))
        self.assertEqual(with_option["pcibr"], without["pcibr"])
        self.assertEqual(with_option["pcibr_master"], 0)
        # Only the bus-master bit changed.
        self.assertEqual(with_option["pcibr_cmd"], without["pcibr_cmd"] & ~0x4)
        # The later word of the option turns it off again.
        undone = booted(self, self.boot("efi=disable_early_pci_dma efi=no_disable_early_pci_dma",
                                        extra=ROOT_PORT))
        self.assertEqual(undone["pcibr_master"], 1)


def uboot_bootefi(image, bootargs, files, timeout=60):
    """U-Boot in HYP mode loads the image from a FAT disk and starts it with
    bootefi. The commands come from an environment image on the second flash
    bank (typed input is unreliable: U-Boot drops what arrives while a
    command runs)."""
    work = tempfile.mkdtemp(prefix="uefi-files-uboot-", dir=images.cache_dir())
    try:
        esp = uefi.make_esp(dict(files, **{"EFI/BOOT/BOOTARM.EFI": image}), None, work)
        env_text = os.path.join(work, "env.txt")
        env_image = os.path.join(work, "env.bin")
        with open(env_text, "w") as f:
            f.write("bootdelay=0\nkernel_addr_r=0x40400000\nbootargs=%s\n" % bootargs)
            f.write("bootcmd=virtio scan; load virtio 0:1 ${kernel_addr_r} EFI/BOOT/BOOTARM.EFI; "
                    "bootefi ${kernel_addr_r} ${fdtcontroladdr}\n")
        subprocess.run(["mkenvimage", "-s", "0x40000", "-o", env_image, env_text], check=True)
        with open(env_image, "r+b") as f:
            f.truncate(64 << 20)
        args = qemu.base_args(mem=256, virtualization=True)
        args = [a for a in args if a != "-nographic"] + ["-display", "none", "-serial", "stdio"]
        args += ["-bios", uefi.UBOOT_BIN, "-drive", "if=pflash,format=raw,unit=1,file=%s" % env_image,
                 "-drive", "if=none,id=d0,format=raw,file=fat:%s,readonly=on" % esp,
                 "-device", "virtio-blk-device,drive=d0"]
        return qemu.run(args, timeout, stdin_data="")
    finally:
        shutil.rmtree(work, ignore_errors=True)


@unittest.skipIf(not os.path.exists(uefi.UBOOT_BIN), "U-Boot for QEMU not installed")
class UefiFilesUboot(unittest.TestCase):
    def test_bootefi_with_initrd_files(self):
        # HYP mode: U-Boot's UEFI then runs with the virtualisation extensions
        # (the initrd step does not depend on the mode).
        a = pattern(30000, 3)
        b = pattern(5000, 4)
        boot = uboot_bootefi(probe_image(), "initrd=a.img initrd=sub/b.img", {"a.img": a, "sub/b.img": b})
        report = booted(self, boot)
        self.assertEqual(report["initrd"], 1)
        self.assertEqual(report["initrd_mem"], 1)
        self.assertEqual(report["initrd_size"], len(a) + len(b))
        self.assertEqual(report["initrd_crc"], zlib.crc32(a + b))


def lf2_helper():
    return os.path.join(images.target_dir(), LF2_HELPER)


@unittest.skipIf(firmware_missing(), "AAVMF32 firmware not installed")
class UefiFilesLoadFile2(unittest.TestCase):
    """Our helper program installs load-file-2 on the initrd device path and
    starts the image with its own load options."""

    def boot(self, options, files):
        work = tempfile.mkdtemp(prefix="uefi-lf2-", dir=images.cache_dir())
        try:
            files = dict(files, **{"ORVEX.EFI": probe_image(), "LF2.EFI": lf2_helper()})
            esp = uefi.make_esp(files, ["fs0:", ("LF2.EFI " + options).rstrip()], work)
            args = uefi.edk2_args(esp, uefi.fresh_vars(work))
            return uefi.run_interactive(args, SKIP_COUNTDOWN, timeout=90)
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def test_initrd_from_load_file2_wins_over_named_files(self):
        served = pattern(123457, 5)
        named = pattern(2000, 6)
        boot = self.boot("initrd=a.img", {"initrd.lf2": served, "a.img": named})
        self.assertIn("lf2_initrd: starting ORVEX.EFI", boot.stdout, boot)
        report = booted(self, boot)
        self.assertEqual(report["initrd"], 1)
        self.assertEqual(report["initrd_mem"], 1)
        self.assertEqual(report["initrd_size"], len(served))
        self.assertEqual(report["initrd_crc"], zlib.crc32(served))
        lines = stub_lines(boot)
        self.assertIn("EFI stub: Loaded initrd from ORVEX_EFI_INITRD_MEDIA_GUID device path", lines)
        self.assertNotIn("EFI stub: Loaded initrd from command line option", lines)

    def test_noinitrd_ignores_the_service(self):
        boot = self.boot("noinitrd", {"initrd.lf2": pattern(5000, 7)})
        report = booted(self, boot)
        self.assertEqual(report["initrd"], 0)
