"""orvex-imagecheck on images built from kernels of several sizes, and on
damaged copies, each of which must fail on the field that was damaged."""
import os
import re
import shlex
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import data_files  # noqa: E402
import image_info  # noqa: E402
import images  # noqa: E402
import probe  # noqa: E402

TOOL = os.environ.get("ORVEX_IMAGECHECK") or os.path.join(images.TOP, "build", "host", "tools", "orvex-imagecheck")


def run_tool(path):
    p = subprocess.run([TOOL, path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    fields = {}
    for line in p.stdout.splitlines():
        head = line[:34].strip()
        value = line[35:45].strip()
        if value.startswith("0x"):
            fields.setdefault(head, int(value, 16))
    return p.returncode, p.stdout, fields


class ImageCheckTool(unittest.TestCase):
    def test_images_of_several_payload_sizes(self):
        rows = [
            ("64 KiB probe", images.make_probe(64 * 1024)),
            ("probe whose size is not a multiple of 4", images.make_probe(3 * 64 * 1024 + 3)),
            ("1 MiB probe", images.make_probe(1 << 20)),
            ("one-byte kernel", data_files.data_file(b"\x5a", "kernel-1")),
            ("odd-sized non-probe kernel", data_files.data_file(bytes(range(256)) * 41 + b"abc", "kernel-odd")),
        ]
        linked = os.path.join(images.cache_dir(), "kernel-link.bin")
        os.symlink(images.make_probe(64 * 1024), linked + ".%d.tmp" % os.getpid())
        os.replace(linked + ".%d.tmp" % os.getpid(), linked)
        rows.append(("kernel given as a symbolic link", linked))
        for name, kernel in rows:
            with self.subTest(name):
                image = images.make_image(kernel, name="linked" if os.path.islink(kernel) else None)
                rc, out, fields = run_tool(image)
                self.assertEqual(rc, 0, out)
                self.assertIn("0 checks failed", out)
                syms = image_info.image_symbols(image)
                size = os.path.getsize(kernel)
                self.assertEqual(fields["uncompressed_size_word"], size)
                self.assertEqual(fields["payload start"], syms["payload_start"])
                self.assertEqual(fields["ext[2] size word offset"], syms["uncompressed_size_word"])
                self.assertEqual(fields["payload end (after the size word)"], syms["payload_end"])
                self.assertEqual(fields["stream length"] + 4, syms["payload_end"] - syms["payload_start"])
                self.assertEqual(fields["end of image"], os.path.getsize(image))
                # Probes need their 64 KiB stack above them; other kernels get 0 by default.
                self.assertEqual(fields["ext[3] kernel bss bytes"], 65536 if probe.is_probe(kernel) else 0)
                self.assertEqual(fields["SizeOfImage"] & 0xFFF, 0)
                self.assertGreaterEqual(fields["SizeOfImage"], syms["decompressor_heap_end"],
                                        "the PE image must cover the whole heap")

    def test_empty_kernel_is_refused(self):
        with self.assertRaises(subprocess.CalledProcessError):
            images.make_image(data_files.data_file(b"", "kernel-empty"))

    def test_damaged_images_fail_on_that_field(self):
        image = images.make_image(images.make_probe(64 * 1024))
        with open(image, "rb") as f:
            good = f.read()
        syms = image_info.image_symbols(image)
        ext = struct.unpack_from("<I", good, 0x38)[0]
        size_off = syms["uncompressed_size_word"]
        data_start = struct.unpack_from("<I", good, 0x70)[0]
        size = struct.unpack_from("<I", good, size_off)[0]

        def word(off, value):
            return (off, struct.pack("<I", value))

        rows = [
            ("image magic", word(0x24, 0), "image magic"),
            ("branch not to 0x1000", word(0x20, 0xEA0003F7), "header[0x20] branch"),
            ("end of image word", word(0x2C, len(good) + 0x200), "end of image"),
            ("relocations stripped", (0x56, struct.pack("<H", 0x0307)), "Characteristics"),
            ("SizeOfImage without the heap", word(0x90, data_start + 0x1000), "SizeOfImage"),
            ("entry point outside .text", word(0x68, len(good)), "AddressOfEntryPoint"),
            ("data directory not empty", word(0xB8 + 40, 0x1000), "data directories"),
            ("extension tag", word(ext + 4 * image_info.EXT_TAG, 0), "ext[1] tag"),
            ("heap size in the extension table",
             word(ext + 4 * image_info.EXT_HEAP_SIZE, image_info.DECOMPRESSOR_HEAP_SIZE // 2), "ext[5] heap size"),
            ("size word differs from the stream", word(size_off, size + 1), "xz uncompressed size"),
            ("stream footer damaged", (size_off - 1, b"X"), "xz footer magic"),
            ("slot 0 not the payload end", word(data_start, 0), "slot 0 payload_end"),
            ("two slots alike", word(data_start + 4, struct.unpack_from("<I", good, data_start + 12)[0]),
             "slot 1 heap_next"),
        ]
        for name, (off, data), field in rows:
            with self.subTest(name):
                bad = bytearray(good)
                bad[off:off + len(data)] = data
                path = data_files.data_file(bytes(bad), "damaged")
                rc, out, _ = run_tool(path)
                self.assertEqual(rc, 1, out)
                failing = [l for l in out.splitlines() if "FAIL" in l]
                self.assertTrue(any(l.startswith(field) for l in failing), "%s not among %s" % (field, failing))


class MkimageRunsTheChecker(unittest.TestCase):
    """tools/mkimage.sh runs the image checker: an image whose header breaks a
    rule of the format never leaves it."""

    def test_wrong_header_stops_the_image(self):
        with open(os.path.join(images.target_dir(), "image", "link.env")) as f:
            env_text = f.read()
        cc = re.search(r"^ORVEX_CC='(.*)'$", env_text, re.M).group(1)
        with open(os.path.join(images.TOP, "image", "header.S")) as f:
            header = f.read()
        version = "\t.short\t3, 0\t\t\t\t// image version"
        self.assertIn(version, header)
        rows = [
            ("the header as built", header, True),
            ("image version 4", header.replace(version, version.replace("3, 0", "4, 0")), False),
        ]
        kernel = images.make_probe(64 * 1024)
        for name, source, made in rows:
            with self.subTest(name), tempfile.TemporaryDirectory() as tmp:
                src = os.path.join(tmp, "header.S")
                with open(src, "w") as f:
                    f.write(source)
                obj = os.path.join(tmp, "header.o")
                subprocess.run([cc, "-c", "-I", images.TOP, src, "-o", obj], check=True)
                os.mkdir(os.path.join(tmp, "image"))
                text = re.sub(r"^ORVEX_IMAGE_OBJECTS=.*$", "ORVEX_IMAGE_OBJECTS=%s" % shlex.quote(obj), env_text,
                              flags=re.M)
                with open(os.path.join(tmp, "image", "link.env"), "w") as f:
                    f.write(text)
                out = os.path.join(tmp, "out.img")
                p = subprocess.run([os.path.join(images.TOP, "tools", "mkimage.sh"), kernel, out, "65536"],
                                   env=dict(os.environ, ORVEX_TARGET_DIR=tmp), stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
                self.assertEqual(p.returncode == 0, made, p.stdout)
                self.assertEqual(os.path.exists(out), made)
                if not made:
                    self.assertIn("ImageVersion", p.stdout)
                    self.assertIn("the image checker refuses", p.stdout)


if __name__ == "__main__":
    unittest.main()
