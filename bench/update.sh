#!/usr/bin/env bash
# A full update of a fresh 1 GiB game folder from nginx on loopback, through the real
# MainWindow (bench-update: Login at the dev server, manifest and ".qtzip" files from nginx
# with the deployment configuration, both through the tunnel proxy the test endpoints
# need), against a reference pipeline over the same files from the same nginx: curl of the
# manifest and every ".qtzip", an independent unpack (bench-unpack: QDataStream and
# qUncompress), and md5sum -c. The tree is published with launcher-publish.
# Bar: the launcher, window shown as a player sees it, takes at most 1.5 times as long as
# the reference. A run with the window hidden (no painting), and curl through the same
# tunnel, are shown beside it.
#
# Usage: bench/update.sh [BUILD_DIR]   (default: build/ in the source tree; needs the
#        bench-update, bench-unpack, bench-walk and launcher-publish targets). About 5 GiB
#        of data go to a folder under $BENCH_TMPDIR or $TMPDIR.
#
# The served files are in the page cache for every run (nginx reads them warm); each run
# writes a fresh folder. Runs alternate and the best of $BENCH_RUNS (default 2) counts.

source "$(dirname "$0")/lib.sh"
bench_init update "${1:-}"
bench_need bench/bench-update bench/bench-unpack bench/bench-walk tools/publish/launcher-publish
bench_need_free_space 5500
update=$build/bench/bench-update
runs=${BENCH_RUNS:-2}
bar=1.5

echo "generating the game folder ..."
bench_open_streams
make_game_tree "$tmp/source"
bench_close_streams
echo "game folder: $(tree_summary "$tmp/source")"
bench_publish "$tmp/source" "$tmp/www/content"
packed_bytes=$(find "$tmp/www/content" -name '*.qtzip' -printf '%s\n' \
    | awk '{ s += $1 } END { printf "%d", s }')
# "hash size path" per file, in the launcher's order.
"$build/bench/bench-walk" list "$tmp/www/content/manifest.json" > "$tmp/files.txt"
awk '{ print $1 "  " $3 }' "$tmp/files.txt" > "$tmp/md5.list"
awk '{ print $3 ".qtzip" }' "$tmp/files.txt" > "$tmp/unpack.list"
plain_bytes=$(awk '{ s += $2 } END { printf "%d", s }' "$tmp/files.txt")
files=$(wc -l < "$tmp/files.txt")

bench_start_services "$update" "$tmp/www"
# The reference fetches from nginx directly; the same list fetched through the test tunnel
# shows what the tunnel itself costs the launcher, which cannot reach nginx otherwise.
curl_config() { # BASE
    echo "url = \"$1/manifest.json?t=$(date +%s)\""
    echo "output = \"manifest.json\""
    awk -v base="$1" '{ printf "url = \"%s/%s.qtzip\"\noutput = \"%s.qtzip\"\n", base, $3, $3 }' \
        "$tmp/files.txt"
}
curl_config "http://127.0.0.1:$port/content" > "$tmp/curl.cfg"
curl_config "http://content.launcher.test/content" > "$tmp/curl-tunnel.cfg"

prepare_run() { # DIR: a fresh, empty folder; served files warm, nothing left to write back
    rm -rf "$1"
    mkdir -p "$1"
    sync
    cat "$tmp/www/content/manifest.json" > /dev/null
    find "$tmp/www/content" -name '*.qtzip' -print0 | xargs -0 cat > /dev/null
}

check_folder() { # DIR WHO
    if ! (cd "$1" && md5sum -c --quiet "$tmp/md5.list" > "$tmp/check.log" 2>&1); then
        echo "update.sh: $2 left a folder that does not match the manifest:" >&2
        head -5 "$tmp/check.log" >&2
        exit 1
    fi
}

# Prints "WALL CPU PEAK_KIB PAINTS DOWNLOAD_WALL EXTRACT_AND_DIGEST_WALL" (seconds, KiB).
time_launcher() { # --hidden or nothing
    local dir=$tmp/launcher out
    prepare_run "$dir"
    out=$("$update" run --proxy "$proxy" --game "$dir" "$@" 2> "$tmp/launcher.log") || {
        echo "update.sh: the launcher did not finish the update: $(kv status <<< "$out")" >&2
        tail -5 "$tmp/launcher.log" >&2
        exit 1
    }
    check_folder "$dir" launcher
    rm -rf "$dir"
    awk '{ printf "%.3f %.3f %d %d %.3f %.3f\n", $1 / 1000, $2 / 1000, $3, $4, $5 / 1000, $6 / 1000 }' \
        <<< "$(for key in update_ms update_cpu_ms vmhwm_kib login_box_paints download_ms \
            extract_and_digest_ms; do kv $key <<< "$out"; done | paste -sd' ')"
}

