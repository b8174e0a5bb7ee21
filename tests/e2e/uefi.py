"""Start boot images through UEFI firmware under qemu-system-arm.

Builds on qemu.py (QEMU arguments, the Boot record) and images.py. Two firmwares:
  boot_edk2(image, options=None, ...)    EDK2 (AAVMF32) from pflash, the image
      on a FAT directory given to QEMU's fat: driver. options None: the image
      is EFI/BOOT/BOOTARM.EFI and the boot manager starts it; otherwise it is
      \\ORVEX.EFI started by a startup.nsh line "ORVEX.EFI <options>" (the
      shell's countdown is skipped by a key on the serial input).
  boot_uboot_efi(image, bootargs=None, ...)  U-Boot's bootefi; the image
      loaded from a FAT disk with `load` by a bootcmd in an environment image
      (uboot_env), $bootargs become the load options.
Helpers for other tests: make_esp(files, startup=None) (a FAT directory),
fresh_vars() (a new copy of the variable store), run_interactive(args,
answers) (answer serial output with input), edk2_args(esp, vars, ...).
Each boot returns a qemu.Boot (exit code, parsed PROBE line, output).
"""
import os
import re
import shutil
import subprocess
import tempfile
import threading
import time

import images
import qemu

AAVMF_CODE = "/usr/share/AAVMF/AAVMF32_CODE.fd"
AAVMF_VARS = "/usr/share/AAVMF/AAVMF32_VARS.fd"
UBOOT_BIN = qemu.UBOOT_BIN

# What a test can expect in the output.
STUB_BANNER = "EFI stub: Booting Orvex Kernel..."

# The shell's countdown before it runs startup.nsh, as the firmware prints it:
# colour escape sequences stand around "ESC".
SHELL_COUNTDOWN = r"Press (?:\x1b\[[0-9;]*m)*ESC(?:\x1b\[[0-9;]*m)* in \d+ seconds"


def _work_dir():
    d = tempfile.mkdtemp(prefix="uefi-", dir=images.cache_dir())
    return d


def fresh_vars(work=None):
    """A new copy of the firmware's variable store (one per boot)."""
    work = work or _work_dir()
    path = os.path.join(work, "vars.fd")
    shutil.copyfile(AAVMF_VARS, path)
    return path


def make_esp(files, startup=None, work=None):
    """A directory for QEMU's fat: driver. files: {relative path: bytes or
    source file path}; startup: the text of startup.nsh (lines joined with
    CR LF)."""
    work = work or _work_dir()
    esp = os.path.join(work, "esp")
    os.makedirs(esp, exist_ok=True)
    for rel, content in files.items():
        dest = os.path.join(esp, *rel.replace("\\", "/").split("/"))
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        if isinstance(content, (bytes, bytearray)):
            with open(dest, "wb") as f:
                f.write(content)
        else:
            shutil.copyfile(content, dest)
    if startup is not None:
        with open(os.path.join(esp, "startup.nsh"), "wb") as f:
            f.write(("\r\n".join(startup) if isinstance(startup, (list, tuple)) else startup).encode() + b"\r\n")
    return esp


def edk2_args(esp, vars_path, mem=512, extra=(), machine_opts=""):
    args = qemu.base_args(mem=mem, machine_opts=machine_opts)
    args += ["-boot", "menu=on,splash-time=0",
             "-drive", "if=pflash,format=raw,unit=0,file=%s,readonly=on" % AAVMF_CODE,
             "-drive", "if=pflash,format=raw,unit=1,file=%s" % vars_path,
             "-drive", "if=none,id=d0,format=raw,file=fat:%s,readonly=on" % esp,
             "-device", "virtio-blk-device,drive=d0"]
    return args + list(extra)


def run_interactive(args, answers=(), timeout=60, stop=None):
    """Runs QEMU and answers its output in order: once the output after the
    previous answer's match matches answers[i][0] (a regex), answers[i][1] is
    written to its serial input (an optional third item: seconds to wait
    before typing it slowly, one byte at a time). stop: a regex that ends the run (QEMU is
    stopped; returncode None, timed_out False) once the output matches it.
    Returns a qemu.Boot."""
    p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    with p:
        return _interact(p, answers, timeout, stop)


def _end(p):
    """Ends QEMU: terminate, then kill if it does not go within 2 s."""
    p.terminate()
    try:
        p.wait(timeout=2)
    except subprocess.TimeoutExpired:
        p.kill()


