#!/usr/bin/env bash
# Patches side by side with zsync, over nginx with the deployment configuration: plain
# loopback, and through launcher-testproxy as a player's line (50 ms round trip, 100 Mbit/s).
# Three cases of one game file (bench-patch make): mixed content in 1 MiB regions alternately
# random and text,
#   1. overwrite: 1% of its bytes overwritten in about 100 regions of 100 KiB at seeded places;
#   2. shift: 100 bytes inserted at 10 places and 100 removed at 10 others;
#   3. append: a file of half the size with 8 MiB added at its end.
# and two small edits of a 256 MiB file, where the index would weigh as much as the ranges
# were it fetched whole:
#   4. small overwrite: 24 regions of 64 KiB overwritten with random bytes;
#   5. small shift: case 2 at 256 MiB.
# For each: the bytes each fetched (from nginx's access log: the launcher's index head, the
# entries of the groups the old file lacks and its ranges,
# zsync's control file and ranges, the whole ".qtzip" for a full download) and the wall time.
# The launcher runs a whole update through the real window (bench-update: login, manifest,
# the patch and its proof); zsync uses the ".zsync" file zsyncmake makes at its default block
# size; the full download is curl of the compressed copy.
# Bars: the launcher's bytes at most 1.1 times the compressed size of the new file's blocks
# that the old one lacks plus the index; fewer bytes than zsync in every case; faster than
# zsync over the player's line; the scan of the old file at least 200 MB/s on one thread; the
# launcher's peak resident memory below 64 MiB (bench/memory.sh patches a 2 GiB file).
#
# Usage: bench/patch.sh [BUILD_DIR]   Sizes: PATCH_MIB (default 1024; case 3 takes half, cases
# 4 and 5 are 256 MiB). PATCH_CASES picks cases (default "1 2 3 4 5"). A quick check:
# PATCH_MIB=64 PATCH_CASES="1 2 3" bench/patch.sh. Needs Debian's zsync and curl. Run it with
# the cores idle.
source "$(dirname "$0")/lib.sh"
bench_init patch "${1:-}"
bench_need bench/bench-patch bench/bench-update tools/publish/launcher-publish
for tool in zsync zsyncmake curl; do
    command -v "$tool" > /dev/null || { echo "patch.sh: $tool is not installed" >&2; exit 2; }
done
mib_size=${PATCH_MIB:-1024}
bench_need_free_space $((mib_size * 6))
update=$build/bench/bench-update
bar_bytes=1.1
bar_scan=200
bar_mib=64
worst_peak=0

# Bytes nginx sent since offset to user agents matching PATTERN, for paths matching FILE.
log_bytes() { # LOG OFFSET AGENT_PATTERN FILE_PATTERN
    tail -c +$(($2 + 1)) "$1" | awk -F'"' -v agent="$3" -v file="$4" '
        $6 ~ agent && $2 ~ file { split($3, f, " "); s += f[2] }
        END { printf "%d", s }'
}
log_size() { stat -c %s "$1"; }

