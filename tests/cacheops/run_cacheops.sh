#!/usr/bin/env bash
# run_cacheops.sh BIN MACHINE CPU|- MEM_MIB|- OPTIONS
# Boots the cache-operations test program with QEMU's -kernel loader and
# passes OPTIONS (space separated) on its semihosting command line; passes when the program
# exits 0 and printed PASS.
set -u
bin=$1 machine=$2 cpu=$3 mem=$4 opts=$5
[ -f "$bin" ] || { echo "missing $bin (build the target build first)"; exit 1; }
semi=enable=on,target=native,arg=cacheops
for o in $opts; do semi+=",arg=$o"; done
args=(-M "$machine" -nographic -monitor none -nic none
      -semihosting-config "$semi" -kernel "$bin")
[ "$cpu" != "-" ] && args+=(-cpu "$cpu")
[ "$mem" != "-" ] && args+=(-m "$mem")
out=$(timeout 30 qemu-system-arm "${args[@]}" </dev/null 2>&1)
rc=$?
printf '%s\n' "$out"
[ $rc -eq 0 ] || { echo "qemu exit status $rc"; exit 1; }
grep -q '^PASS' <<<"$out" || { echo "no PASS line"; exit 1; }
