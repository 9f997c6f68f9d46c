#!/usr/bin/env bash
# The normal-mode check at Login (size and modification time, no content read) of up-to-date
# files against find printing the same two facts. The launcher's side is its real update
# session, run by bench-walk and timed from the manifest reply's bytes to "ready to launch":
# reading the manifest once, walking it, and the hand-over to the game. The read alone is
# shown beside it.
# Bar: reply to launch takes at most 2 times as long as find.
#
# Usage: bench/walk.sh [BUILD_DIR]   WALK_FOLDERS=N makes N*1,000 files (default 20)
#   (default: build/ in the source tree; needs the
#        bench-walk target). The files go to a folder under $BENCH_TMPDIR or $TMPDIR.
#
# Warm metadata cache for both; runs alternate between the tools and the best of
# $BENCH_RUNS (default 5) counts.

source "$(dirname "$0")/lib.sh"
bench_init walk "${1:-}"
bench_need bench/bench-walk
bench_need_free_space 200
walk=$build/bench/bench-walk
runs=${BENCH_RUNS:-5}
bar=2
folders=${WALK_FOLDERS:-20}

# 20 folders of 10 subfolders of 100 files, 100 bytes to 4 KiB each.
echo "generating $((folders * 1000)) files ..."
game=$tmp/game
exec 3< <(random_stream walk)
for ((d = 0; d < folders; d++)); do
    for ((s = 0; s < 10; s++)); do
        dir=$game/area$d/part$s
        size=$((100 + (d * 10 + s) * 397 % 4000))
        mkdir -p "$dir"
        head -c $((100 * size)) <&3 | split -a 3 -d -b "$size" - "$dir/item"
    done
done
exec 3<&-
echo "game folder: $(tree_summary "$game")"
"$walk" manifest "$game" > "$tmp/manifest.json"

# Each prints "WALL_SECONDS CPU_SECONDS".
time_find() {
    local TIMEFORMAT='%R %U %S' times
    times=$({ time find "$game" -type f -printf '%s %T@\n' > /dev/null; } 2>&1)
    awk '{ printf "%.4f %.4f\n", $1, $2 + $3 }' <<< "$times"
}

launcher_out=""
time_launcher() {
    local out queued
    out=$("$walk" walk "$game" "$tmp/manifest.json")
    queued=$(kv queued <<< "$out")
    if [[ $queued != 0 ]]; then
        echo "walk.sh: the launcher queued $queued of the up-to-date files" >&2
        exit 1
    fi
    launcher_out+="$out"$'\n'
}

time_find > /dev/null
find_runs=""
for ((i = 0; i < runs; i++)); do
    find_runs+="$(time_find)"$'\n'
    time_launcher
done

find_best=$(sort -n <<< "${find_runs%$'\n'}" | head -1)
walk_best=$(awk '{ for (i = 1; i <= NF; i++) { split($i, p, "="); v[p[1]] = p[2] }
                   printf "%.4f %.4f %.4f\n", v["walk_ms"] / 1000, v["walk_cpu_ms"] / 1000,
                          v["parse_ms"] / 1000 }' <<< "${launcher_out%$'\n'}" | sort -n | head -1)
read -r find_wall find_cpu <<< "$find_best"
read -r walk_wall walk_cpu parse_wall <<< "$walk_best"

echo
echo "Normal-mode check of $(tree_summary "$game" | cut -d, -f1), all up to date; best of $runs runs"
printf '%-44s %9s %9s\n' tool wall-s cpu-s
printf '%-44s %9s %9s\n' "find -type f -printf '%s %T@\\n'" "$find_wall" "$find_cpu"
printf '%-44s %9s %9s\n' "launcher, manifest reply to launch" "$walk_wall" "$walk_cpu"
printf '%-44s %9s\n' "  of which the manifest read" "$parse_wall"
echo
ratio=$(calc "$walk_wall / $find_wall")
verdict "$ratio <= $bar" "launcher reply to launch = ${ratio}x find's time (bar <= ${bar}x)"
exit $bench_failed
