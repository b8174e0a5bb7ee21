"""Boot images under qemu-system-arm and read the probe kernel's report.

Used by every end-to-end test (python3 -m unittest). Images and probes are
made at test time into a cache directory inside the target build
(ORVEX_TARGET_DIR, default build/target), keyed by their inputs, so tests
that share an image build it once.

Main entry points:
  make_probe(size)                          probe kernel padded to `size` bytes
  make_image(kernel, bss=0, stream=None)    boot image (tools/mkimage.sh)
  boot_kernel(image, ...)                   QEMU -kernel
  boot_uboot(image, addr, ...)              U-Boot bootz at `addr`
  boot_loader(image, addr, r1, r2, ...)     image put at `addr` with -device
                                            loader, entered by a start shim
  virt_dtb(mem)                             QEMU's own virt tree, dumped
  inspect_halted(...)                       attach gdb to a stopped boot
Each boot returns a Boot record: exit code, the parsed PROBE line (dict or
None), and the whole output.
"""
import fcntl
import hashlib
import os
import re
import socket
import struct
import subprocess
import tempfile
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
QEMU = "qemu-system-arm"
UBOOT_BIN = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
RAM_BASE = 0x40000000

# Probe exit-status bits (probe/probe.h).
PROBE_BAD_CHECKSUM = 1
PROBE_R0_NOT_ZERO = 2
PROBE_MMU_OR_DCACHE_ON = 4
PROBE_BAD_MODE = 8
PROBE_UEFI_CHECKS_FAILED = 16

HALT_TEXTS = {
    "magic": "Input is not in the XZ format (wrong magic bytes)",
    "unsupported": "Input was encoded with settings that are not supported by this XZ decoder",
    "corrupt": "XZ-compressed data is corrupt",
    "memory": "XZ decompressor ran out of memory",
    "bug": "Bug in the XZ decompressor",
}


def target_dir():
    return os.environ.get("ORVEX_TARGET_DIR") or os.path.join(TOP, "build", "target")


def cache_dir():
    d = os.environ.get("ORVEX_E2E_CACHE") or os.path.join(target_dir(), "e2e-cache")
    os.makedirs(d, exist_ok=True)
    return d


def _digest(*parts):
    h = hashlib.sha256()
    for p in parts:
        h.update(p if isinstance(p, bytes) else str(p).encode())
        h.update(b"\0")
    return h.hexdigest()[:20]


