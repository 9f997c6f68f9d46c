#!/usr/bin/env bash
# Uploads to a local S3-compatible server (s3rver on loopback), side by side with the sync
# tools teams already use, on the same tree and with the same number of transfers at once:
# launcher-publish, `rclone sync` and `aws s3 sync`.
#   - full: the whole published tree (FILES files, each as its plain and compressed copy,
#     and the manifest) to an empty prefix;
#   - incremental: CHANGED_PERCENT of the game files change, launcher-publish packs them
#     into the tree and uploads the change; rclone and aws sync the same tree to their own
#     prefixes.
# Each is run RUNS times (default 3) and the median is shown. The publisher's figure is its
# upload alone (its own last line: listing, comparing and uploading); its packing is shown
# apart.
#
# Usage: bench/publish-s3.sh [BUILD_DIR]   (default: build/ in the source tree)
# Sizes: FILES (default 3000), FILE_KIB (mean file size, default 64), CHANGED_PERCENT
# (default 1), JOBS (transfers at once, default 4). A quick check: FILES=60 RUNS=1
# bench/publish-s3.sh
# Needs tests/s3/node_modules (scripts/test installs it, or: cd tests/s3 && npm ci) and
# Debian's rclone and awscli.
source "$(dirname "$0")/lib.sh"

files=${FILES:-3000}
file_kib=${FILE_KIB:-64}
changed_percent=${CHANGED_PERCENT:-1}
jobs=${JOBS:-4}
runs=${RUNS:-3}
bucket=bench-releases

bench_init publish-s3 "${1:-}"
bench_need tools/publish/launcher-publish
for tool in rclone aws; do
    if ! command -v "$tool" > /dev/null; then
        echo "publish-s3: $tool not found (Debian: rclone, awscli)" >&2
        exit 2
    fi
done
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
# Plain HTTP on loopback: a CA bundle from the environment only trips rclone's S3 library.
unset AWS_SESSION_TOKEN AWS_REGION AWS_DEFAULT_REGION AWS_CA_BUNDLE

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
bench_close_streams
echo "  $(tree_summary "$game")"

# rclone and the AWS CLI, configured for this server only; JOBS transfers at once each.
export RCLONE_CONFIG=/dev/null RCLONE_CONFIG_BENCH_TYPE=s3 RCLONE_CONFIG_BENCH_PROVIDER=Other \
    RCLONE_CONFIG_BENCH_ENDPOINT=$endpoint RCLONE_CONFIG_BENCH_ACCESS_KEY_ID=$AWS_ACCESS_KEY_ID \
    RCLONE_CONFIG_BENCH_SECRET_ACCESS_KEY=$AWS_SECRET_ACCESS_KEY \
    RCLONE_CONFIG_BENCH_FORCE_PATH_STYLE=true
export AWS_CONFIG_FILE=$tmp/aws-config AWS_SHARED_CREDENTIALS_FILE=/dev/null \
    AWS_DEFAULT_REGION=us-east-1 AWS_PAGER=
printf '[default]\ns3 =\n    max_concurrent_requests = %d\n    addressing_style = path\n' \
    "$jobs" > "$AWS_CONFIG_FILE"

publish() { # PREFIX: the whole run, timed; sets upload_s (its own figure) and total_s
    local prefix=$1 start
    start=$(now_ns)
    "$build/tools/publish/launcher-publish" --jobs "$jobs" "$game" "$tmp/out" \
        --target "s3://$bucket/$prefix" --endpoint "$endpoint" --path-style \
        2> "$tmp/publish.log" || {
        cat "$tmp/publish.log" >&2
        exit 1
    }
    total_s=$(elapsed_s "$start")
    upload_s=$(tail -1 "$tmp/publish.log" | sed -n 's/.* in \([0-9.]*\) s,.*/\1/p')
    objects=$(tail -1 "$tmp/publish.log" | sed -n 's/.*uploaded \([0-9]*\) objects.*/\1/p')
}
run_rclone() { # PREFIX: prints seconds
    local start
    start=$(now_ns)
    rclone sync --transfers "$jobs" --checkers "$jobs" --exclude "/$state_file" \
        "$tmp/out" "bench:$bucket/$1" \
        2> "$tmp/rclone.log" || { cat "$tmp/rclone.log" >&2; exit 1; }
    elapsed_s "$start"
}
run_aws() { # PREFIX: prints seconds
    local start
    start=$(now_ns)
    aws s3 sync --quiet --endpoint-url "$endpoint" --exclude "$state_file" \
        "$tmp/out" "s3://$bucket/$1" \
        2> "$tmp/aws.log" || { cat "$tmp/aws.log" >&2; exit 1; }
    elapsed_s "$start"
}
# The publisher's own record in its tree, which it never uploads.
state_file=.publish-state.json
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "packing the release (not timed) ..."
publish warm
echo "  $(tail -1 "$tmp/publish.log")"
changed=$(((files * changed_percent + 99) / 100))
step=$((files / changed))

full_pub=() full_rclone=() full_aws=() inc_pub=() inc_rclone=() inc_aws=() inc_pack=()
for ((run = 1; run <= runs; run++)); do
    echo "run $run of $runs: full uploads ..."
    publish "p$run"
    full_pub+=("$upload_s")
    full_objects=$objects
    full_rclone+=("$(run_rclone "r$run")")
    full_aws+=("$(run_aws "a$run")")

    # CHANGED_PERCENT of the files get new bytes and a new time, other ones each run.
    for ((n = 0; n < changed; n++)); do
        path=$game/d$(((n * step + run) % 50))/f$((n * step + run)).dat
        [[ -f $path ]] || continue
        head -c "$(stat -c %s "$path")" /dev/urandom > "$path"
        touch -d "@$(($(date +%s) + 60 * run))" "$path"
    done
    echo "run $run of $runs: incremental ..."
    publish "p$run"
    inc_pub+=("$upload_s")
    inc_pack+=("$(calc "$total_s - $upload_s" 3)")
    inc_objects=$objects
    inc_rclone+=("$(run_rclone "r$run")")
    inc_aws+=("$(run_aws "a$run")")
done

fp=$(median "${full_pub[@]}") fr=$(median "${full_rclone[@]}") fa=$(median "${full_aws[@]}")
ip=$(median "${inc_pub[@]}") ir=$(median "${inc_rclone[@]}") ia=$(median "${inc_aws[@]}")
echo
echo "median of $runs runs, $jobs transfers at once, seconds (all runs in brackets)"
printf '%-34s %10s %14s\n' "" "full" "incremental"
printf '%-34s %10s %14s\n' "objects uploaded by the publisher" "$((full_objects + 1))" "$((inc_objects + 1))"
printf '%-34s %10s %14s   [%s | %s]\n' "launcher-publish (upload)" "$fp" "$ip" "${full_pub[*]}" "${inc_pub[*]}"
printf '%-34s %10s %14s   [%s | %s]\n' "rclone sync" "$fr" "$ir" "${full_rclone[*]}" "${inc_rclone[*]}"
printf '%-34s %10s %14s   [%s | %s]\n' "aws s3 sync" "$fa" "$ia" "${full_aws[*]}" "${inc_aws[*]}"
printf '%-34s %10s %14s   [%s]\n' "launcher-publish packing, apart" "-" "$(median "${inc_pack[@]}")" "${inc_pack[*]}"
echo
verdict "$fp < $fr && $fp < $fa" "full upload: launcher-publish $fp s, rclone $fr s, aws $fa s"
verdict "$ip < $ir && $ip < $ia" "incremental: launcher-publish $ip s, rclone $ir s, aws $ia s"
exit $bench_failed
