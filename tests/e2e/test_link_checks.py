"""The build's link checks: the relocation check refuses what would be wrong
at another run address, and the image link refuses a layout that breaks the
rule the self-move relies on."""
import os
import shlex
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import image_info  # noqa: E402
import images  # noqa: E402

CHECK = os.path.join(images.TOP, "tools", "check_relocs.py")
CC = "arm-none-eabi-gcc"


def link_env():
    env = {}
    with open(os.path.join(images.target_dir(), "image", "link.env")) as f:
        for line in f:
            if "=" in line and not line.startswith("#"):
                k, v = line.rstrip("\n").split("=", 1)
                env[k] = v.strip("'")
    return env


def build_elf(tmp, source, extra_ld=()):
    src = os.path.join(tmp, "t.S")
    with open(src, "w") as f:
        f.write(source)
    elf = os.path.join(tmp, "t.elf")
    subprocess.run([CC, "-marm", "-march=armv7-a", "-nostdlib", "-static", "-Wl,--emit-relocs", "-Wl,-Ttext=0",
                    "-Wl,--no-warn-rwx-segments", *extra_ld, "-o", elf, src], check=True, stdout=subprocess.PIPE,
                   stderr=subprocess.PIPE)
    return elf


HEADER = """\t.syntax unified
\t.arm
\t.text
\t.global _start
_start:
\tldr r0, 1f
\tbx lr
\t.p2align 2
"""


class RelocationCheck(unittest.TestCase):
    def test_table(self):
        rows = [
            # name, assembly after the header, extra check arguments, passes, text in the complaint
            ("PC-relative distance to data", "1:\t.word value - 1b\n\t.data\nvalue:\t.word 7\n", [], True, None),
            ("pointer stored in data", "1:\t.word 0\n\t.data\ntable:\t.word _start\n", [], False, "absolute ABS32"),
            ("pointer in an allowed range", "1:\t.word 0\n\t.data\n\t.global lo, hi\nlo:\t.word _start\nhi:\n",
             ["--allow-range", "lo:hi"], True, None),
            ("pointer just past an allowed range",
             "1:\t.word 0\n\t.data\n\t.global lo, hi\nlo:\t.word 0\nhi:\t.word _start\n",
             ["--allow-range", "lo:hi"], False, "absolute ABS32"),
            ("absolute constant", "1:\t.word constant\n\t.global constant\n\t.set constant, 0x1234\n", [], True,
             None),
            ("distance to a constant", "1:\t.word constant - 1b\n\t.global constant\n\t.set constant, 0x1234\n", [],
             False, "relative REL32 to the constant"),
            ("GOT entry for an unlisted symbol", "1:\t.word value(GOT)\n\t.data\n\t.global value\nvalue:\t.word 7\n",
             [], False, "GOT entry for value"),
            ("GOT entry for the allowed symbol",
             "1:\t.word value(GOT)\n\t.data\n\t.global value\nvalue:\t.word 7\n", ["--allow-got", "value"], True,
             None),
        ]
        for name, body, args, passes, text in rows:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                elf = build_elf(tmp, HEADER + body)
                p = subprocess.run(["python3", CHECK, *args, elf], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                   text=True)
                self.assertEqual(p.returncode == 0, passes, p.stdout)
                if text:
                    self.assertIn(text, p.stdout)


class ImageLayoutRule(unittest.TestCase):
    """The cache routines that run from the old place during a move must lie
    below startup_in_place + MOVE_CODE_REACH: a link that pushes them up fails."""

    def link(self, tmp, extra_source):
        env = link_env()
        objs = shlex.split(env["ORVEX_IMAGE_OBJECTS"])
        stream = images.compress(images.make_probe(64 * 1024))
        payload = os.path.join(tmp, "payload.o")
        subprocess.run([env["ORVEX_CC"], "-c", "-x", "assembler-with-cpp", '-DPAYLOAD_STREAM="%s"' % stream,
                        "-DKERNEL_SIZE=65536", "-DKERNEL_BSS=0", env["ORVEX_PAYLOAD_SOURCE"], "-o", payload],
                       check=True)
        extra = []
        if extra_source:
            src = os.path.join(tmp, "extra.S")
            with open(src, "w") as f:
                f.write(extra_source)
            extra = [os.path.join(tmp, "extra.o")]
            subprocess.run([env["ORVEX_CC"], "-c", src, "-o", extra[0]], check=True)
        return subprocess.run(
            [env["ORVEX_CC"], "-nostdlib", "-static", "-T", env["ORVEX_LDSCRIPT"], "-Wl,--gc-sections",
             "-Wl,--no-warn-rwx-segments", *shlex.split(env["ORVEX_IMAGE_LDFLAGS"]), "-o",
             os.path.join(tmp, "image.elf"), *extra, *objs, payload, "-Wl,--start-group",
             *shlex.split(env["ORVEX_IMAGE_LIBS"]), "-Wl,--end-group"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    def test_rule(self):
        rows = [
            ("the image as built links", "", True),
            ("MOVE_CODE_REACH more bytes before the clean routines fail the link",
             "\t.section .text.cache_ops, \"ax\"\n\t.global layout_padding\nlayout_padding:\n\t.space 0x%x\n"
             % image_info.MOVE_CODE_REACH, False),
        ]
        for name, extra, links in rows:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                p = self.link(tmp, extra)
                self.assertEqual(p.returncode == 0, links, p.stdout)
                if not links:
                    self.assertIn("below startup_in_place + 0x%x" % image_info.MOVE_CODE_REACH, p.stdout)


if __name__ == "__main__":
    unittest.main()
