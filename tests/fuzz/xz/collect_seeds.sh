#!/usr/bin/env bash
# Copies fuzzing seeds into SEEDS: the small xz-made payloads of FIXTURES and
# the conformance files of CONFORMANCE when that folder exists.
#   collect_seeds.sh SEEDS FIXTURES CONFORMANCE
set -eu
seeds=$1 fixtures=$2 conformance=$3
mkdir -p "$seeds"
for f in "$fixtures"/*.xz; do
  [ -f "$f" ] && [ "$(stat -c %s "$f")" -lt 200000 ] && cp "$f" "$seeds/"
done
if [ -d "$conformance" ]; then cp "$conformance"/*.xz "$seeds/"; fi
exit 0
