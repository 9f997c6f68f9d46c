# Shared by the bench/*.sh scripts (sourced, not run): build directory, scratch folder,
# data generation, cache handling, timing and the result table.

set -euo pipefail

bench_src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mib=$((1024 * 1024))
bench_failed=0

# bench_init NAME [BUILD_DIR]: sets $build and $tmp (removed on exit).
bench_init() {
    bench_name=$1
    build=$(cd "${2:-$bench_src/build}" 2>/dev/null && pwd) || {
        echo "$bench_name: build directory ${2:-$bench_src/build} not found" >&2
        exit 2
    }
    tmp=$(mktemp -d "${BENCH_TMPDIR:-${TMPDIR:-/tmp}}/launcher-bench-$bench_name.XXXXXX")
    trap bench_cleanup EXIT
    trap 'exit 130' INT TERM
    export QT_QPA_PLATFORM=offscreen
    mkdir -m 700 "$tmp/xdg-runtime"
    export XDG_RUNTIME_DIR=$tmp/xdg-runtime
    echo "== $bench_name: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg), scratch $tmp"
}

bench_cleanup() {
    local status=$?
    bench_stop_services || true
    exec 3<&- 4<&- 2>/dev/null || true
    rm -rf "$tmp"
    exit "$status"
}

# bench_publish SOURCE OUTPUT: publishes the game folder SOURCE with launcher-publish, then
# removes SOURCE (only the published tree is needed afterwards).
bench_publish() {
    echo "publishing with launcher-publish ..."
    "$build/tools/publish/launcher-publish" "$1" "$2" 2> "$tmp/publish.log" || {
        cat "$tmp/publish.log" >&2
        exit 1
    }
    tail -1 "$tmp/publish.log"
    rm -rf "$1"
}

# bench_start_services PROGRAM WWW [ARG...]: nginx and the tunnel proxy in a process of
# their own (PROGRAM serve WWW ARG..., which prints their ports); sets $port (nginx) and
# $proxy; further lines it prints can be read from ${SERVE[0]}. They stop when the script
# ends.
bench_start_services() {
    coproc SERVE { "$1" serve "$2" "${@:3}" 2> "$tmp/services.log"; }
    read -r -t 60 _ port <&"${SERVE[0]}" || true
    read -r -t 5 _ proxy <&"${SERVE[0]}" || true
    if [[ ! $port =~ ^[0-9]+$ || ! $proxy =~ ^[0-9]+$ ]]; then
        echo "$bench_name: the services did not start" >&2
        cat "$tmp/services.log" >&2
        exit 1
    fi
}

bench_stop_services() {
    if [[ -n ${SERVE_PID:-} ]]; then
        eval "exec ${SERVE[1]}>&-"
        wait "$SERVE_PID" || true
        SERVE_PID=
    fi
}

# bench_need PROGRAM...: the built programs the script runs, under $build.
bench_need() {
    local program
    for program in "$@"; do
        if [[ ! -x $build/$program ]]; then
            echo "$bench_name: $build/$program not found; build it first, e.g." >&2
            echo "  cmake -S $bench_src -B $build -DLAUNCHER_BUILD_BENCH=ON" >&2
            echo "  cmake --build $build --target $(basename "$program")" >&2
            exit 2
        fi
    done
}

bench_need_free_space() { # MIB
    local free
    free=$(df -Pm "$tmp" | awk 'NR == 2 { print $4 }')
    if ((free < $1 + 512)); then
        echo "$bench_name: needs about $1 MiB in $tmp, only $free MiB free (set BENCH_TMPDIR)" >&2
        exit 2
    fi
}

# Pseudo-random bytes, endless (AES-CTR of zeros: fast and incompressible).
random_stream() {
    openssl enc -aes-128-ctr -nosalt -pbkdf2 -pass "pass:launcher-bench-$1" -in /dev/zero \
        2>/dev/null
}

