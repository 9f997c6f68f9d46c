#!/usr/bin/env bash
# Five rows that guard a change that should not change speed or memory, for two builds side
# by side: update.sh's window shown, patch.sh's case 1 over the player's line, verify.sh's
# game folder warm, walk.sh, memory.sh's 2 GiB text over HTTP/1.1. Each script runs once
# per round (one run inside), the two builds alternating (which one first, too), and each row shows the median of
# the rounds and their spread (highest - lowest).
# Bar: no median of NEW more than 5% beyond OLD's plus the larger of the two spreads.
#
# Usage: bench/before-after.sh OLD_BUILD NEW_BUILD   BEFORE_AFTER_ROUNDS (default 3);
#        BEFORE_AFTER_ROWS picks rows (default "update patch verify walk memory").
#        Both build directories need the targets of the five scripts
#        (-DLAUNCHER_BUILD_BENCH=ON). Run it with the cores idle: about 40 minutes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
old=$(cd "$1" && pwd)
new=$(cd "$2" && pwd)
rounds=${BEFORE_AFTER_ROUNDS:-3}
logs=$(mktemp -d "${TMPDIR:-/tmp}/before-after.XXXXXX")
echo "== before-after: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), logs in $logs"

read -r -a rows <<< "${BEFORE_AFTER_ROWS:-update patch verify walk memory}"
declare -A title=(
    [update]="update.sh, window shown (s)"
    [patch]="patch.sh case 1, player's line (s)"
    [verify]="verify.sh, game folder warm (s)"
    [walk]="walk.sh, reply to launch (s)"
    [memory]="memory.sh, 2 GiB text, HTTP/1.1 (MiB)"
)

# run ROW BUILD LOG: runs the row's script and prints its figure.
run() {
    local row=$1 build=$2 log=$3
    case $row in
    update) BENCH_RUNS=1 "$here/update.sh" "$build" > "$log" 2>&1 ;;
    patch) BENCH_RUNS=1 PATCH_CASES=1 "$here/patch.sh" "$build" > "$log" 2>&1 ;;
    verify) BENCH_RUNS=1 "$here/verify.sh" "$build" > "$log" 2>&1 ;;
    walk) BENCH_RUNS=1 "$here/walk.sh" "$build" > "$log" 2>&1 ;;
    memory) MEMORY_CASES=text-h1 "$here/memory.sh" "$build" > "$log" 2>&1 ;;
    esac || true # a script's own bar may miss; the figure is what counts here
    case $row in
    update) awk 'substr($0, 1, 22) == "launcher, window shown" { print $4; exit }' "$log" ;;
    patch) awk '$1 == 1 && $2 == "player" && $3 == "launcher" { print $5; exit }' "$log" ;;
    verify) awk '$1 == "warm" && $2 == "launcher" { print $5; exit }' "$log" ;;
    walk) awk 'substr($0, 1, 34) == "launcher, manifest reply to launch" { print $6; exit }' "$log" ;;
    memory) awk 'substr($0, 1, 25) == "launcher, nginx, HTTP/1.1" { print $4; exit }' "$log" ;;
    esac
}

declare -A figures
for ((r = 1; r <= rounds; r++)); do
    for row in "${rows[@]}"; do
        sides=(old new)
        ((r % 2)) || sides=(new old) # neither build always runs first
        for side in "${sides[@]}"; do
            build=$old
            [[ $side == new ]] && build=$new
            figure=$(run "$row" "$build" "$logs/$row-$side-$r.log")
            [[ -n $figure ]] || {
                echo "before-after: $row on $build gave no figure, see $logs/$row-$side-$r.log" >&2
                exit 1
            }
            figures[$row,$side]+="$figure "
            echo "round $r: $row $side $figure"
        done
    done
done

# stats "A B C": prints "MEDIAN SPREAD"
stats() { tr ' ' '\n' <<< "${1% }" | sort -g | awk '{ v[NR] = $1 } END {
    m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%g %g\n", m, v[NR] - v[1] }'; }

failed=0
echo
echo "Median of $rounds rounds (spread: highest - lowest); old $old, new $new"
printf '%-40s %10s %8s %10s %8s %8s\n' row old spread new spread change
for row in "${rows[@]}"; do
    read -r om os <<< "$(stats "${figures[$row,old]}")"
    read -r nm ns <<< "$(stats "${figures[$row,new]}")"
    change=$(awk -v o="$om" -v n="$nm" 'BEGIN { printf "%+.1f%%", (n - o) / o * 100 }')
    printf '%-40s %10s %8s %10s %8s %8s\n' "${title[$row]}" "$om" "$os" "$nm" "$ns" "$change"
    if awk -v o="$om" -v n="$nm" -v a="$os" -v b="$ns" \
        'BEGIN { s = a > b ? a : b; exit !(n > o * 1.05 + s) }'; then
        echo "  MISS: ${title[$row]} is more than 5% beyond the old figure and the spread"
        failed=1
    fi
done
((failed)) || echo "PASS: no row more than 5% beyond the old figure and its spread"
exit $failed