results=()
run_case() { # NAME KIND MIB
    local name=$1 kind=$2 size=$3 case_dir=$tmp/$1
    mkdir -p "$case_dir/source/data" "$tmp/www"
    echo "== case $name: $kind, $size MiB"
    "$build/bench/bench-patch" make "$kind" "$size" "$case_dir/old.bin" \
        "$case_dir/source/data/world.pak"
    local new_md5
    new_md5=$(md5sum < "$case_dir/source/data/world.pak" | cut -d' ' -f1)
    rm -rf "$tmp/www/content"
    "$build/tools/publish/launcher-publish" "$case_dir/source" "$tmp/www/content" \
        2> "$tmp/publish.log" || { cat "$tmp/publish.log" >&2; exit 1; }
    local served=$tmp/www/content/data/world.pak
    (cd "$tmp/www/content/data" && zsyncmake -u world.pak -o world.pak.zsync world.pak \
        > /dev/null 2>&1) || { echo "patch.sh: zsyncmake failed" >&2; exit 1; }
    rm -rf "$case_dir/source"

    local measure
    measure=$("$build/bench/bench-patch" measure "$served" "$served.qtzip" "$case_dir/old.bin" 65536)
    local index missing scan
    index=$(kv index_bytes <<< "$measure")
    missing=$(kv missing_blocks_bytes <<< "$measure")
    scan=$(kv scan_mb_s <<< "$measure")
    echo "   index $index bytes fetched of $(kv index_whole_bytes <<< "$measure"), blocks the old" \
        "file lacks $missing bytes compressed, scan $scan MB/s"

    for link in loopback player; do
        if [[ $link == loopback ]]; then
            bench_start_services "$update" "$tmp/www"
            read -r -t 5 _ _ <&"${SERVE[0]}" || true # ca-cert
            read -r -t 5 _ nginx_log <&"${SERVE[0]}" || true
            direct=$port
        else
            bench_start_services "$update" "$tmp/www" --round-trip 50 --mbit 100
            local key value
            while [[ -z ${nginx_log:-} ]] && read -r -t 5 key value <&"${SERVE[0]}"; do
                case $key in
                delay-http-port) direct=$value ;;
                nginx-log) nginx_log=$value ;;
                esac
            done
        fi
        # The launcher: a game folder holding the old version.
        local game=$tmp/game offset start out wall bytes
        rm -rf "$game"
        mkdir -p "$game/data"
        cp "$case_dir/old.bin" "$game/data/world.pak"
        touch -d '2020-01-01' "$game/data/world.pak"
        sync
        offset=$(log_size "$nginx_log")
        out=$("$update" run --proxy "$proxy" --game "$game" --hidden --timeout 1200 \
            2> "$tmp/launcher.log") || {
            echo "patch.sh: the launcher did not finish: $out" >&2
            tail -5 "$tmp/launcher.log" >&2
            exit 1
        }
        [[ $(md5sum < "$game/data/world.pak" | cut -d' ' -f1) == "$new_md5" ]] || {
            echo "patch.sh: the launcher left another file" >&2
            exit 1
        }
        sleep 0.5
        wall=$(calc "$(kv update_ms <<< "$out") / 1000" 3)
        local peak_kib
        peak_kib=$(kv vmhwm_kib <<< "$out")
        echo "   $link: the launcher's peak resident memory $((peak_kib / 1024)) MiB"
        ((peak_kib > worst_peak)) && worst_peak=$peak_kib
        bytes=$(log_bytes "$nginx_log" "$offset" "Quillmoor" "world\\.pak")
        results+=("$name $link launcher $bytes $wall")
        rm -rf "$game"

        # zsync: the same old file, its control file and ranges from the same nginx.
        local zdir=$tmp/zsync
        rm -rf "$zdir"
        mkdir -p "$zdir"
        cp "$case_dir/old.bin" "$zdir/old.bin"
        sync
        offset=$(log_size "$nginx_log")
        start=$(now_ns)
        (cd "$zdir" && zsync -q -i old.bin -o world.pak \
            "http://127.0.0.1:$direct/content/data/world.pak.zsync") > "$tmp/zsync.log" 2>&1 || {
            echo "patch.sh: zsync failed" >&2
            cat "$tmp/zsync.log" >&2
            exit 1
        }
        wall=$(elapsed_s "$start")
        [[ $(md5sum < "$zdir/world.pak" | cut -d' ' -f1) == "$new_md5" ]] || {
            echo "patch.sh: zsync left another file" >&2
            exit 1
        }
        sleep 0.5
        bytes=$(log_bytes "$nginx_log" "$offset" "zsync" "world\\.pak")
        results+=("$name $link zsync $bytes $wall")
        rm -rf "$zdir"

        # A full download of the compressed copy.
        start=$(now_ns)
        curl -sS -o /dev/null "http://127.0.0.1:$direct/content/data/world.pak.qtzip"
        wall=$(elapsed_s "$start")
        results+=("$name $link full $(stat -c %s "$served.qtzip") $wall")
        bench_stop_services
        unset SERVE_PID nginx_log
    done
    results+=("$name bar - $((missing + index)) $scan")
    rm -rf "$case_dir"
}

cases=${PATCH_CASES:-1 2 3 4 5}
for c in $cases; do
    case $c in
    1) run_case 1 overwrite "$mib_size" ;;
    2) run_case 2 shift "$mib_size" ;;
    3) run_case 3 append $((mib_size / 2)) ;;
    4) run_case 4 small-overwrite 256 ;;
    5) run_case 5 shift 256 ;;
    *) echo "patch.sh: no case $c" >&2; exit 2 ;;
    esac
done

echo
printf '%-5s %-9s %-9s %14s %10s\n' case link tool bytes seconds
for line in "${results[@]}"; do
    read -r c link tool bytes wall <<< "$line"
    [[ $link == bar ]] && continue
    printf '%-5s %-9s %-9s %14s %10s\n' "$c" "$link" "$tool" "$bytes" "$wall"
done
echo
value() { # CASE LINK TOOL FIELD(4 bytes, 5 seconds)
    printf '%s\n' "${results[@]}" | awk -v c="$1" -v l="$2" -v t="$3" -v f="$4" \
        '$1 == c && $2 == l && $3 == t { print $f }'
}
for c in $cases; do
    missing=$(value "$c" bar - 4)
    scan=$(value "$c" bar - 5)
    for link in loopback player; do
        lb=$(value "$c" "$link" launcher 4)
        zb=$(value "$c" "$link" zsync 4)
        verdict "$lb <= $bar_bytes * $missing" \
            "case $c $link: launcher $lb bytes <= $bar_bytes x (missing blocks + index) $missing"
        verdict "$lb < $zb" "case $c $link: launcher $lb bytes < zsync $zb bytes"
    done
    lw=$(value "$c" player launcher 5)
    zw=$(value "$c" player zsync 5)
    verdict "$lw < $zw" "case $c over 50 ms, 100 Mbit/s: launcher $lw s < zsync $zw s"
    verdict "$scan >= $bar_scan" "case $c: scan of the old file $scan MB/s >= $bar_scan MB/s"
done
verdict "$worst_peak < $bar_mib * 1024" \
    "the launcher's highest peak resident memory $(calc "$worst_peak / 1024" 1) MiB < $bar_mib MiB"
exit $bench_failed
