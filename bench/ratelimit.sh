#!/usr/bin/env bash
# The download limit over a player's line: a game of random (incompressible) files, published
# with launcher-publish, served by nginx behind launcher-testproxy (a 100 Mbit/s link with a
# 20 ms round trip), updated through the real MainWindow with a 2 MB/s limit in
# launcher-settings.ini: once over HTTP/1.1 (bench-update) and once over HTTPS with HTTP/2
# offered (bench-update-tls, nginx's HTTPS listener; under a limit the launcher keeps to
# HTTP/1.1 there too). The proxy's link log (the bytes handed to the launcher every 100 ms,
# headers and TLS included) gives every 10 s window of each update. Beside it, curl
# --limit-rate over the same link (20 s of the largest file, one connection) shows what a tool
# players know does with the same limit. The link log counts what reached the receiving
# socket: the launcher asks only for pieces the limit has paid for, while a program that reads
# at its own pace leaves the system's socket buffers to take what the server sends first, so
# curl's first window carries those buffers too.
# Bars: no 10 s window above 1.1x the limit; the whole transfer's average at least 0.9x it.
#
# Usage: bench/ratelimit.sh [BUILD_DIR]   (default: build/; needs bench-update,
#        bench-update-tls, launcher-publish and launcher-testproxy)
# RATELIMIT_BYTES (default 2000000) is the limit in bytes a second, RATELIMIT_SECONDS
# (default 300) how long each update should take at that limit (the game is sized by it).

source "$(dirname "$0")/lib.sh"
bench_init ratelimit "${1:-}"
bench_need bench/bench-update bench/bench-update-tls tools/publish/launcher-publish \
    tests/proxy/launcher-testproxy
limit=${RATELIMIT_BYTES:-2000000}
seconds=${RATELIMIT_SECONDS:-300}
if [[ ! $limit =~ ^[1-9][0-9]*$ || ! $seconds =~ ^[1-9][0-9]*$ ]]; then
    echo "ratelimit: RATELIMIT_BYTES and RATELIMIT_SECONDS take whole numbers" >&2
    exit 2
fi
game_mib=$((limit * seconds / mib))
((game_mib >= 8)) || game_mib=8
bench_need_free_space $((game_mib * 4))

echo "generating $game_mib MiB of random files ..."
bench_open_streams
# Files over 8 MiB come over HTTP/1.1 even where HTTP/2 is offered; most here are smaller.
big=$((game_mib / 4 / 16 * 16))
if ((big >= 16)); then mixed "$tmp/source/data/big.pak" "$big" R; fi
head -c $(((game_mib - big) * mib)) <&3 | (mkdir -p "$tmp/source/assets" \
    && cd "$tmp/source/assets" && split -a 4 -d -b 1536K - part)
bench_close_streams
echo "game folder: $(tree_summary "$tmp/source")"
bench_publish "$tmp/source" "$tmp/www/content"

bench_start_services "$build/bench/bench-update" "$tmp/www" --round-trip 20 --mbit 100
for key in https_port delay_http delay_https ca_cert delay_http_log nginx_log http_link \
    https_link; do
    read -r -t 5 _ "${key?}" <&"${SERVE[0]}" || true
done
# shellcheck disable=SC2154 # read above
if [[ ! -f $ca_cert || -z $http_link || -z $https_link ]]; then
    echo "ratelimit: the delaying proxies did not start" >&2
    cat "$tmp/services.log" >&2
    exit 1
fi

# windows LOG FROM_LINE: "MAX_10S_RATE AVERAGE_RATE BYTES SECONDS" over the log's lines after
# FROM_LINE (one run's), rates in bytes a second. The average runs from the first byte to
# the last; a window counts only when it lies within that span.
windows() {
    tail -n +"$(($2 + 1))" "$1" | awk '
        BEGIN { n = 0 }
        { t[n] = $1; b[n] = $2; n++ }
        END {
            if (n < 2) { print "0 0 0 0"; exit }
            base = b[0]; first = t[0] - 100
            j = 0; max = 0
            for (i = 0; i < n; i++) {
                from = t[i] - 10000
                if (from < first) continue
                while (j + 1 < n && t[j + 1] <= from) j++
                before = (t[j] <= from) ? b[j] : base
                rate = (b[i] - before) / 10
                if (rate > max) max = rate
            }
            span = (t[n - 1] - first) / 1000
            moved = b[n - 1] - base
            printf "%.0f %.0f %d %.1f\n", max, moved / span, moved, span
        }'
}

