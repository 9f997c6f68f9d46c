#!/usr/bin/env bash
# The manifest step of a login on an unchanged release (the kept copy read once and hashed as
# it is read, its signature checked against that digest, the same bytes parsed) beside b2sum
# reading and hashing the same file, on a manifest of $BENCH_MANIFEST_MIB MiB (default 100,
# about 250,000 files). Best of $BENCH_RUNS (default 5), page cache warm.
#
# Usage: bench/kept.sh [BUILD_DIR]   (default: build/ in the source tree; needs the
#        bench-kept target).

source "$(dirname "$0")/lib.sh"
bench_init kept "${1:-}"
bench_need bench/bench-kept
runs=${BENCH_RUNS:-5}
"$build/bench/bench-kept" "$bench_src/tests/signing/key-a.key" "$tmp" \
    "${BENCH_MANIFEST_MIB:-100}" "$runs" | tee "$tmp/kept.txt"
kept=$(awk '/^path / { print $2 }' "$tmp/kept.txt")
best=
for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    b2sum "$kept" > /dev/null
    ms=$(( ($(date +%s%N) - start) / 1000000 ))
    if [[ -z $best || $ms -lt $best ]]; then best=$ms; fi
done
printf '%-52s %10d ms\n' "reference: b2sum of the same file" "$best"
