#!/usr/bin/env bash
# Many small files over a link with a round trip: 1,200 files of 4-160 KiB, published with
# launcher-publish, served by nginx (deployment configuration) behind launcher-testproxy
# adding a 50 ms round trip (each direction delayed by half, one more round trip for every
# new connection). The launcher updates a fresh folder through the real MainWindow
# (bench-update, as update.sh runs it); the reference fetches every ".qtzip" with curl
# --parallel --parallel-max 6 over the same proxy, then unpacks them (bench-unpack) and
# checks every file with md5sum. One sequential keep-alive curl is shown for scale.
# Then the same over TLS: nginx's HTTPS listener offers HTTP/2; the base is curl over
# HTTP/1.1 with six connections, beside curl multiplexing over HTTP/2, curl over HTTP/2 one
# request at a time, and the launcher built for https (bench-update-tls).
# Bars: over HTTP the launcher within 1.2x of the reference; over TLS within 0.3x of the
# HTTP/1.1 six-connection reference.
#
# Usage: bench/latency.sh [BUILD_DIR]   (default: build/ in the source tree; needs the
#        bench-update, bench-update-tls, bench-unpack, bench-walk, launcher-publish and
#        launcher-testproxy targets)
# LATENCY_FILES (default 1200) sets the number of files, LATENCY_RTT_MS (default 50) the
# round trip; runs alternate and the best of BENCH_RUNS (default 1) counts.

source "$(dirname "$0")/lib.sh"
bench_init latency "${1:-}"
bench_need bench/bench-update bench/bench-update-tls bench/bench-unpack bench/bench-walk \
    tools/publish/launcher-publish tests/proxy/launcher-testproxy
file_count=${LATENCY_FILES:-1200}
rtt=${LATENCY_RTT_MS:-50}
runs=${BENCH_RUNS:-1}
bar_http=1.2
bar_tls=0.3
if [[ ! $file_count =~ ^[1-9][0-9]*$ || ! $rtt =~ ^[0-9]+$ || ! $runs =~ ^[1-9][0-9]*$ ]]; then
    echo "latency: LATENCY_FILES, LATENCY_RTT_MS and BENCH_RUNS take whole numbers" >&2
    exit 2
fi
bench_need_free_space $((file_count * 82 * 6 / 1024 + 64))

echo "generating $file_count files of 4-160 KiB ..."
bench_open_streams
# Sizes spread evenly; one file in three is random bytes, the others text; 100 per folder.
awk -v n="$file_count" 'BEGIN {
        srand(1200)
        for (i = 0; i < n; i++)
            printf "%d %d %d\n", i, 4096 + int(rand() * (160 * 1024 - 4096 + 1)), int(rand() * 3)
    }' > "$tmp/sizes.txt"
while read -r i size kind; do
    folder=$tmp/source/set$((i / 100))
    [[ -d $folder ]] || mkdir -p "$folder"
    if ((kind == 0)); then head -c "$size" <&3; else head -c "$size" <&4; fi > "$folder/file$i.dat"
done < "$tmp/sizes.txt"
bench_close_streams
echo "game folder: $(tree_summary "$tmp/source")"
bench_publish "$tmp/source" "$tmp/www/content"
packed_bytes=$(find "$tmp/www/content" -name '*.qtzip' -printf '%s\n' \
    | awk '{ s += $1 } END { printf "%d", s }')
"$build/bench/bench-walk" list "$tmp/www/content/manifest.json" > "$tmp/files.txt"
awk '{ print $1 "  " $3 }' "$tmp/files.txt" > "$tmp/md5.list"
awk '{ print $3 ".qtzip" }' "$tmp/files.txt" > "$tmp/unpack.list"
plain_bytes=$(awk '{ s += $2 } END { printf "%d", s }' "$tmp/files.txt")
files=$(wc -l < "$tmp/files.txt")

