#!/usr/bin/env bash
# Checking the manifest's signature against parsing the manifest, on a manifest of
# $BENCH_MANIFEST_MIB MiB (default 2) built like launcher-publish writes one. Best of
# $BENCH_RUNS (default 20). Takes seconds.
#
# Usage: bench/signature.sh [BUILD_DIR]   (default: build/ in the source tree; needs the
#        bench-signature target).

source "$(dirname "$0")/lib.sh"
bench_init signature "${1:-}"
bench_need bench/bench-signature
"$build/bench/bench-signature" "$bench_src/tests/signing/key-a.key" \
    "${BENCH_MANIFEST_MIB:-2}" "${BENCH_RUNS:-20}"