# Log-like text: compresses about as well as game text and data tables do.
text_pool() { # BYTES SEED
    awk -v bytes="$1" -v seed="$2" 'BEGIN {
        srand(seed)
        n = split("the a of to and in is that for it as was with be by on not this are or " \
                  "from at which but have an they you were her she there one all we their can " \
                  "been if more when will would who so no player quest guild moor quill sword " \
                  "shield potion village tower dungeon dragon merchant gold silver", w, " ")
        split("INFO INFO INFO WARN DEBUG ERROR", lv, " ")
        while (done < bytes) {
            line = sprintf("%02d:%02d:%02d.%03d [%s] %s %s %s %s id=%d x=%.2f y=%.2f",
                           int(rand() * 24), int(rand() * 60), int(rand() * 60),
                           int(rand() * 1000), lv[1 + int(rand() * 6)], w[1 + int(rand() * n)],
                           w[1 + int(rand() * n)], w[1 + int(rand() * n)],
                           w[1 + int(rand() * n)], int(rand() * 100000), rand() * 4096,
                           rand() * 4096)
            if (done + length(line) + 1 > bytes)
                line = substr(line, 1, bytes - done - 1)
            print line
            done += length(line) + 1
        }
    }'
}

# Opens fd 3 (random bytes) and fd 4 (text, an 8 MiB pool repeated: deflate's 32 KiB window
# never sees the repetition) for the generators below; bench_close_streams ends them.
bench_open_streams() {
    text_pool $((8 * mib)) 7 > "$tmp/text.pool"
    exec 3< <(random_stream streams) 4< <(while cat "$tmp/text.pool"; do :; done)
}

bench_close_streams() {
    exec 3<&- 4<&-
    rm -f "$tmp/text.pool"
}

# mixed FILE MIB PATTERN: MIB MiB, one MiB per letter of PATTERN (repeated), R random, T text.
mixed() {
    local file=$1 count=$2 pattern=$3 i letter
    mkdir -p "$(dirname "$file")"
    for ((i = 0; i < count; i++)); do
        letter=${pattern:i % ${#pattern}:1}
        if [[ $letter == R ]]; then head -c $mib <&3; else head -c $mib <&4; fi
    done > "$file"
}

# A 1 GiB game folder of 2,680 files: a few large packs mixing random and text data,
# binaries, and many small text and packed files.
make_game_tree() { # DIR
    local dir=$1 i
    mkdir -p "$dir/data/levels" "$dir/bin" "$dir/assets/text" "$dir/assets/packed"
    mixed "$dir/data/world.pak" 256 RTTT
    mixed "$dir/data/textures.pak" 192 RRRRRRRT
    for i in 1 2 3 4 5 6 7 8; do
        mixed "$dir/data/levels/level0$i.dat" 32 RT
    done
    for i in engine.dll render.dll audio.dll physics.dll net.dll quillmoor.exe; do
        mixed "$dir/bin/$i" 8 RTT
    done
    head -c $((128 * mib)) <&4 | (cd "$dir/assets/text" && split -a 4 -d -b 200K \
        --additional-suffix=.txt - note)
    head -c $((144 * mib)) <&3 | (cd "$dir/assets/packed" && split -a 4 -d -b 73K - chunk)
}

tree_summary() { # DIR
    find "$1" -type f -printf '%s\n' \
        | awk '{ n++; s += $1 } END { printf "%d files, %.0f MiB", n, s / 1048576 }'
}

# drop_caches: true when the page cache could be emptied (needs root outside a container).
drop_caches() {
    sync
    { echo 3 > /proc/sys/vm/drop_caches; } 2>/dev/null
}

warm_cache() { # DIR...
    find "$@" -type f -print0 | xargs -0 cat > /dev/null
}

now_ns() { date +%s%N; }

# elapsed_s START_NS [END_NS]: seconds as a decimal.
elapsed_s() {
    local end=${2:-$(now_ns)}
    awk -v a="$1" -v b="$end" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'
}

# kv KEY: the last value of KEY in key=value lines, or in lines of space-separated
# key=value words.
kv() {
    awk -v key="$1" '
        index($0, key "=") == 1 && !/ [a-z_]+=/ { v = substr($0, length(key) + 2); next }
        { for (i = 1; i <= NF; i++) if (index($i, key "=") == 1) v = substr($i, length(key) + 2) }
        END { print v }'
}

calc() { awk "BEGIN { printf \"%.${2:-2}f\", $1 }"; }

# verdict OK_CONDITION TEXT: prints PASS or MISS with TEXT, remembers a miss.
verdict() {
    if awk "BEGIN { exit !($1) }"; then
        echo "PASS  $2"
    else
        echo "MISS  $2"
        bench_failed=1
    fi
}