run_launcher() { # PROGRAM WHO [ARG...]: prints "MAX AVERAGE BYTES SECONDS UPDATE_SECONDS"
    local program=$1 who=$2 log=$3 dir=$tmp/game from out
    shift 3
    rm -rf "$dir"
    mkdir -p "$dir"
    printf '[download]\nlimit-bytes-per-second=%s\n' "$limit" > "$dir/launcher-settings.ini"
    sync
    warm_cache "$tmp/www/content"
    from=$(wc -l < "$log")
    out=$("$build/bench/$program" run --proxy "$proxy" --game "$dir" --hidden \
        --timeout $((seconds * 3 + 120)) "$@" 2> "$tmp/launcher.log") || {
        echo "ratelimit: the launcher ($who) did not finish: $(kv status <<< "$out")" >&2
        tail -5 "$tmp/launcher.log" >&2
        exit 1
    }
    sleep 0.3 # the link log's last tick
    echo "$(windows "$log" "$from") $(calc "$(kv update_ms <<< "$out") / 1000" 1)"
    rm -rf "$dir"
}

run_curl() { # prints "MAX AVERAGE BYTES SECONDS": 20 s of the largest file, plain link
    local from file
    file=$(cd "$tmp/www/content" && find . -name '*.qtzip' -printf '%s %P\n' \
        | sort -rn | head -1 | cut -d' ' -f2)
    from=$(wc -l < "$http_link")
    curl -sS --fail --noproxy '*' --limit-rate "$limit" -o /dev/null \
        -r "0-$((limit * 20 - 1))" "http://127.0.0.1:$delay_http/content/$file"
    sleep 0.3
    windows "$http_link" "$from"
}

echo "HTTP/1.1 ..."
read -r h1_max h1_avg h1_bytes h1_span h1_wall <<< "$(run_launcher bench-update h1 "$http_link")"
echo "HTTPS, HTTP/2 offered ..."
read -r h2_max h2_avg h2_bytes h2_span h2_wall <<< "$(run_launcher bench-update-tls h2 \
    "$https_link" --ca "$ca_cert")"
echo "curl --limit-rate ..."
read -r c_max c_avg c_bytes c_span <<< "$(run_curl)"

mb() { calc "$1 / 1000000" 2; }
echo
echo "limit $(mb "$limit") MB/s; link 100 Mbit/s, 20 ms round trip; bytes as the link carried them"
printf '%-28s %12s %12s %12s %10s\n' "" "max 10 s" "average" "bytes" "seconds"
printf '%-28s %9s MB/s %7s MB/s %12s %10s\n' "launcher, HTTP/1.1" "$(mb "$h1_max")" \
    "$(mb "$h1_avg")" "$h1_bytes" "$h1_span"
printf '%-28s %9s MB/s %7s MB/s %12s %10s\n' "launcher, HTTPS (h2 offered)" "$(mb "$h2_max")" \
    "$(mb "$h2_avg")" "$h2_bytes" "$h2_span"
printf '%-28s %9s MB/s %7s MB/s %12s %10s\n' "curl --limit-rate, 1 range" "$(mb "$c_max")" \
    "$(mb "$c_avg")" "$c_bytes" "$c_span"
echo "update wall time (Login to launch): HTTP/1.1 $h1_wall s, HTTP/2 $h2_wall s"
echo
for row in "HTTP/1.1 $h1_max $h1_avg" "HTTPS $h2_max $h2_avg"; do
    read -r who max avg <<< "$row"
    verdict "$max <= 1.1 * $limit" "$who: no 10 s window above $(mb "$((limit * 11 / 10))") MB/s ($(mb "$max"))"
    verdict "$avg >= 0.9 * $limit" "$who: average at least $(mb "$((limit * 9 / 10))") MB/s ($(mb "$avg"))"
done
exit $bench_failed
