#!/usr/bin/env bash
# Configures and builds the three builds of the tree:
#   build/target  boot image pieces and probe kernel (arm-none-eabi)
#   build/fakefw  UEFI loader against the fake firmware (arm-linux-gnueabihf)
#   build/host    host tools, unit tests, fuzzers; its ctest runs everything
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
jobs=$(nproc)
cfg() { # dir, extra args...
  local dir=$1; shift
  [ -f "$dir/build.ninja" ] || cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}
cfg build/target -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi.cmake -DCMAKE_BUILD_TYPE=Release
cfg build/fakefw -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake -DCMAKE_BUILD_TYPE=Debug
cfg build/host -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORVEX_TARGET_DIR="$top/build/target" -DORVEX_FAKEFW_DIR="$top/build/fakefw"
