#!/usr/bin/env bash
# Peak resident memory of the launcher while it updates one 2 GiB file: the real MainWindow
# (bench-update) downloads, unpacks and proves the file from nginx on loopback, then reads
# its own peak (VmHWM in /proc/self/status). The figure is the whole process's, the
# toolkit's start-up included; nginx, the dev server and the tunnel proxy the test endpoints
# need run in another process.
# Bar: below 150 MiB, with the window shown as a player sees it; a run with the window
# hidden (no painting) is shown beside it.
#
# Usage: bench/memory.sh [BUILD_DIR]   MEMORY_FILE_MIB=N sizes the file (default 2048)
#        (default BUILD_DIR: build/ in the source tree; needs the
#        bench-update, bench-walk and launcher-publish targets). About 6 GiB of data go to
#        a folder under $BENCH_TMPDIR or $TMPDIR.

source "$(dirname "$0")/lib.sh"
bench_init memory "${1:-}"
bench_need bench/bench-update bench/bench-walk tools/publish/launcher-publish
bench_need_free_space 6500
update=$build/bench/bench-update
bar_mib=150
file_mib=${MEMORY_FILE_MIB:-2048}

echo "generating one $file_mib MiB file ..."
bench_open_streams
mixed "$tmp/source/data/world.pak" "$file_mib" RT
bench_close_streams
bench_publish "$tmp/source" "$tmp/www/content"
"$build/bench/bench-walk" list "$tmp/www/content/manifest.json" > "$tmp/files.txt"
read -r hash size path < "$tmp/files.txt"
packed=$(stat -c %s "$tmp/www/content/$path.qtzip")

bench_start_services "$update" "$tmp/www"

run() { # --hidden or nothing; prints "PEAK_KIB BASELINE_KIB WALL_S"
    local dir=$tmp/game out
    rm -rf "$dir"
    mkdir -p "$dir"
    sync
    cat "$tmp/www/content/$path.qtzip" > /dev/null
    out=$("$update" run --proxy "$proxy" --game "$dir" "$@" 2> "$tmp/launcher.log") || {
        echo "memory.sh: the launcher did not finish the update: $(kv status <<< "$out")" >&2
        tail -5 "$tmp/launcher.log" >&2
        exit 1
    }
    if [[ $(md5sum < "$dir/$path" | cut -d' ' -f1) != "$hash" ]]; then
        echo "memory.sh: the updated file does not match the manifest" >&2
        exit 1
    fi
    rm -rf "$dir"
    echo "$(kv vmhwm_kib <<< "$out") $(kv baseline_rss_kib <<< "$out")" \
        "$(calc "$(kv update_ms <<< "$out") / 1000" 1)"
}

echo "updating ..."
read -r shown_peak shown_base shown_wall <<< "$(run)"
read -r hidden_peak hidden_base hidden_wall <<< "$(run --hidden)"

echo
echo "Update of one file of $(calc "$size / $mib" 0) MiB ($(calc "$packed / $mib" 0) MiB as .qtzip)"
printf '%-40s %10s %14s %8s\n' run peak-MiB "before-login" wall-s
printf '%-40s %10s %14s %8s\n' "launcher, window shown" "$(calc "$shown_peak / 1024" 1)" \
    "$(calc "$shown_base / 1024" 1)" "$shown_wall"
printf '%-40s %10s %14s %8s\n' "launcher, window hidden (no painting)" \
    "$(calc "$hidden_peak / 1024" 1)" "$(calc "$hidden_base / 1024" 1)" "$hidden_wall"
echo "(peak: VmHWM of the whole process; before-login: its resident size when Login is pressed)"
echo
verdict "$shown_peak < $bar_mib * 1024" \
    "peak resident memory $(calc "$shown_peak / 1024" 1) MiB (bar < $bar_mib MiB; window hidden \
$(calc "$hidden_peak / 1024" 1) MiB)"
exit $bench_failed