update=$build/bench/bench-update
bench_start_services "$update" "$tmp/www" --round-trip "$rtt"
read -r -t 5 _ https_port <&"${SERVE[0]}" || true
read -r -t 5 _ delay_http <&"${SERVE[0]}" || true
read -r -t 5 _ delay_https <&"${SERVE[0]}" || true
read -r -t 5 _ ca_cert <&"${SERVE[0]}" || true
if [[ ! $delay_http =~ ^[0-9]+$ || ! $delay_https =~ ^[0-9]+$ || ! -f $ca_cert ]]; then
    echo "latency: the delaying proxies did not start" >&2
    cat "$tmp/services.log" >&2
    exit 1
fi

curl_config() { # BASE
    echo "url = \"$1/manifest.json?t=$(date +%s)\""
    echo "output = \"manifest.json\""
    awk -v base="$1" '{ printf "url = \"%s/%s.qtzip\"\noutput = \"%s.qtzip\"\n", base, $3, $3 }' \
        "$tmp/files.txt"
}
curl_config "http://127.0.0.1:$delay_http/content" > "$tmp/http.cfg"
curl_config "https://localhost:$delay_https/content" > "$tmp/https.cfg"

prepare_run() { # DIR: a fresh, empty folder; served files warm
    rm -rf "$1"
    mkdir -p "$1"
    sync
    warm_cache "$tmp/www/content"
}

check_folder() { # DIR WHO
    if ! (cd "$1" && md5sum -c --quiet "$tmp/md5.list" > "$tmp/check.log" 2>&1); then
        echo "latency: $2 left a folder that does not match the manifest:" >&2
        head -5 "$tmp/check.log" >&2
        exit 1
    fi
}

# timed SECONDS_VAR COMMAND...: runs COMMAND (output to $tmp/timed.out), sets its wall time.
timed() {
    local start var=$1
    shift
    start=$(now_ns)
    "$@" > "$tmp/timed.out" 2> "$tmp/timed.err" || {
        echo "latency: '$*' failed:" >&2
        head -5 "$tmp/timed.err" >&2
        exit 1
    }
    printf -v "$var" '%s' "$(elapsed_s "$start")"
}

# curl_run WHO CONFIG FULL CURL_OPTION...: prints "WALL FETCH CONNECTIONS VERSIONS"; FULL=1
# also unpacks and checks every file, as the reference does.
curl_run() {
    local who=$1 config=$2 full=$3 dir=$tmp/curl wall fetch unpack md5 conns versions
    shift 3
    prepare_run "$dir"
    cd "$dir"
    # nginx ends a connection after 1,000 requests; a transfer caught in that moment is
    # fetched again, as the launcher does.
    timed fetch curl -sS --fail --noproxy '*' --create-dirs --cacert "$ca_cert" \
        --retry 2 --retry-all-errors -w '%{num_connects} %{http_version}\n' "$@" -K "$config"
    conns=$(awk '{ s += $1 } END { print s }' "$tmp/timed.out")
    versions=$(awk '{ print $2 }' "$tmp/timed.out" | sort -u | paste -sd/)
    wall=$fetch
    if ((full)); then
        timed unpack "$build/bench/bench-unpack" < "$tmp/unpack.list"
        timed md5 md5sum -c --quiet "$tmp/md5.list"
        wall=$(calc "$fetch + $unpack + $md5" 3)
        check_folder "$dir" "$who"
    fi
    cd "$tmp"
    rm -rf "$dir"
    echo "$wall $fetch $conns $versions"
}

launcher_run() { # PROGRAM [ARG...]: prints "WALL DOWNLOAD_WALL"
    local dir=$tmp/launcher out program=$1
    shift
    prepare_run "$dir"
    out=$("$program" run --proxy "$proxy" --game "$dir" "$@" 2> "$tmp/launcher.log") || {
        echo "latency: the launcher did not finish the update: $(kv status <<< "$out")" >&2
        tail -5 "$tmp/launcher.log" >&2
        exit 1
    }
    check_folder "$dir" launcher
    rm -rf "$dir"
    echo "$(calc "$(kv update_ms <<< "$out") / 1000" 3) $(calc "$(kv download_ms <<< "$out") / 1000" 3)"
}

six=(--parallel --parallel-max 6)
echo "running: $runs x (HTTP: reference, one at a time, launcher; TLS: HTTP/1.1 reference," \
    "HTTP/2 multiplexed, HTTP/2 one at a time, launcher) ..."
