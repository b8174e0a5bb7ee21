"""gdb-multiarch attached to QEMU's gdb stub: registers and memory at a
breakpoint, or of a boot that should have stopped."""
import os
import re
import socket
import subprocess
import tempfile
import time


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
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         env=dict(os.environ, QEMU_AUDIO_DRV="none"))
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


def registers_at(qemu_args, addr, timeout=30):
    """Starts QEMU stopped, runs to a hardware breakpoint at `addr` and
    returns (hit, {name: value}) with every register gdb shows there
    (general registers and the system registers QEMU offers, e.g. SCTLR,
    TTBR0, DACR)."""
    out = gdb_session(qemu_args + ["-S"], ["hbreak *0x%x" % addr, "continue", "info registers",
                                           "info all-registers", "kill"], settle=0.3, timeout=timeout)
    regs = {}
    for line in out.splitlines():
        m = re.match(r"^([A-Za-z][A-Za-z0-9_]*)\s+(0x[0-9a-f]+)", line)
        if m and m.group(1) not in regs:
            regs[m.group(1)] = int(m.group(2), 16)
    return "Breakpoint 1," in out and regs.get("pc") == addr, regs


def stack_at_entries(qemu_args, entries, stop, timeout=60):
    """Starts QEMU stopped and runs it to `stop`, recording the pc and sp at
    each pass through an address in `entries`. Returns (reached, [(pc, sp)])
    in the order of the passes."""
    commands = []
    for addr in sorted(set(entries)):
        commands += ["break *0x%x" % addr, "commands", "silent",
                     "printf \"<<entry 0x%08x 0x%08x>>\\n\", $pc, $sp", "continue", "end"]
    commands += ["hbreak *0x%x" % stop, "continue", "printf \"<<stop 0x%08x>>\\n\", $pc", "kill"]
    try:
        out = gdb_session(qemu_args + ["-S"], commands, settle=0.3, timeout=timeout)
    except subprocess.TimeoutExpired:
        return False, []
    passes = [(int(pc, 16), int(sp, 16)) for pc, sp in re.findall(r"<<entry (0x[0-9a-f]+) (0x[0-9a-f]+)>>", out)]
    reached = re.search(r"<<stop (0x[0-9a-f]+)>>", out)
    return bool(reached) and int(reached.group(1), 16) == stop, passes
