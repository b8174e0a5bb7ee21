"""The image cache of the end-to-end tests: probe kernels, XZ streams and
boot images made at test time into a cache directory inside the target
build (ORVEX_TARGET_DIR, default build/target), keyed by their inputs, so
that tests that share a file build it once (parallel tests too: each file is
made under a lock).

  make_probe(size, uart, incompressible)    probe kernel padded to `size` bytes
  compress(kernel, check, preset)           the kernel's XZ stream, as mkimage makes it
  make_image(kernel, bss, stream, name)     boot image (tools/mkimage.sh)
"""
import fcntl
import hashlib
import os
import subprocess
import tempfile

import probe

TOP = probe.TOP


def target_dir():
    return os.environ.get("ORVEX_TARGET_DIR") or os.path.join(TOP, "build", "target")


def cache_dir():
    d = os.environ.get("ORVEX_E2E_CACHE") or os.path.join(target_dir(), "e2e-cache")
    os.makedirs(d, exist_ok=True)
    return d


def digest(*parts):
    """A short key for cache file names over `parts` (bytes or anything str())."""
    h = hashlib.sha256()
    for p in parts:
        h.update(p if isinstance(p, bytes) else str(p).encode())
        h.update(b"\0")
    return h.hexdigest()[:20]


def file_digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def atomic_write(path, data):
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path))
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def _link_inputs_digest():
    """Changes whenever a piece of the image link changes."""
    env = os.path.join(target_dir(), "image", "link.env")
    with open(env) as f:
        text = f.read()
    parts = [text, file_digest(os.path.join(TOP, "tools", "mkimage.sh")),
             file_digest(os.path.join(TOP, "tools", "check_relocs.py"))]
    for line in text.splitlines():
        if line.startswith(("ORVEX_IMAGE_OBJECTS=", "ORVEX_IMAGE_LIBS=", "ORVEX_LDSCRIPT=", "ORVEX_PAYLOAD_SOURCE=")):
            for path in line.split("=", 1)[1].strip("'").split():
                if os.path.exists(path):
                    parts.append("%s:%d" % (path, os.stat(path).st_mtime_ns))
    return digest(*parts)


class Lock:
    """Exclusive lock on `path`.lock: parallel tests build each file once."""

    def __init__(self, path):
        self.path = path + ".lock"

    def __enter__(self):
        self.fd = os.open(self.path, os.O_CREAT | os.O_RDWR, 0o644)
        fcntl.flock(self.fd, fcntl.LOCK_EX)

    def __exit__(self, *exc):
        fcntl.flock(self.fd, fcntl.LOCK_UN)
        os.close(self.fd)


def make_probe(size=65536, uart=None, incompressible=False):
    """A probe kernel of exactly `size` bytes that reports on the PL011 at
    `uart` (None: QEMU virt's); `incompressible`: random filler."""
    base = os.path.join(target_dir(), "tests", "probe", "probe.bin")
    tag = ("" if uart is None else "-uart%x" % uart) + ("-random" if incompressible else "")
    out = os.path.join(cache_dir(), "probe-%s-%d%s.bin" % (digest(file_digest(base)), size, tag))
    with Lock(out):
        if not os.path.exists(out):
            tmp = out + ".%d.tmp" % os.getpid()
            options = ([] if uart is None else ["--uart", "0x%x" % uart]) + (
                ["--random-filler"] if incompressible else [])
            subprocess.run(["python3", os.path.join(TOP, "tools", "mkprobe.py"), base, tmp, "--size", str(size)]
                           + options, check=True)
            os.replace(tmp, out)
    return out


def compress(kernel, check="crc32", extra=(), preset="9e"):
    """The kernel compressed as mkimage does (or with another check, or
    another preset: 0 is many times faster on large kernels)."""
    out = os.path.join(cache_dir(), "stream-%s.xz" % digest(file_digest(kernel), check, preset, *extra))
    with Lock(out):
        if os.path.exists(out):
            return out
        data = subprocess.run(["xz", "--format=xz", "--check=" + check, "--arm",
                               "--lzma2=preset=%s,dict=128MiB" % preset, "-T1", "--stdout", *extra, kernel],
                              check=True, stdout=subprocess.PIPE).stdout
        atomic_write(out, data)
    return out


def make_image(kernel, bss=None, stream=None, name=None):
    """Boot image from `kernel` (its size becomes the size word). `stream`:
    a ready XZ stream file to link instead of compressing the kernel. For
    probe kernels the kernel bss defaults to the probe's 64 KiB stack."""
    if bss is None:
        bss = 65536 if probe.is_probe(kernel) else 0
    key = digest(file_digest(kernel), bss, file_digest(stream) if stream else "-", _link_inputs_digest())
    out = os.path.join(cache_dir(), "%s-%s.img" % (name or "image", key))
    with Lock(out):
        if not os.path.exists(out):
            env = dict(os.environ, ORVEX_TARGET_DIR=target_dir())
            if stream:
                env["ORVEX_XZ_STREAM"] = stream
            tmp = out + ".%d.tmp" % os.getpid()
            subprocess.run([os.path.join(TOP, "tools", "mkimage.sh"), kernel, tmp, str(bss)], check=True, env=env,
                           stdout=subprocess.DEVNULL)
            os.replace(tmp + ".elf", out + ".elf")
            os.replace(tmp, out)
    return out
