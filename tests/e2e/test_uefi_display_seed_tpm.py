"""The display, seed and TPM records of the UEFI road, end to end: the EDK2
firmware (AAVMF32) starts the image from its shell, the probe kernel reads
the records the loader left and reports them (tests/probe/uefi_display_seed_tpm.cpp).

  - `-device ramfb`: the display record matches the mode, and QEMU's ramfb
    device (read back through fw_cfg) scans exactly that framebuffer;
  - "video=efifb:list": the mode list shows and the boot goes on as soon as a
    key arrives on the serial line;
  - `-device virtio-rng-device`: a 32-byte seed that differs between boots;
    a "RandomSeed" variable set beforehand is merged and deleted;
  - swtpm and `-device tpm-tis-device`: the firmware offers TCG2; the event
    log copy walks cleanly and holds the load-options event in PCR 9 with
    the SHA-256 of the exact load options.
"""
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import images  # noqa: E402
import qemu  # noqa: E402
import uefi  # noqa: E402

SEED_GUID = "1CE1E5BC-7CEB-42F2-81E5-8AADF180F57B"
RAM_BASE = 0x40000000
RAM_MIB = 512
KEY_PROMPT = "Press any key to continue (or wait 10 seconds)"
# The shell's countdown text carries colour codes around "ESC": match a
# plain part of it.
COUNTDOWN = r"seconds to skip"


def fnv1a(data):
    h = 0x811C9DC5
    for b in data:
        h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
    return h


class Edk2Run:
    """One EDK2 boot through uefi.py: the shell runs startup.nsh ("fs0:", the
    pre_commands, then "ORVEX.EFI <options>") from a FAT directory. vars_path:
    a variable store to reuse (default: a fresh copy). answers: (regex, text)
    pairs typed on the serial line, after the countdown's key."""

    def __init__(self, image, options, devices=(), pre_commands=(), vars_path=None, answers=(), timeout=90,
                 keep_vars=False):
        self.work = tempfile.mkdtemp(prefix="display-seed-tpm-", dir=images.cache_dir())
        esp = uefi.make_esp({"ORVEX.EFI": image}, ["fs0:"] + list(pre_commands) + [("ORVEX.EFI " + options).rstrip()],
                            self.work)
        self.vars_path = vars_path or uefi.fresh_vars(self.work)
        args = uefi.edk2_args(esp, self.vars_path, mem=RAM_MIB, extra=devices)
        start = time.monotonic()
        self.boot = uefi.run_interactive(args, [(COUNTDOWN, " ")] + list(answers), timeout)
        self.seconds = time.monotonic() - start
        shutil.rmtree(os.path.join(self.work, "esp") if keep_vars else self.work, ignore_errors=True)


def firmware_missing():
    return not (os.path.exists(uefi.AAVMF_CODE) and os.path.exists(uefi.AAVMF_VARS) and shutil.which(qemu.QEMU))