declare -A results
for ((i = 0; i < runs; i++)); do
    results[ref]+="$(curl_run reference "$tmp/http.cfg" 1 "${six[@]}")"$'\n'
    results[seq]+="$(curl_run curl "$tmp/http.cfg" 0)"$'\n'
    results[launcher]+="$(launcher_run "$update")"$'\n'
    results[tls_ref]+="$(curl_run reference "$tmp/https.cfg" 1 --http1.1 "${six[@]}")"$'\n'
    results[h2]+="$(curl_run curl "$tmp/https.cfg" 1 --http2 --parallel --parallel-max 100)"$'\n'
    results[h2_seq]+="$(curl_run curl "$tmp/https.cfg" 0 --http2)"$'\n'
    results[tls_launcher]+="$(launcher_run "$build/bench/bench-update-tls" --ca "$ca_cert")"$'\n'
done
best() { sort -n <<< "${results[$1]%$'\n'}" | head -1; }
read -r ref_wall ref_fetch ref_conns ref_version <<< "$(best ref)"
read -r seq_wall _ seq_conns seq_version <<< "$(best seq)"
read -r l_wall l_fetch <<< "$(best launcher)"
read -r tref_wall tref_fetch tref_conns tref_version <<< "$(best tls_ref)"
read -r h2_wall h2_fetch h2_conns h2_version <<< "$(best h2)"
read -r h2s_wall _ h2s_conns h2s_version <<< "$(best h2_seq)"
read -r tl_wall tl_fetch <<< "$(best tls_launcher)"

echo
echo "Update of $files files, $(calc "$plain_bytes / $mib" 0) MiB" \
    "($(calc "$packed_bytes / $mib" 0) MiB as .qtzip) from nginx behind a proxy adding a" \
    "$rtt ms round trip; best of $runs runs"
fmt='%-54s %8s %8s %6s %8s %7s\n'
printf "$fmt" run wall-s fetch-s conns protocol vs-base
printf "$fmt" "reference: curl 6 in flight, bench-unpack, md5sum" "$ref_wall" "$ref_fetch" \
    "$ref_conns" "$ref_version" "1.00x"
printf "$fmt" "curl one at a time, keep-alive (fetch only)" "$seq_wall" "$seq_wall" "$seq_conns" \
    "$seq_version" "$(calc "$seq_wall / $ref_wall")x"
printf "$fmt" "launcher (http)" "$l_wall" "$l_fetch" "" "" "$(calc "$l_wall / $ref_wall")x"
printf "$fmt" "TLS reference: curl HTTP/1.1 6 in flight, unpack, md5" "$tref_wall" "$tref_fetch" \
    "$tref_conns" "$tref_version" "1.00x"
printf "$fmt" "curl HTTP/2 multiplexed, unpack, md5" "$h2_wall" "$h2_fetch" "$h2_conns" \
    "$h2_version" "$(calc "$h2_wall / $tref_wall")x"
printf "$fmt" "curl HTTP/2 one at a time (fetch only)" "$h2s_wall" "$h2s_wall" "$h2s_conns" \
    "$h2s_version" "$(calc "$h2s_wall / $tref_wall")x"
printf "$fmt" "launcher (https)" "$tl_wall" "$tl_fetch" "" "" "$(calc "$tl_wall / $tref_wall")x"
echo "(conns: connections curl opened; protocol: the HTTP versions curl reports. The launcher's"
echo " fetch time is read off its status line, so it is approximate. TLS rows compare with the"
echo " TLS reference.)"
echo
verdict "$(calc "$l_wall / $ref_wall") <= $bar_http" \
    "launcher = $(calc "$l_wall / $ref_wall")x the reference's time (bar <= ${bar_http}x)"
verdict "$(calc "$tl_wall / $tref_wall") <= $bar_tls" \
    "launcher over TLS = $(calc "$tl_wall / $tref_wall")x the HTTP/1.1 six-connection \
reference (bar <= ${bar_tls}x; curl over HTTP/2 $(calc "$h2_wall / $tref_wall")x)"
exit $bench_failed
