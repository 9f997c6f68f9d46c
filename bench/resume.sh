#!/usr/bin/env bash
# Resuming a download after the launcher is killed: one file of 256 MiB of random bytes,
# published with launcher-publish (1 MiB blocks), served by nginx (deployment configuration)
# behind launcher-testproxy, which holds the transfer after half of the .qtzip has passed
# (a stall fault, so the cut lands at the same byte in every run, a third of a block past
# the middle). The launcher (bench-update,
# the real MainWindow) is killed with SIGKILL while it waits there; the next login must ask
# only for the rest. Counted from the logs: the bytes the first login received (proxy) and
# the bytes nginx sent for the second (its access log). Reference: curl fetching the first
# half, then "curl -C -" continuing from the bytes it holds.
# Bar: the second login fetches again at most one block plus 1% of the file.
#
# Usage: bench/resume.sh [BUILD_DIR]   (default: build/ in the source tree; needs the
#        bench-update, launcher-publish and launcher-testproxy targets)
# RESUME_MIB (default 256) sets the file's size.

source "$(dirname "$0")/lib.sh"
bench_init resume "${1:-}"
bench_need bench/bench-update tools/publish/launcher-publish tests/proxy/launcher-testproxy
size_mib=${RESUME_MIB:-256}
if [[ ! $size_mib =~ ^[1-9][0-9]*$ ]]; then
    echo "resume: RESUME_MIB takes a whole number" >&2
    exit 2
fi
block=$mib
bench_need_free_space $((size_mib * 4 + 64))

echo "generating one file of $size_mib MiB ..."
mkdir -p "$tmp/source"
head -c $((size_mib * mib)) < <(random_stream resume) > "$tmp/source/big.bin"
expected_md5=$(md5sum < "$tmp/source/big.bin" | cut -d' ' -f1)
bench_publish "$tmp/source" "$tmp/www/content"
packed=$(stat -c %s "$tmp/www/content/big.bin.qtzip")
# About half, and not on a block boundary (equal blocks would put half exactly on one).
half=$((packed / 2 + block / 3))

bench_start_services "$build/bench/bench-update" "$tmp/www" --round-trip 0 \
    --fault "stall=$half path=/content/big.bin.qtzip times=1"
for name in https_port delay_http delay_https ca_cert proxy_log nginx_log; do
    read -r -t 5 _ "${name?}" <&"${SERVE[0]}" || true
done
if [[ ! -f $proxy_log || ! $delay_http =~ ^[0-9]+$ ]]; then
    echo "resume: the services did not start" >&2
    cat "$tmp/services.log" >&2
    exit 1
fi

# nginx_bytes STATUS: body bytes nginx logged for big.bin.qtzip answered with STATUS.
nginx_bytes() {
    awk -v status="$1" '$7 == "/content/big.bin.qtzip" && $9 == status { s += $10 }
        END { printf "%d", s }' "$nginx_log"
}

game=$tmp/game
mkdir -p "$game"
echo "first login, killed at the stall after $half of $packed bytes ..."
"$build/bench/bench-update" run --proxy "$proxy" --game "$game" --timeout 120 \
    > "$tmp/first.out" 2> "$tmp/first.log" &
first=$!
# The copy in flight waits in the launcher's staging folder under a name of its own.
partial=
for ((i = 0; i < 600; i++)); do
    partial=$(find "$game/launcher-staging" -name '*.qtzip' 2> /dev/null | head -n 1 || true)
    if [[ -n $partial ]] && (($(stat -c %s "$partial") >= half)); then break; fi
    sleep 0.1
done
kill -KILL "$first" 2> /dev/null || true
wait "$first" 2> /dev/null || true
held=$(stat -c %s "$partial" 2> /dev/null || echo 0)
if ((held < half)); then
    echo "resume: the first login held only $held bytes when killed" >&2
    tail -5 "$tmp/first.log" >&2
    exit 1
fi
first_passed=$(awk '$2 ~ /big\.bin\.qtzip/ { print; exit }' "$proxy_log")

echo "second login ..."
start=$(now_ns)
out=$("$build/bench/bench-update" run --proxy "$proxy" --game "$game" --timeout 300 \
    2> "$tmp/second.log") || {
    echo "resume: the second login did not finish: $(kv status <<< "$out")" >&2
    tail -5 "$tmp/second.log" >&2
    exit 1
}
second_s=$(elapsed_s "$start")
if [[ $(md5sum < "$game/big.bin" | cut -d' ' -f1) != "$expected_md5" ]]; then
    echo "resume: the resumed file does not match" >&2
    exit 1
fi
sleep 0.5 # nginx writes its log line as the response ends
second_206=$(nginx_bytes 206)
second_200=$(nginx_bytes 200)
# The first login's response counts under 200 too: nginx had sent more than the proxy passed.
first_nginx=$(awk '$7 == "/content/big.bin.qtzip" && $9 == 200 { print $10; exit }' "$nginx_log")
second_total=$((second_206 + second_200 - first_nginx))
missing=$((packed - held))
again=$((second_total - missing))

echo "reference: curl fetching the same first half, then curl -C - ..."
ref_dir=$tmp/curl
mkdir -p "$ref_dir"
url="http://127.0.0.1:$port/content/big.bin.qtzip"
curl -sS --fail --noproxy '*' -r "0-$((half - 1))" -o "$ref_dir/big.bin.qtzip" "$url"
ref_out=$(curl -sS --fail --noproxy '*' -C - -o "$ref_dir/big.bin.qtzip" \
    -w '%{size_download} %{http_code}' "$url")
read -r ref_bytes ref_status <<< "$ref_out"
ref_again=$((ref_bytes - (packed - half)))
cmp -s "$ref_dir/big.bin.qtzip" "$tmp/www/content/big.bin.qtzip" || {
    echo "resume: curl's resumed copy does not match" >&2
    exit 1
}

echo
echo "Resume after a kill: one file of $size_mib MiB, $(calc "$packed / $mib" 1) MiB as .qtzip" \
    "in blocks of $(calc "$block / $mib" 0) MiB; the first login held at $half bytes"
fmt='%-44s %14s %14s %14s\n'
printf "$fmt" run held-bytes fetched-next fetched-again
printf "$fmt" "reference: curl -r, then curl -C - ($ref_status)" "$half" "$ref_bytes" "$ref_again"
printf "$fmt" "launcher, killed, next login" "$held" "$second_total" "$again"
echo "(launcher: held = the partial copy on disk after the kill; fetched-next = what nginx sent"
echo " for the file on the next login (206: $second_206, 200 beyond the first login's:"
echo " $((second_200 - first_nginx))); the second login took $second_s s in all."
echo " first request through the proxy: $first_passed)"
echo
limit=$((block + packed / 100))
verdict "$again <= $limit" \
    "fetched again after the kill: $again bytes (bar <= one block + 1% = $limit bytes)"
exit $bench_failed