@unittest.skipIf(firmware_missing(), "AAVMF32 firmware or qemu-system-arm missing")
class UefiDisplaySeedTpmEdk2(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.image = images.make_image(images.make_probe(65536))


    def booted(self, run):
        b = run.boot
        self.assertFalse(b.timed_out, b)
        self.assertIsNotNone(b.report, b)
        self.assertEqual(b.report.get("uefi"), 1, b)
        self.assertEqual(b.report["ok"], 1, b)
        self.assertEqual(b.returncode, 0, b)
        return b.report

    def test_ramfb_display_record_matches_mode(self):
        for name, options in (("with_vamap", ""), ("novamap", "efi=novamap")):
            with self.subTest(name):
                r = self.booted(Edk2Run(self.image, options, devices=["-device", "ramfb"]))
                self.assertEqual(r["fb"], 1)
                self.assertEqual((r["fb_w"], r["fb_h"], r["fb_d"]), (800, 600, 32))
                self.assertEqual(r["fb_line"], 800 * 4)
                self.assertEqual(r["fb_size"], 800 * 4 * 600)
                self.assertEqual(r["fb_rgb"], 0x08100808, "red 8 bits at 16, green 8 at 8 (BGRX)")
                self.assertEqual(r["fb_bx"], 0x08000818, "blue 8 bits at 0, reserved 8 at 24")
                self.assertEqual(r["fb_flags"], 1)
                self.assertEqual(r["fb_hi"], 0)
                self.assertEqual(r["fb_base"] % 4096, 0)
                self.assertTrue(RAM_BASE <= r["fb_base"] and r["fb_base"] + r["fb_size"] <= RAM_BASE + (RAM_MIB << 20))
                self.assertEqual(r["fb_ok"], 1)
                self.assertEqual((r["ramfb"], r["ramfb_ok"]), (1, 1), "ramfb scans the recorded framebuffer")

    def test_no_graphics_output_no_record(self):
        r = self.booted(Edk2Run(self.image, ""))
        self.assertEqual(r["fb"], 0)

    def test_mode_list_goes_on_after_a_key(self):
        run = Edk2Run(self.image, "video=efifb:list", devices=["-device", "ramfb"], answers=[(re.escape(KEY_PROMPT), "k")])
        r = self.booted(run)
        text = run.boot.stdout.replace("\r", "")
        # QEMU's ramfb as this firmware drives it: three modes, 800x600 current.
        self.assertIn("Available graphics modes are 0-2\n"
                      "  * = current mode\n"
                      "  - = unusable mode\n"
                      "Mode   0   : Resolution 640x480-bgr\n"
                      "Mode   1 * : Resolution 800x600-bgr\n"
                      "Mode   2   : Resolution 1024x768-bgr\n"
                      "\n" + KEY_PROMPT + "\n", text)
        # The same boot without the list: the key must have saved the wait.
        plain = Edk2Run(self.image, "video=efifb:auto,mode=1", devices=["-device", "ramfb"])
        self.booted(plain)
        self.assertLess(run.seconds, plain.seconds + 5.0, "the key ends the 10-second wait")
        self.assertEqual((r["fb_w"], r["fb_h"], r["ramfb_ok"]), (800, 600, 1), "the list changes no mode")

    def test_mode_choice_switches_the_device(self):
        rows = [
            ("auto_takes_largest", "video=efifb:auto", (1024, 768)),
            ("mode_number", "video=efifb:mode=0", (640, 480)),
            ("resolution_and_format", "video=efifb:640x480-bgr", (640, 480)),
            ("unknown_resolution_keeps_mode", "video=efifb:1280x1024", (800, 600)),
        ]
        for name, options, size in rows:
            with self.subTest(name):
                run = Edk2Run(self.image, options, devices=["-device", "ramfb"])
                r = self.booted(run)
                self.assertEqual((r["fb_w"], r["fb_h"]), size)
                self.assertEqual((r["fb_line"], r["fb_size"]), (size[0] * 4, size[0] * 4 * size[1]))
                self.assertEqual(r["ramfb_ok"], 1, "the device scans the recorded mode")
                if name == "unknown_resolution_keeps_mode":
                    self.assertIn("ERROR: Couldn't find requested mode", run.boot.stdout)

    def test_seed_from_rng_differs_between_boots(self):
        digests = []
        for _ in range(2):
            r = self.booted(Edk2Run(self.image, "", devices=["-device", "virtio-rng-device"]))
            self.assertEqual((r["seed"], r["seed_size"]), (1, 32))
            digests.append(r["seed_fnv"])
        self.assertNotEqual(digests[0], digests[1])

    def test_random_seed_variable_merged_then_deleted(self):
        data = bytes(range(0x31, 0x31 + 16))
        setvar = "setvar RandomSeed -guid %s -bs -rt -nv =%s" % (SEED_GUID, data.hex())
        first = Edk2Run(self.image, "", pre_commands=[setvar], keep_vars=True)
        self.addCleanup(shutil.rmtree, first.work, True)
        r = self.booted(first)
        self.assertEqual((r["seed"], r["seed_size"]), (1, 16), "the variable alone is the seed (no RNG)")
        self.assertEqual(r["seed_fnv"], fnv1a(data), "its bytes, unchanged")
        # Same variable store: the variable is gone, so there is no seed.
        second = Edk2Run(self.image, "", vars_path=first.vars_path)
        self.assertEqual(self.booted(second)["seed"], 0)
        # With the RNG as well: 32 RNG bytes first, then the variable's 16.
        both = Edk2Run(self.image, "", pre_commands=[setvar], devices=["-device", "virtio-rng-device"])
        self.assertEqual(self.booted(both)["seed_size"], 48)

    @unittest.skipIf(not shutil.which("swtpm"), "swtpm missing")
    def test_tpm_event_log_and_load_options_measurement(self):
        state = tempfile.mkdtemp(prefix="orvex-swtpm-")
        sock = os.path.join(state, "sock")
        subprocess.run(["swtpm_setup", "--tpm2", "--tpmstate", state, "--createek", "--overwrite"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        tpm = subprocess.Popen(["swtpm", "socket", "--tpm2", "--tpmstate", "dir=" + state, "--ctrl",
                                "type=unixio,path=" + sock], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(100):
                if os.path.exists(sock):
                    break
                time.sleep(0.05)
            options = "efi=novamap measured=yes"
            run = Edk2Run(self.image, options, devices=[
                "-chardev", "socket,id=chrtpm,path=" + sock, "-tpmdev", "emulator,id=tpm0,chardev=chrtpm",
                "-device", "tpm-tis-device,tpmdev=tpm0"])
            r = self.booted(run)
        finally:
            tpm.kill()
            tpm.wait()
            shutil.rmtree(state, ignore_errors=True)
        self.assertEqual((r["tpm"], r["tpm_ver"]), (1, 2), run.boot)
        self.assertEqual(r["tpm_walk"], 1, "the copy parses event by event to exactly its size")
        self.assertEqual(r["tpm_tag"], 1, "the load-options event is in the copy")
        # The shell hands the whole line (program name first) with its NUL.
        load_options = ("ORVEX.EFI " + options).encode("utf-16-le") + b"\0\0"
        self.assertEqual(r["tpm_sha256"], hashlib.sha256(load_options).hexdigest())


if __name__ == "__main__":
    unittest.main()
