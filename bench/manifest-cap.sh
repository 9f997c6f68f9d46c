#!/usr/bin/env bash
# Peak resident memory of the launcher while it refuses a manifest far above its cap: the real
# MainWindow (bench-update) logs in and asks nginx for a 600 MiB manifest.json, which must be
# cut off at the cap (512 MiB unless built otherwise) and reported as unreadable. Beside it the
# same launcher on a normal release, and curl fetching the oversized file to /dev/null, a
# program that never holds a reply in memory.
# Bar: below 150 MiB while refusing.
#
# A reply that streams without a length is cut the same way at the cap; tst_manifestgate
# drives that case against an endless server.
#
# Usage: bench/manifest-cap.sh [BUILD_DIR]   CAP_MANIFEST_MIB=N sizes the file (default 600)
#        (needs the bench-update and launcher-publish targets; the file is sparse, so it
#        costs no disk)

source "$(dirname "$0")/lib.sh"
bench_init manifest-cap "${1:-}"
bench_need bench/bench-update tools/publish/launcher-publish
update=$build/bench/bench-update
bar_mib=150
manifest_mib=${CAP_MANIFEST_MIB:-600}

mkdir -p "$tmp/source/data"
echo "a small release" > "$tmp/source/data/readme.txt"
bench_publish "$tmp/source" "$tmp/www/content"
bench_start_services "$update" "$tmp/www"

run() { # prints "PEAK_KIB WALL_S STATUS"
    local dir=$tmp/game out
    rm -rf "$dir"
    mkdir -p "$dir"
    out=$("$update" run --proxy "$proxy" --game "$dir" --timeout 120 2> "$tmp/launcher.log") \
        || true
    echo "$(kv vmhwm_kib <<< "$out") $(calc "$(kv update_ms <<< "$out") / 1000" 2)" \
        "$(kv status <<< "$out")"
}

echo "the launcher on the normal release ..."
read -r normal_peak normal_wall normal_status <<< "$(run)"

mv "$tmp/www/content/manifest.json" "$tmp/www/content/manifest.json.small"
# Without its gzip copy, which the launcher would read first, the oversized plain one is asked for.
rm -f "$tmp/www/content/manifest.json.gz"
truncate -s "${manifest_mib}M" "$tmp/www/content/manifest.json"
echo "the launcher on a $manifest_mib MiB manifest ..."
read -r cap_peak cap_wall cap_status <<< "$(run)"
if [[ $cap_status != *"larger than"* ]]; then
    echo "manifest-cap.sh: the oversized manifest was not refused at its cap: $cap_status" >&2
    tail -5 "$tmp/launcher.log" >&2
    exit 1
fi

echo "curl on the same file ..."
curl_start=$(now_ns)
curl_peak=$(/usr/bin/time -f %M curl -sS -o /dev/null \
    "http://127.0.0.1:$port/content/manifest.json" 2>&1 >/dev/null | tail -1)
curl_wall=$(elapsed_s "$curl_start")

echo
printf '%-44s %10s %8s\n' run peak-MiB wall-s
printf '%-44s %10s %8s\n' "launcher, normal release" \
    "$(calc "$normal_peak / 1024" 1)" "$normal_wall"
printf '%-44s %10s %8s\n' "launcher, $manifest_mib MiB manifest (refused)" \
    "$(calc "$cap_peak / 1024" 1)" "$cap_wall"
printf '%-44s %10s %8s\n' "curl, the whole $manifest_mib MiB to /dev/null" \
    "$(calc "$curl_peak / 1024" 1)" "$curl_wall"
echo "(peak: VmHWM of the whole process, the toolkit's start-up included; nginx announces the"
echo " length, so the refusal comes with the reply's head. The normal release ended with:"
echo " $normal_status; the oversized one with: $cap_status)"
echo
verdict "$cap_peak < $bar_mib * 1024" \
    "peak resident memory while refusing $(calc "$cap_peak / 1024" 1) MiB (bar < $bar_mib MiB)"
exit $bench_failed
