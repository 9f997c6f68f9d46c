#!/usr/bin/env bash
# Verify Files against md5sum over the same files: 1 GiB of game files, then 8 files of
# 128 MiB. The launcher's side is its real update session walking in verify mode (size
# check, then MD5 of several files at once, one per core), timed from the manifest reply to
# the launch by bench-walk. Bars: the launcher's throughput is at least 0.9 times md5sum's
# on the game folder and 1.7 times on the large files (with two cores or more).
#
# Usage: bench/verify.sh [BUILD_DIR]   (default: build/ in the source tree; needs the
#        bench-walk target). Data (1 GiB) goes to a folder under $BENCH_TMPDIR or $TMPDIR.
#
# Both sides are timed cold (page cache dropped before each run, where this machine allows
# it) and warm (files read once before). Runs alternate between the two tools and the best
# of $BENCH_RUNS (default 3) counts, which keeps other load on the machine from deciding.

source "$(dirname "$0")/lib.sh"
bench_init verify "${1:-}"
bench_need bench/bench-walk
bench_need_free_space 1100
walk=$build/bench/bench-walk
runs=${BENCH_RUNS:-3}
bar=0.9
large_bar=1.7

md5sum_run() {
    (cd "$game" && find . -type f -print0 | sort -z | xargs -0 md5sum > "$tmp/md5.txt")
}

# Each prints "WALL_SECONDS CPU_SECONDS".
time_md5sum() {
    local TIMEFORMAT='%R %U %S' times
    times=$({ time md5sum_run; } 2>&1)
    awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' <<< "$times"
}

# The walk's own time, without the program's start; fails unless every file was current.
time_launcher() {
    local out queued
    out=$("$walk" walk "$game" "$tmp/manifest.json" --verify)
    queued=$(kv queued <<< "$out")
    if [[ $queued != 0 ]]; then
        echo "verify.sh: the launcher queued $queued files that md5sum found intact" >&2
        exit 1
    fi
    awk '{ printf "%.3f %.3f\n", $1 / 1000, $2 / 1000 }' \
        <<< "$(kv walk_ms <<< "$out") $(kv walk_cpu_ms <<< "$out")"
}

best() { sort -n | head -1; } # lines "WALL CPU": the one with the least wall time

measure() { # MODE RUNS
    local i md5_runs="" launcher_runs=""
    for ((i = 0; i < $2; i++)); do
        [[ $1 == cold ]] && drop_caches
        md5_runs+="$(time_md5sum)"$'\n'
        [[ $1 == cold ]] && drop_caches
        launcher_runs+="$(time_launcher)"$'\n'
    done
    md5[$1]=$(best <<< "${md5_runs%$'\n'}")
    launcher[$1]=$(best <<< "${launcher_runs%$'\n'}")
}

row() { # MODE TOOL "WALL CPU"
    local wall cpu
    read -r wall cpu <<< "$3"
    printf '%-5s %-29s %9s %9s %9s\n' "$1" "$2" "$wall" "$(calc "$mb / $wall" 1)" "$cpu"
}

# verify_tree TITLE BAR: both tools over $game; the bar holds for every mode measured.
verify_tree() {
    local title=$1 bar=$2 mode ratio cpu_ratio total_bytes
    total_bytes=$(find "$game" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%d", s }')
    # The digests md5sum finds are the manifest's: the launcher must then find every file
    # current.
    md5sum_run
    "$walk" manifest "$game" "$tmp/md5.txt" > "$tmp/manifest.json"
    modes=()
    declare -gA md5 launcher
    if drop_caches; then
        measure cold "$runs"
        modes+=(cold)
    else
        echo "note: the page cache cannot be dropped here; only warm runs are measured"
    fi
    warm_cache "$game"
    measure warm "$runs"
    modes+=(warm)

    mb=$(calc "$total_bytes / 1048576" 1)
    echo
    echo "$title: verify $mb MiB in $(tree_summary "$game" | cut -d, -f1); best of $runs runs"
    printf '%-5s %-29s %9s %9s %9s\n' cache tool wall-s MiB/s cpu-s
    for mode in "${modes[@]}"; do
        row "$mode" md5sum "${md5[$mode]}"
        row "$mode" "launcher verify (bench-walk)" "${launcher[$mode]}"
    done
    for mode in "${modes[@]}"; do
        ratio=$(calc "${md5[$mode]%% *} / ${launcher[$mode]%% *}")
        cpu_ratio=$(calc "${md5[$mode]##* } / ${launcher[$mode]##* }")
        verdict "$ratio >= $bar" \
            "$title, $mode: launcher throughput = ${ratio}x md5sum's (bar >= ${bar}x; by CPU time ${cpu_ratio}x)"
    done
}

echo "generating the game folder ..."
game=$tmp/game
bench_open_streams
make_game_tree "$game"
bench_close_streams
echo "game folder: $(tree_summary "$game")"
verify_tree "a game folder" "$bar"
rm -rf "$game"

# Few large files: the launcher hashes one per core at once, md5sum one after the other.
echo
echo "generating 8 files of 128 MiB ..."
game=$tmp/large
mkdir -p "$game"
bench_open_streams
for ((i = 0; i < 8; i++)); do
    if ((i % 2)); then head -c $((128 * mib)) <&3; else head -c $((128 * mib)) <&4; fi \
        > "$game/pack$i.pak"
done
bench_close_streams
verify_tree "8 large files" "$large_bar"
exit $bench_failed