def _file_digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def _atomic_write(path, data):
    fd, tmp = tempfile.mkstemp(dir=os.path.dirname(path))
    with os.fdopen(fd, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def _link_inputs_digest():
    """Changes whenever a piece of the image link changes."""
    env = os.path.join(target_dir(), "image", "link.env")
    with open(env) as f:
        text = f.read()
    parts = [text, _file_digest(os.path.join(TOP, "tools", "mkimage.sh")),
             _file_digest(os.path.join(TOP, "tools", "check_relocs.py"))]
    for line in text.splitlines():
        if line.startswith(("ORVEX_IMAGE_OBJECTS=", "ORVEX_IMAGE_LIBS=", "ORVEX_LDSCRIPT=", "ORVEX_PAYLOAD_SOURCE=")):
            for path in line.split("=", 1)[1].strip("'").split():
                if os.path.exists(path):
                    parts.append("%s:%d" % (path, os.stat(path).st_mtime_ns))
    return _digest(*parts)


class _Lock:
    """Exclusive lock on `path`.lock: parallel tests build each file once."""

    def __init__(self, path):
        self.path = path + ".lock"

    def __enter__(self):
        self.fd = os.open(self.path, os.O_CREAT | os.O_RDWR, 0o644)
        fcntl.flock(self.fd, fcntl.LOCK_EX)

    def __exit__(self, *exc):
        fcntl.flock(self.fd, fcntl.LOCK_UN)
        os.close(self.fd)


def make_probe(size=65536):
    """A probe kernel of exactly `size` bytes."""
    base = os.path.join(target_dir(), "tests", "probe", "probe.bin")
    out = os.path.join(cache_dir(), "probe-%s-%d.bin" % (_digest(_file_digest(base)), size))
    with _Lock(out):
        if not os.path.exists(out):
            tmp = out + ".%d.tmp" % os.getpid()
            subprocess.run(["python3", os.path.join(TOP, "tools", "mkprobe.py"), base, tmp, "--size", str(size)],
                           check=True)
            os.replace(tmp, out)
    return out


def compress(kernel, check="crc32", extra=()):
    """The kernel compressed as mkimage does (or with another check)."""
    out = os.path.join(cache_dir(), "stream-%s.xz" % _digest(_file_digest(kernel), check, *extra))
    with _Lock(out):
        if os.path.exists(out):
            return out
        data = subprocess.run(["xz", "--format=xz", "--check=" + check, "--arm", "--lzma2=preset=9e,dict=128MiB",
                               "-T1", "--stdout", *extra, kernel], check=True, stdout=subprocess.PIPE).stdout
        _atomic_write(out, data)
    return out


def make_image(kernel, bss=None, stream=None, name=None):
    """Boot image from `kernel` (its size becomes the size word). `stream`:
    a ready XZ stream file to link instead of compressing the kernel. For
    probe kernels the kernel bss defaults to the probe's 64 KiB stack."""
    if bss is None:
        bss = 65536 if is_probe(kernel) else 0
    key = _digest(_file_digest(kernel), bss, _file_digest(stream) if stream else "-", _link_inputs_digest())
    out = os.path.join(cache_dir(), "%s-%s.img" % (name or "image", key))
    with _Lock(out):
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


def is_probe(path):
    with open(path, "rb") as f:
        head = f.read(8)
    return len(head) == 8 and struct.unpack_from("<I", head, 4)[0] == 0x5056524F


def image_symbols(image):
    """Link-time addresses (= file offsets) of the image's symbols."""
    out = subprocess.run(["arm-none-eabi-nm", image + ".elf"], check=True, stdout=subprocess.PIPE, text=True).stdout
    syms = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 3:
            syms[parts[2]] = int(parts[0], 16)
    return syms


def image_layout(image):
    """Sizes the move test uses: kernel size, startup_in_place, stack top..."""
    syms = image_symbols(image)
    with open(image, "rb") as f:
        data = f.read()
    off = syms["uncompressed_size_word"]
    return dict(
        size=struct.unpack_from("<I", data, off)[0],
        in_place=syms["startup_in_place"],
        restart=syms["startup_restart"],
        stack_top=syms["startup_stack_top"],
        bss_end=syms["__bss_end"],
        heap_end=syms["decompressor_heap_end"],
        file_size=len(data),
        symbols=syms,
    )


class Boot:
    def __init__(self, returncode, stdout, stderr, timed_out=False):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        self.timed_out = timed_out
        self.report = parse_report(stdout)

    def __repr__(self):
        return "Boot(rc=%r, timed_out=%r, report=%r, tail=%r)" % (
            self.returncode, self.timed_out, self.report, self.stdout[-600:])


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


def base_args(machine="virt", cpu="cortex-a15", mem=256, virtualization=False, machine_opts=""):
    m = machine
    if virtualization:
        m += ",virtualization=on"
    if machine_opts:
        m += "," + machine_opts
    return [QEMU, "-M", m, "-cpu", cpu, "-m", str(mem), "-nographic", "-nic", "none", "-monitor", "none",
            "-semihosting-config", "enable=on,target=native"]


def run(args, timeout=60, stdin_data=None):
    """Runs QEMU to its end; returns a Boot."""
    try:
        p = subprocess.run(args, input=stdin_data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=timeout, text=True, errors="replace")
        return Boot(p.returncode, p.stdout, p.stderr)
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
        err = e.stderr.decode(errors="replace") if isinstance(e.stderr, bytes) else (e.stderr or "")
        return Boot(None, out, err, timed_out=True)


def boot_kernel(image, timeout=60, dtb=None, extra=(), **machine):
    """QEMU -kernel IMAGE (loaded at RAM base + 0x10000)."""
    args = base_args(**machine) + ["-kernel", image]
    if dtb:
        args += ["-dtb", dtb]
    return run(args + list(extra), timeout)


def boot_uboot(image, addr, timeout=60, extra=(), **machine):
    """U-Boot from -bios; the image placed at `addr` by -device loader and
    started with `bootz addr - ${fdtcontroladdr}` typed on the console."""
    args = base_args(**machine) + ["-bios", UBOOT_BIN, "-serial", "stdio",
                                   "-device", "loader,file=%s,addr=0x%x,force-raw=on" % (image, addr)]
    args = [a for a in args if a != "-nographic"] + ["-display", "none"]
    commands = " \r \rbootz 0x%x - ${fdtcontroladdr}\r" % addr
    return _run_with_input(args + list(extra), commands, timeout)


def _run_with_input(args, text, timeout):
    p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         errors="replace")
    try:
        out, err = p.communicate(text, timeout=timeout)
        return Boot(p.returncode, out, err)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        return Boot(None, out, err, timed_out=True)


def start_shim(r1, r2, entry, r0=0):
    """ARM code that sets r0-r2 and jumps to `entry` (24 bytes + 16 data)."""
    code = [
        0xE59F0008,  # ldr r0, [pc, #8]
        0xE59F1008,  # ldr r1, [pc, #8]
        0xE59F2008,  # ldr r2, [pc, #8]
        0xE59FF008,  # ldr pc, [pc, #8]
    ]
    return struct.pack("<8I", *code, r0, r1, r2, entry)


