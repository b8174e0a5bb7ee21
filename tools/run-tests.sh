#!/usr/bin/env bash
# The whole test suite: set-up, the three builds, then one ctest run over
# host unit tests, loader tests on the fake firmware (qemu-arm), fuzzers for a
# bounded time and end-to-end boots under qemu-system-arm.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/tools/setup.sh"
"$top/tools/build.sh"
cd "$top/build/host"
ctest -j "$(nproc)" --output-on-failure --timeout 1200 "$@"
