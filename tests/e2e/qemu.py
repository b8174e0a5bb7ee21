"""Boots under qemu-system-arm: QEMU -kernel, U-Boot bootz, and images
placed with -device loader and entered by a start shim. Each boot returns a
Boot record: exit code (the probe's exit status through semihosting), the
parsed PROBE line (dict or None), and the whole output.

  boot_kernel(image, ...)                   QEMU -kernel (kernel_args)
  boot_uboot(image, addr, ...)              U-Boot bootz at `addr` (uboot_args)
  boot_loader(image, addr, r1, r2, ...)     image put at `addr` with -device
                                            loader, entered by a start shim
  handover_args(image, addr, k, tree, ...)  the same, entered at the
                                            hand-over entry
  virt_dtb(mem)                             QEMU's own virt tree, dumped

Images come from images.py, the files placed beside them from
data_files.py, breakpoints and halted boots from gdb.py.
"""
import os
import subprocess

import data_files
import image_info
import images
import probe

QEMU = "qemu-system-arm"
UBOOT_BIN = "/usr/lib/u-boot/qemu_arm/u-boot.bin"
RAM_BASE = 0x40000000
K_VIRT = RAM_BASE + image_info.KERNEL_OFFSET  # QEMU virt: where the kernel runs
MIB = 1 << 20
# No sound: boards with an audio codec (versatilepb) only complain about it.
ENV = dict(os.environ, QEMU_AUDIO_DRV="none")


class Boot:
    def __init__(self, returncode, stdout, stderr, timed_out=False):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        self.timed_out = timed_out
        self.report = probe.parse_report(stdout)

    def __repr__(self):
        return "Boot(rc=%r, timed_out=%r, report=%r, tail=%r)" % (
            self.returncode, self.timed_out, self.report, self.stdout[-600:])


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
                           timeout=timeout, text=True, errors="replace", env=ENV)
        return Boot(p.returncode, p.stdout, p.stderr)
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode(errors="replace") if isinstance(e.stdout, bytes) else (e.stdout or "")
        err = e.stderr.decode(errors="replace") if isinstance(e.stderr, bytes) else (e.stderr or "")
        return Boot(None, out, err, timed_out=True)


def kernel_args(image, dtb=None, extra=(), **machine):
    """The arguments of a QEMU -kernel IMAGE boot (loaded at RAM base +
    0x10000), with -dtb when `dtb` names a tree."""
    return base_args(**machine) + ["-kernel", image] + (["-dtb", dtb] if dtb else []) + list(extra)


def boot_kernel(image, timeout=60, dtb=None, extra=(), **machine):
    """QEMU -kernel IMAGE."""
    return run(kernel_args(image, dtb, extra, **machine), timeout)


def uboot_args(image, addr, extra=(), **machine):
    """(arguments, console input) of a U-Boot boot: U-Boot from -bios, the
    image placed at `addr` by -device loader and started with
    `bootz addr - ${fdtcontroladdr}` typed on the console."""
    args = base_args(**machine) + ["-bios", UBOOT_BIN, "-serial", "stdio",
                                   "-device", "loader,file=%s,addr=0x%x,force-raw=on" % (image, addr)]
    args = [a for a in args if a != "-nographic"] + ["-display", "none"] + list(extra)
    return args, " \r \rbootz 0x%x - ${fdtcontroladdr}\r" % addr


def boot_uboot(image, addr, timeout=60, extra=(), **machine):
    """U-Boot bootz of the image at `addr` (uboot_args)."""
    args, commands = uboot_args(image, addr, extra, **machine)
    return _run_with_input(args, commands, timeout)


def _run_with_input(args, text, timeout):
    p = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                         errors="replace", env=ENV)
    try:
        out, err = p.communicate(text, timeout=timeout)
        return Boot(p.returncode, out, err)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        return Boot(None, out, err, timed_out=True)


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
    shim = data_files.shim_file(r1, r2, addr)
    args += ["-device", "loader,file=%s,addr=0x%x,force-raw=on,cpu-num=0" % (shim, shim_addr)]
    return args


def handover_args(image, addr, k, tree, tree_addr, shim_addr=SHIM_ADDR, **machine):
    """The image at `addr` entered at its hand-over entry from a start shim
    with r0 = K, r1 = the tree (placed at `tree_addr`), r2 = its size, and the
    MMU off: the road the UEFI loader takes after ExitBootServices."""
    entry = addr + image_info.image_symbols(image)["uefi_handover_entry"]
    shim = data_files.data_file(data_files.start_shim(tree_addr, os.path.getsize(tree), entry, r0=k), "handover-shim")
    return base_args(**machine) + [
        "-device", "loader,file=%s,addr=0x%x,force-raw=on" % (tree, tree_addr),
        "-device", "loader,file=%s,addr=0x%x,force-raw=on" % (image, addr),
        "-device", "loader,file=%s,addr=0x%x,force-raw=on,cpu-num=0" % (shim, shim_addr)]


def boot_loader(image, addr, r1, r2, blobs=(), timeout=60, extra=(), shim_addr=SHIM_ADDR, **machine):
    """The image placed at `addr`, entered from a shim with r0 = 0, r1, r2."""
    args = base_args(**machine) + loader_args(image, addr, r1, r2, blobs, shim_addr)
    return run(args + list(extra), timeout)


def virt_dtb(mem=256, machine="virt", cpu="cortex-a15", virtualization=False):
    """QEMU's device tree for that machine, as a file."""
    path = os.path.join(images.cache_dir(), "virt-%s.dtb" % images.digest(mem, machine, cpu, virtualization))
    if not os.path.exists(path):
        tmp = path + ".%d.tmp" % os.getpid()
        m = machine + (",virtualization=on" if virtualization else "") + ",dumpdtb=" + tmp
        subprocess.run([QEMU, "-M", m, "-cpu", cpu, "-m", str(mem), "-nographic", "-nic", "none"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.replace(tmp, path)
    return path
