#!/usr/bin/env bash
# Boots a boot image in QEMU (virt, Cortex-A15, 256 MiB) the way a boot loader
# would: QEMU -kernel loads it at RAM + 0x10000 and jumps to its first byte.
#   tools/boot.sh IMAGE [extra QEMU arguments...]
# The serial console is this terminal (Ctrl-A X quits). The probe kernel
# prints its PROBE line and ends QEMU through semihosting with its status
# (0: everything held), which becomes this script's exit status.
set -euo pipefail
if [ $# -lt 1 ]; then
  echo "usage: $0 IMAGE [QEMU arguments...]" >&2
  exit 2
fi
image=$1
shift
[ -f "$image" ] || { echo "boot: no image $image" >&2; exit 1; }
exec qemu-system-arm -M virt -cpu cortex-a15 -m 256 -nographic -nic none \
  -semihosting-config enable=on,target=native -kernel "$image" "$@"
