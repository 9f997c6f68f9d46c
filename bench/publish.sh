#!/usr/bin/env bash
# Times launcher-publish on a generated 512 MiB game folder against single-threaded gzip -6
# over the same bytes, and fails when publishing is not at least 1.6 times faster.
#
# Usage: bench/publish.sh [BUILD_DIR]   (default: build/ in the source tree)
# The folder is generated under $TMPDIR (about 1.5 GiB with the published tree) and removed.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$here/build}
publish=$build/tools/publish/launcher-publish
bar=1.6

if [[ ! -x $publish ]]; then
    echo "publish.sh: $publish not found; build the launcher-publish target first" >&2
    exit 2
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/publish-bench.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM
game=$tmp/game
mkdir -p "$game/bin" "$game/data/levels" "$game/assets/text" "$game/assets/packed"

mib=$((1024 * 1024))

# Log-like text: repetitive enough to compress well, varied enough to make deflate work.
# mawk's and gawk's rand() differ, which does not matter for a timing.
text() { # text BYTES SEED
    awk -v bytes="$1" -v seed="$2" 'BEGIN {
        srand(seed)
        n = split("the a of to and in is that for it as was with be by on not he this are or his " \
                  "from at which but have an they you were her she there one all we their can has " \
                  "been if more when will would who so no player quest guild moor quill", w, " ")
        split("INFO INFO INFO INFO WARN DEBUG ERROR", lv, " ")
        while (done < bytes) {
            line = sprintf("2024-%02d-%02d %02d:%02d:%02d [%s] %s %s %s id=%d val=%.3f",
                           1 + int(rand() * 12), 1 + int(rand() * 28), int(rand() * 24),
                           int(rand() * 60), int(rand() * 60), lv[1 + int(rand() * 7)],
                           w[1 + int(rand() * n)], w[1 + int(rand() * n)], w[1 + int(rand() * n)],
                           int(rand() * 100000), rand() * 1000)
            if (done + length(line) + 1 > bytes)
                line = substr(line, 1, bytes - done - 1)
            print line
            done += length(line) + 1
        }
    }'
}

echo "generating a 512 MiB game folder in $tmp ..."
# A few large files: text, random (already compressed data), and mixtures of both.
text $((128 * mib)) 1 > "$game/data/world.txt"
head -c $((96 * mib)) /dev/urandom > "$game/bin/textures.pak"
for level in 1 2; do
    { text $((16 * mib)) $((level + 10)); head -c $((16 * mib)) /dev/urandom; } \
        > "$game/data/levels/level$level.dat"
done
# Many small files, half text of 1 to 150 KiB, half random of 73 KiB.
text $((112 * mib)) 2 | awk -v dir="$game/assets/text" 'BEGIN { srand(3) }
    function next_file() {
        if (out != "") close(out)
        out = sprintf("%s/note%05d.txt", dir, ++count)
        want = 1024 + int(rand() * 150 * 1024)
        size = 0
    }
    NR == 1 { next_file() }
    { print > out; size += length($0) + 1; if (size >= want) next_file() }'
head -c $((112 * mib)) /dev/urandom | (cd "$game/assets/packed" && split -a 4 -d -b 73K - chunk)

files=$(find "$game" -type f | wc -l)
bytes=$(find "$game" -type f -printf '%s\n' | awk '{ s += $1 } END { printf "%d", s }')
echo "game folder: $files files, $((bytes / mib)) MiB; $(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg)"

TIMEFORMAT='%R %U %S'
{ time (find "$game" -type f -print0 | xargs -0 gzip -6 -c > /dev/null); } 2> "$tmp/gzip.time"
{ time "$publish" "$game" "$tmp/out" 2> "$tmp/publish.log"; } 2> "$tmp/publish.time" || {
    cat "$tmp/publish.log" >&2
    echo "publish.sh: launcher-publish failed" >&2
    exit 1
}
if [[ ! -f $tmp/out/manifest.json ]]; then
    echo "publish.sh: launcher-publish wrote no manifest" >&2
    exit 1
fi
tail -n 1 "$tmp/publish.log"

read -r gzip_real gzip_user gzip_sys < "$tmp/gzip.time"
read -r pub_real pub_user pub_sys < "$tmp/publish.time"
awk -v gr="$gzip_real" -v gu="$gzip_user" -v gs="$gzip_sys" \
    -v pr="$pub_real" -v pu="$pub_user" -v ps="$pub_sys" -v mb="$((bytes / mib))" -v bar="$bar" '
    BEGIN {
        # cpu/wall shows how many cores a run really had; other work on the machine lowers it.
        printf "%-28s %9s %9s %9s %10s\n", "", "wall s", "cpu s", "cpu/wall", "MiB/s"
        printf "%-28s %9.2f %9.2f %9.2f %10.1f\n", "gzip -6 (one thread)", gr, gu + gs,
               (gu + gs) / gr, mb / gr
        printf "%-28s %9.2f %9.2f %9.2f %10.1f\n", "launcher-publish", pr, pu + ps,
               (pu + ps) / pr, mb / pr
        ratio = gr / pr
        printf "speed-up over gzip -6: %.2fx (bar %.1fx): %s\n", ratio, bar,
               (ratio >= bar ? "met" : "MISSED")
        exit (ratio >= bar ? 0 : 1)
    }'