def _interact(p, answers, timeout, stop):
    out = bytearray()
    err = bytearray()
    # (regex, text[, delay in seconds before the text is written])
    pending = [(re.compile(a[0].encode() if isinstance(a[0], str) else a[0]), a[1], a[2] if len(a) > 2 else 0)
               for a in answers]

    def drain_err():
        for chunk in iter(lambda: p.stderr.read1(4096), b""):
            err.extend(chunk)

    t = threading.Thread(target=drain_err, daemon=True)
    t.start()
    deadline = time.time() + timeout
    timed_out = False
    searched_from = 0
    stop_regex = re.compile(stop.encode()) if stop else None
    stopped = False
    os.set_blocking(p.stdout.fileno(), False)
    while True:
        if time.time() > deadline:
            timed_out = True
            _end(p)
            break
        try:
            chunk = p.stdout.read1(4096)
        except BlockingIOError:
            chunk = None
        if chunk:
            out.extend(chunk)
            if stop_regex and stop_regex.search(out):
                stopped = True
                _end(p)
                break
            while pending:
                regex, text, delay = pending[0]
                m = regex.search(out, searched_from)
                if not m:
                    break
                searched_from = m.end()
                pending.pop(0)
                data = text.encode() if isinstance(text, str) else text
                try:
                    if delay:
                        # Typed slowly: U-Boot drops input that comes in bursts.
                        time.sleep(delay)
                        for i in range(len(data)):
                            p.stdin.write(data[i:i + 1])
                            p.stdin.flush()
                            time.sleep(0.005)
                    else:
                        p.stdin.write(data)
                        p.stdin.flush()
                except BrokenPipeError:
                    pass
        elif chunk == b"" or p.poll() is not None:
            rest = p.stdout.read() or b""
            out.extend(rest)
            if p.poll() is not None:
                break
        else:
            time.sleep(0.02)
    p.wait()
    t.join(timeout=2)
    return qemu.Boot(None if timed_out or stopped else p.returncode, out.decode(errors="replace"),
                     err.decode(errors="replace"), timed_out=timed_out)


def boot_edk2(image, options=None, files=None, mem=512, extra=(), timeout=60, answers=(), machine_opts="", stop=None):
    """EDK2 starts image: from EFI/BOOT/BOOTARM.EFI when options is None,
    else from a startup.nsh line with those options (the load options then
    hold the whole line, "ORVEX.EFI <options>")."""
    work = _work_dir()
    files = dict(files or {})
    startup = None
    answers = list(answers)
    if options is None:
        files["EFI/BOOT/BOOTARM.EFI"] = image
    else:
        files["ORVEX.EFI"] = image
        startup = ["fs0:", ("ORVEX.EFI " + options).rstrip()]
        # Any key but ESC ends the shell's countdown.
        answers.append((SHELL_COUNTDOWN, " "))
    esp = make_esp(files, startup, work)
    vars_path = fresh_vars(work)
    try:
        return run_interactive(edk2_args(esp, vars_path, mem, extra, machine_opts), answers, timeout, stop)
    finally:
        shutil.rmtree(work, ignore_errors=True)


UBOOT_ENV_SIZE = 0x40000          # the qemu_arm environment: start of flash bank 1
UBOOT_FLASH_BANK = 64 * 1024 * 1024
UBOOT_LOAD_ADDR = 0x40400000


def uboot_env(variables, work=None):
    """A flash-bank image holding a U-Boot environment of exactly these
    variables ({name: value}; mkenvimage), for pflash unit 1. A value may
    hold line feeds."""
    work = work or _work_dir()
    text = os.path.join(work, "env.txt")
    with open(text, "w") as f:
        for name, value in variables.items():
            f.write("%s=%s\n" % (name, value.replace("\n", "\\\n")))
    image = os.path.join(work, "env.bin")
    subprocess.run(["mkenvimage", "-s", "0x%x" % UBOOT_ENV_SIZE, "-o", image, text], check=True)
    with open(image, "r+b") as f:
        f.truncate(UBOOT_FLASH_BANK)
    return image


def boot_uboot_efi(image, bootargs=None, virtualization=False, mem=256, files=None, extra=(), timeout=60,
                   stop=None, answers=()):
    """U-Boot's bootefi starts image, loaded with `load` from a FAT disk
    (EFI/BOOT/BOOTARM.EFI, virtio), with U-Boot's own device tree; bootargs
    become the load options. The commands run from an environment image
    (bootdelay 0), so no serial input is needed."""
    work = _work_dir()
    files = dict(files or {})
    files["EFI/BOOT/BOOTARM.EFI"] = image
    esp = make_esp(files, None, work)
    variables = {
        "bootdelay": "0",
        "bootcmd": "virtio scan; load virtio 0:1 0x%x EFI/BOOT/BOOTARM.EFI; bootefi 0x%x ${fdtcontroladdr}"
                   % (UBOOT_LOAD_ADDR, UBOOT_LOAD_ADDR),
    }
    if bootargs is not None:
        variables["bootargs"] = bootargs
    env = uboot_env(variables, work)
    args = qemu.base_args(mem=mem, virtualization=virtualization)
    args += ["-bios", UBOOT_BIN,
             "-drive", "if=pflash,format=raw,unit=1,file=%s" % env,
             "-drive", "if=none,id=d0,format=raw,file=fat:%s,readonly=on" % esp,
             "-device", "virtio-blk-device,drive=d0"]
    try:
        return run_interactive(args + list(extra), answers, timeout, stop)
    finally:
        shutil.rmtree(work, ignore_errors=True)