def _shim_file(r1, r2, entry):
    data = start_shim(r1, r2, entry)
    path = os.path.join(cache_dir(), "shim-%s.bin" % _digest(data))
    if not os.path.exists(path):
        _atomic_write(path, data)
    return path


# Without -kernel QEMU puts its own tree in [RAM base, RAM base + 1 MiB) and
# refuses -device loader files that overlap it: place nothing there.
SHIM_ADDR = 0x40100000


def loader_args(image, addr, r1, r2, blobs=(), shim_addr=SHIM_ADDR):
    """-device loader arguments: blobs [(file, addr)], the image at `addr`,
    and the start shim (where the CPU starts) at `shim_addr`."""
    args = []
    for path, where in blobs:
        args += ["-device", "loader,file=%s,addr=0x%x,force-raw=on" % (path, where)]
    args += ["-device", "loader,file=%s,addr=0x%x,force-raw=on" % (image, addr)]
    args += ["-device", "loader,file=%s,addr=0x%x,force-raw=on,cpu-num=0" % (_shim_file(r1, r2, addr), shim_addr)]
    return args


def boot_loader(image, addr, r1, r2, blobs=(), timeout=60, extra=(), shim_addr=SHIM_ADDR, **machine):
    """The image placed at `addr`, entered from a shim with r0 = 0, r1, r2."""
    args = base_args(**machine) + loader_args(image, addr, r1, r2, blobs, shim_addr)
    return run(args + list(extra), timeout)


