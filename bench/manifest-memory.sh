#!/usr/bin/env bash
# Peak resident memory of the launcher's manifest step on a large release: the gate fetching a
# changed release (its gzip copy streamed to the kept copy's temporary, hashed as it comes,
# verified, read from the file), then a login on the unchanged release (the signature only,
# the kept copy checked and read), each followed by the walk of an up-to-date folder. Beside
# them curl saving the same manifest to a file and b2sum hashing it, programs that never hold
# it in memory. $BENCH_FILES files (default 250,000) in folders of 250, served by the dev
# server. Bar: under 96 MiB for each login.
#
# Usage: bench/manifest-memory.sh [BUILD_DIR]   (needs -DLAUNCHER_BUILD_BENCH=ON: the
#        bench-manifeststep and launcher-devserver targets)

source "$(dirname "$0")/lib.sh"
bench_init manifest-memory "${1:-}"
bench_need bench/bench-manifeststep tools/devserver/launcher-devserver
step=$build/bench/bench-manifeststep
key=$bench_src/tests/signing/key-a.key
files=${BENCH_FILES:-250000}
bar_mib=96

mkdir -p "$tmp/content" "$tmp/game"
echo "making a release of $files files and an up-to-date folder ..."
made=$("$step" make "$tmp/content" "$tmp/game" "$files" "$key")
echo "$made"

"$build/tools/devserver/launcher-devserver" --port 0 --content "$tmp/content" \
    > "$tmp/devserver.out" 2> "$tmp/devserver.log" &
devserver=$!
trap 'kill "$devserver" 2>/dev/null || true; bench_cleanup' EXIT
for _ in $(seq 100); do
    url=$(sed -n 's/^listening on \(http[^ ]*\).*/\1/p' "$tmp/devserver.out")
    [[ -n $url ]] && break
    sleep 0.1
done
[[ -n $url ]] || { echo "manifest-memory.sh: the dev server did not start" >&2; exit 1; }
manifest_url=${url%/}/content/manifest.json

echo "a login on the changed release ..."
changed=$("$step" login "$manifest_url" "$tmp/game" "$key")
echo "a login on the unchanged release ..."
unchanged=$("$step" login "$manifest_url" "$tmp/game" "$key")

echo "curl -o and b2sum on the same manifest ..."
curl_peak=$(/usr/bin/time -f %M curl -sS -o "$tmp/fetched.json" "${manifest_url}" 2>&1 | tail -1)
b2sum_peak=$(/usr/bin/time -f %M b2sum "$tmp/fetched.json" 2>&1 > /dev/null | tail -1)

mib_of() { calc "$1 / 1024" 1; }
echo
printf '%-46s %10s %12s %10s\n' run peak-MiB before-walk manifest-ms
row() { # NAME OUTPUT
    printf '%-46s %10s %12s %10s\n' "$1" "$(mib_of "$(kv peak_kib <<< "$2")")" \
        "$(mib_of "$(kv read_peak_kib <<< "$2")")" "$(kv manifest_ms <<< "$2")"
}
row "launcher, changed release (gzip copy streamed)" "$changed"
row "launcher, unchanged release (signature only)" "$unchanged"
printf '%-46s %10s %12s %10s\n' "reference: curl -o of manifest.json" "$(mib_of "$curl_peak")" - -
printf '%-46s %10s %12s %10s\n' "reference: b2sum of the same file" "$(mib_of "$b2sum_peak")" - -
echo "(peak-MiB: through the walk of the up-to-date folder; before-walk: once the manifest was"
echo " fetched, checked and read; manifest-ms: from the login's first request to the read manifest)"
verdict "$(kv peak_kib <<< "$changed") < $bar_mib * 1024" \
    "changed release under $bar_mib MiB"
verdict "$(kv peak_kib <<< "$unchanged") < $bar_mib * 1024" \
    "unchanged release under $bar_mib MiB"
exit "$bench_failed"
