#!/usr/bin/env bash
# An incremental re-publish to a local S3-compatible server (s3rver on loopback): a game
# folder of FILES files is published to the bucket, CHANGED_PERCENT of them change, and the
# re-publish is timed against
#   - curl doing what a sync tool does for the same change: list the bucket, then upload the
#     same changed objects and the manifest (signed with --aws-sigv4, JOBS at once), and
#   - launcher-publish uploading the whole release to an empty prefix (a full re-upload).
#
# Usage: bench/publish-s3.sh [BUILD_DIR]   (default: build/ in the source tree)
# Sizes: FILES (default 3000), FILE_KIB (mean file size, default 64), CHANGED_PERCENT
# (default 1), JOBS (default: the number of cores). A quick check: FILES=60 bench/publish-s3.sh
# Needs tests/s3/node_modules (scripts/test installs it, or: cd tests/s3 && npm ci).
source "$(dirname "$0")/lib.sh"

files=${FILES:-3000}
file_kib=${FILE_KIB:-64}
changed_percent=${CHANGED_PERCENT:-1}
jobs=${JOBS:-$(nproc)}
bucket=bench-releases

bench_init publish-s3 "${1:-}"
bench_need tools/publish/launcher-publish
s3rver=$bench_src/tests/s3/node_modules/.bin/s3rver
if [[ ! -x $s3rver ]]; then
    echo "publish-s3: $s3rver not found; run: (cd $bench_src/tests/s3 && npm ci)" >&2
    exit 2
fi
bench_need_free_space $((files * file_kib * 4 / 1024 + 64))

mkdir -p "$tmp/s3"
# Its listing pages are chained by a DES token, which OpenSSL 3 keeps in its legacy set.
NODE_OPTIONS=--openssl-legacy-provider "$s3rver" -d "$tmp/s3" -a 127.0.0.1 -p 0 --silent --configure-bucket "$bucket" \
    > "$tmp/s3rver.log" 2>&1 &
s3rver_pid=$!
trap 'kill "$s3rver_pid" 2>/dev/null; wait "$s3rver_pid" 2>/dev/null; bench_cleanup' EXIT
port=
for _ in $(seq 1 120); do
    port=$(grep -o 'listening on 127.0.0.1:[0-9]*' "$tmp/s3rver.log" | cut -d: -f2 || true)
    [[ -n $port ]] && break
    sleep 0.5
done
if [[ -z $port ]]; then
    echo "publish-s3: s3rver did not start" >&2
    cat "$tmp/s3rver.log" >&2
    exit 1
fi
endpoint=http://127.0.0.1:$port
export AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER
unset AWS_SESSION_TOKEN AWS_REGION AWS_DEFAULT_REGION

# Half text, half random bytes; sizes from 1/4 to 7/4 of the mean.
echo "generating $files files of about $file_kib KiB ..."
game=$tmp/game
bench_open_streams
for ((i = 0; i < files; i++)); do
    dir=$game/d$((i % 50))
    mkdir -p "$dir"
    size=$(((file_kib * 1024 / 4) + (i * 7919 % (file_kib * 1024 * 3 / 2))))
    if ((i % 2)); then head -c "$size" <&3; else head -c "$size" <&4; fi > "$dir/f$i.dat"
done
echo "  $(tree_summary "$game")"

publish() { # OUT PREFIX [options]: prints the publisher's last line
    local out=$1 prefix=$2
    shift 2
    "$build/tools/publish/launcher-publish" --jobs "$jobs" "$game" "$out" \
        --target "s3://$bucket/$prefix" --endpoint "$endpoint" --path-style "$@" \
        2> "$tmp/publish.log" || {
        cat "$tmp/publish.log" >&2
        exit 1
    }
}

echo "first publish (not timed) ..."
publish "$tmp/out" live
tail -1 "$tmp/publish.log"

# The change: CHANGED_PERCENT of the files get new bytes and a new time.
changed=$(((files * changed_percent + 99) / 100))
step=$((files / changed))
changed_list=()
for ((n = 0; n < changed; n++)); do
    i=$((n * step))
    path=d$((i % 50))/f$i.dat
    head -c "$(stat -c %s "$game/$path")" <&3 > "$game/$path"
    touch -d "@$(($(date +%s) + 60))" "$game/$path"
    changed_list+=("$path")
done
bench_close_streams

echo "re-publishing $changed changed files ..."
start=$(now_ns)
publish "$tmp/out" live
incremental_s=$(elapsed_s "$start")
tail -1 "$tmp/publish.log"
uploaded=$(grep -o 'uploaded [0-9]* objects' "$tmp/publish.log" | awk '{ print $2 }')

# The same objects by curl: a listing, then each changed plain and compressed copy and the
# manifest, JOBS transfers at once.
{
    for path in "${changed_list[@]}"; do
        for object in "$path" "$path.qtzip"; do
            echo "upload-file = \"$tmp/out/$object\""
            echo "url = \"$endpoint/$bucket/curl/$object\""
        done
    done
    echo "upload-file = \"$tmp/out/manifest.json\""
    echo "url = \"$endpoint/$bucket/curl/manifest.json\""
} > "$tmp/curl.config"
curl_sign=(--silent --show-error --fail --aws-sigv4 "aws:amz:us-east-1:s3"
    --user "$AWS_ACCESS_KEY_ID:$AWS_SECRET_ACCESS_KEY"
    -H "x-amz-content-sha256: UNSIGNED-PAYLOAD")
start=$(now_ns)
curl "${curl_sign[@]}" -H "x-amz-content-sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" \
    -o /dev/null "$endpoint/$bucket?list-type=2&prefix=live%2F"
curl "${curl_sign[@]}" --no-progress-meter --parallel --parallel-max "$jobs" -o /dev/null \
    -K "$tmp/curl.config" \
    > /dev/null
curl_s=$(elapsed_s "$start")

echo "uploading the whole release to an empty prefix ..."
start=$(now_ns)
publish "$tmp/out" full
full_s=$(elapsed_s "$start")
tail -1 "$tmp/publish.log"
all=$(grep -o 'uploaded [0-9]* objects' "$tmp/publish.log" | awk '{ print $2 }')

echo
printf '%-52s %8s %10s\n' "run" "objects" "seconds"
printf '%-52s %8s %10s\n' "launcher-publish, incremental (re-pack + upload)" "$((uploaded + 1))" "$incremental_s"
printf '%-52s %8s %10s\n' "curl --aws-sigv4, list + same objects" "$((2 * changed + 1))" "$curl_s"
printf '%-52s %8s %10s\n' "launcher-publish, full upload to an empty prefix" "$((all + 1))" "$full_s"
echo "incremental / curl: $(calc "$incremental_s / $curl_s")x the time; full / incremental: $(calc "$full_s / $incremental_s")x"