def virt_dtb(mem=256, machine="virt", cpu="cortex-a15", virtualization=False):
    """QEMU's device tree for that machine, as a file."""
    path = os.path.join(cache_dir(), "virt-%s.dtb" % _digest(mem, machine, cpu, virtualization))
    if not os.path.exists(path):
        tmp = path + ".%d.tmp" % os.getpid()
        m = machine + (",virtualization=on" if virtualization else "") + ",dumpdtb=" + tmp
        subprocess.run([QEMU, "-M", m, "-cpu", cpu, "-m", str(mem), "-nographic", "-nic", "none"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.replace(tmp, path)
    return path


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def _wait_for_port(port, process, limit=20.0):
    """Waits until QEMU's gdb stub listens (QEMU may start slowly under load).
    Looks at the socket table instead of connecting: a connection would stop
    the guest."""
    end = time.time() + limit
    want = ":%04X" % port
    while time.time() < end and process.poll() is None:
        try:
            with open("/proc/net/tcp") as f:
                for line in f.readlines()[1:]:
                    fields = line.split()
                    if fields[1].endswith(want) and fields[3] == "0A":
                        return
        except OSError:
            return
        time.sleep(0.05)


def gdb_session(qemu_args, commands, settle=1.0, timeout=60):
    """Starts QEMU with a gdb stub, lets it run `settle` seconds, attaches
    gdb-multiarch (which stops the CPU) and runs `commands`. Returns gdb's
    output. QEMU is ended afterwards."""
    port = free_port()
    q = subprocess.Popen(qemu_args + ["-gdb", "tcp:127.0.0.1:%d" % port], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        _wait_for_port(port, q)
        time.sleep(settle)
        script = ["set pagination off", "set confirm off", "target remote 127.0.0.1:%d" % port] + list(commands)
        fd, path = tempfile.mkstemp(suffix=".gdb")
        with os.fdopen(fd, "w") as f:
            f.write("\n".join(script) + "\n")
        try:
            g = subprocess.run(["gdb-multiarch", "-q", "-batch", "-nx", "-x", path], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True, errors="replace", timeout=timeout)
        finally:
            os.unlink(path)
        return g.stdout
    finally:
        q.kill()
        out, _ = q.communicate()
        gdb_session.last_qemu_output = out.decode(errors="replace")


def inspect_halted(qemu_args, dumps=(), settle=1.0):
    """Attaches to a boot that should have stopped. Returns a dict with the
    registers (r0-r15, cpsr as ints), the text r0 points at ("r0_text") and,
    for each (addr, length) in `dumps`, the bytes read there, under the key
    (addr, length)."""
    files = []
    commands = ["info registers"]
    for addr, length in dumps:
        fd, path = tempfile.mkstemp(suffix=".bin")
        os.close(fd)
        files.append(path)
        commands.append("dump binary memory %s 0x%x 0x%x" % (path, addr, addr + length))
    # Last, as it fails when r0 holds no readable address.
    commands.append("printf \"<<r0:%s>>\\n\", (char *)$r0")
    commands.append("kill")
    try:
        out = gdb_session(qemu_args, commands, settle)
        regs = {}
        for line in out.splitlines():
            m = re.match(r"^(r\d+|sp|lr|pc|cpsr)\s+(0x[0-9a-f]+)", line)
            if m:
                regs[m.group(1)] = int(m.group(2), 16)
        m = re.search(r"<<r0:(.*)>>", out)
        result = dict(regs=regs, output=out, r0_text=m.group(1) if m else None,
                      qemu_output=gdb_session.last_qemu_output)
        for (addr, length), path in zip(dumps, files):
            with open(path, "rb") as f:
                result[(addr, length)] = f.read()
        return result
    finally:
        for path in files:
            os.unlink(path)


def read_c_string(qemu_args, addr_expr, settle=1.0):
    """Text at the address that a gdb expression (e.g. "$r0") yields."""
    out = gdb_session(qemu_args, ["printf \"<<%%s>>\\n\", (char *)%s" % addr_expr, "kill"], settle)
    m = re.search(r"<<(.*)>>", out)
    return m.group(1) if m else None


def break_at(qemu_args, addr, timeout=30, words=(), skip=0, r0_text=False):
    """Starts QEMU stopped, runs to a hardware breakpoint at `addr` (passing
    it `skip` times first) and returns (hit, registers) with the general
    registers and SCTLR/HSCTLR, and the 32-bit words at the addresses in
    `words` as registers["mem"]; with `r0_text`, the text r0 points at as
    registers["r0_text"]."""
    reads = ["printf \"<<mem 0x%%08x 0x%%08x>>\\n\", %d, *(unsigned int *)%d" % (w, w) for w in words]
    if r0_text:
        reads.append("printf \"<<r0:%s>>\\n\", (char *)$r0")
    try:
        out = gdb_session(qemu_args + ["-S"], ["hbreak *0x%x" % addr, "ignore 1 %d" % skip, "continue",
                                               "info registers"] + reads +
                          ["kill"], settle=0.3, timeout=timeout)
    except subprocess.TimeoutExpired:
        return False, {}
    regs = {}
    for line in out.splitlines():
        m = re.match(r"^(r\d+|sp|lr|pc|cpsr|SCTLR|HSCTLR)\s+(0x[0-9a-f]+)", line)
        if m and m.group(1) not in regs:
            regs[m.group(1)] = int(m.group(2), 16)
    regs["mem"] = {int(a, 16): int(v, 16) for a, v in re.findall(r"<<mem (0x[0-9a-f]+) (0x[0-9a-f]+)>>", out)}
    m = re.search(r"<<r0:(.*)>>", out)
    regs["r0_text"] = m.group(1) if m else None
    regs["qemu_output"] = gdb_session.last_qemu_output
    return "Breakpoint 1," in out and regs.get("pc") == addr, regs


def got_entry_offset(image):
    """File offset of libfdt's GOT entry for __stack_chk_guard: the one word
    of .data that holds the guard's link-time address."""
    syms = image_symbols(image)
    with open(image, "rb") as f:
        data = f.read()
    start = struct.unpack_from("<I", data, 0x70)[0]  # BaseOfData
    hits = [off for off in range(start, len(data), 4)
            if struct.unpack_from("<I", data, off)[0] == syms["__stack_chk_guard"]]
    if len(hits) != 1:
        raise AssertionError("expected one GOT entry for the guard, found %d" % len(hits))
    return hits[0], syms["__stack_chk_guard"]


def halt_loop_offset(image):
    """File offset of the branch-to-itself in halt_with_message."""
    out = subprocess.run(["arm-none-eabi-nm", "-S", image + ".elf"], check=True, stdout=subprocess.PIPE,
                         text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[3] == "halt_with_message":
            start, size = int(parts[0], 16), int(parts[1], 16)
            with open(image, "rb") as f:
                data = f.read()
            for off in range(start, start + size, 4):
                if struct.unpack_from("<I", data, off)[0] == 0xEAFFFFFE:
                    return off
    raise AssertionError("no halt loop found in " + image)


def make_dtb(dts, name="tree"):
    """A device tree compiled by dtc from source text."""
    path = os.path.join(cache_dir(), "%s-%s.dtb" % (name, _digest(dts)))
    with _Lock(path):
        if not os.path.exists(path):
            data = subprocess.run(["dtc", "-I", "dts", "-O", "dtb", "-o", "-", "-"], input=dts.encode(),
                                  check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
            _atomic_write(path, data)
    return path


def data_file(data, name="blob"):
    """`data` as a file in the cache (for -device loader)."""
    path = os.path.join(cache_dir(), "%s-%s.bin" % (name, _digest(data)))
    if not os.path.exists(path):
        _atomic_write(path, data)
    return path