# step WALL_VAR CPU_VAR COMMAND...: runs COMMAND in the current folder, adds its times.
step() {
    local TIMEFORMAT='%R %U %S' times wall_var=$1 cpu_var=$2
    shift 2
    times=$({ time "$@" > /dev/null 2>&1; } 2>&1) || {
        echo "update.sh: the reference step '$*' failed" >&2
        exit 1
    }
    read -r "${wall_var?}" "${cpu_var?}" <<< "$(awk '{ printf "%.3f %.3f", $1, $2 + $3 }' <<< "$times")"
}

# Prints "WALL CPU CURL_WALL UNPACK_WALL MD5SUM_WALL".
time_reference() {
    local dir=$tmp/reference cw cc uw uc mw mc
    prepare_run "$dir"
    cd "$dir"
    step cw cc curl -sS --fail --create-dirs -K "$tmp/curl.cfg"
    step uw uc "$build/bench/bench-unpack" < "$tmp/unpack.list"
    step mw mc md5sum -c --quiet "$tmp/md5.list"
    cd "$tmp"
    rm -rf "$dir"
    echo "$(calc "$cw + $uw + $mw" 3) $(calc "$cc + $uc + $mc" 3) $cw $uw $mw"
}

time_tunnel_curl() { # prints "WALL CPU"
    local dir=$tmp/tunnel w c
    prepare_run "$dir"
    cd "$dir"
    step w c curl -sS --fail --create-dirs --proxytunnel -x "http://127.0.0.1:$proxy" \
        -K "$tmp/curl-tunnel.cfg"
    cd "$tmp"
    rm -rf "$dir"
    echo "$w $c"
}

echo "running: $runs x (launcher, launcher with the window hidden, reference) ..."
shown_runs="" hidden_runs="" reference_runs="" tunnel_runs=""
for ((i = 0; i < runs; i++)); do
    shown_runs+="$(time_launcher)"$'\n'
    hidden_runs+="$(time_launcher --hidden)"$'\n'
    reference_runs+="$(time_reference)"$'\n'
    tunnel_runs+="$(time_tunnel_curl)"$'\n'
done
best() { sort -n <<< "${1%$'\n'}" | head -1; }
read -r shown_wall shown_cpu shown_peak shown_paints shown_dl shown_ex <<< "$(best "$shown_runs")"
read -r hidden_wall hidden_cpu hidden_peak hidden_paints hidden_dl hidden_ex \
    <<< "$(best "$hidden_runs")"
read -r ref_wall ref_cpu ref_curl ref_unpack ref_md5 <<< "$(best "$reference_runs")"
read -r tunnel_wall tunnel_cpu <<< "$(best "$tunnel_runs")"

echo
echo "Full update of $files files, $(calc "$plain_bytes / $mib" 0) MiB" \
    "($(calc "$packed_bytes / $mib" 0) MiB as .qtzip) from nginx on loopback; best of $runs runs"
fmt='%-42s %7s %7s %7s %12s %8s %6s\n'
printf "$fmt" run wall-s cpu-s fetch-s unpack+md5-s peak-MiB paints
printf "$fmt" "reference: curl, bench-unpack, md5sum" "$ref_wall" "$ref_cpu" "$ref_curl" \
    "$(calc "$ref_unpack + $ref_md5" 3)" "" ""
printf "$fmt" "launcher, window shown" "$shown_wall" "$shown_cpu" "$shown_dl" "$shown_ex" \
    "$(calc "$shown_peak / 1024" 0)" "$shown_paints"
printf "$fmt" "launcher, window hidden (no painting)" "$hidden_wall" "$hidden_cpu" "$hidden_dl" \
    "$hidden_ex" "$(calc "$hidden_peak / 1024" 0)" "$hidden_paints"
printf "$fmt" "curl through the test tunnel (fetch only)" "$tunnel_wall" "$tunnel_cpu" \
    "$tunnel_wall" "" "" ""
echo "(reference unpack $ref_unpack s, md5sum $ref_md5 s. The launcher's phases are read off its"
echo " status line, so they are approximate. cpu: the launcher's process, or the reference's"
echo " programs; nginx and the tunnel proxy run in another process and are not counted.)"
echo
ratio=$(calc "$shown_wall / $ref_wall")
verdict "$ratio <= $bar" "launcher = ${ratio}x the reference's time (bar <= ${bar}x; \
window hidden $(calc "$hidden_wall / $ref_wall")x)"
exit $bench_failed
