#!/usr/bin/env bash
# Peak resident memory of the launcher while it updates one 2 GiB file, for both kinds of
# content (text, which packs to about a third, and random bytes, which do not pack) and
# every way a player's launcher meets it: nginx over HTTP/1.1, nginx over HTTP/2 (TLS), and
# the dev server over HTTP/1.1. Each run is the real MainWindow (bench-update, window shown)
# downloading, unpacking and proving the file, then reading its own peak (VmHWM in
# /proc/self/status). The figure is the whole process's, the toolkit's start-up included;
# the servers and the tunnel proxy run in another process. curl fetching the same .qtzip
# from nginx is shown beside it. Then a patch of a file of the same size (mixed content, 1%
# overwritten, bench-patch make overwrite) from nginx over HTTP/1.1 and HTTP/2, with zsync
# patching the same old file beside it, and the same patch from a server answering random
# junk for the block index (2% of the file): refused from its first range, a whole copy instead.
# And a word salad of the same size (lines of 6 to 14 words drawn from 400 random lowercase
# words of 2 to 9 letters; packs to about a third) from nginx over HTTP/1.1.
# Bar: below 64 MiB in every run of the launcher.
#
# Usage: bench/memory.sh [BUILD_DIR]   MEMORY_FILE_MIB=N sizes the files (default 2048);
#        MEMORY_CASES=text-h1 runs only the text file over HTTP/1.1 (for before/after rows)
#        (default BUILD_DIR: build/ in the source tree; needs the bench-update,
#        bench-update-tls, bench-walk and launcher-publish targets). About 10 GiB of data go
#        to a folder under $BENCH_TMPDIR or $TMPDIR.

source "$(dirname "$0")/lib.sh"
bench_init memory "${1:-}"
bench_need bench/bench-update bench/bench-update-tls bench/bench-walk bench/bench-patch \
    tools/publish/launcher-publish
for tool in zsync zsyncmake curl; do
    command -v "$tool" > /dev/null || { echo "memory.sh: $tool is not installed" >&2; exit 2; }
done
file_mib=${MEMORY_FILE_MIB:-2048}
bench_need_free_space $((file_mib * 6 + 500))
bar_mib=64
only_text_h1=0
case ${MEMORY_CASES:-all} in
all) kinds=(text random) ;;
text-h1) kinds=(text) only_text_h1=1 ;;
*) echo "memory.sh: MEMORY_CASES is all or text-h1" >&2; exit 2 ;;
esac

declare -A hash path packed

# word_salad FILE MIB: MIB MiB of lines of words from a fixed vocabulary.
word_salad() {
    mkdir -p "$(dirname "$1")"
    awk -v bytes=$(($2 * mib)) 'BEGIN {
        srand(29)
        for (i = 0; i < 400; i++) {
            w = ""
            for (n = 2 + int(rand() * 8); n > 0; n--)
                w = w sprintf("%c", 97 + int(rand() * 26))
            words[i] = w
        }
        while (written < bytes) {
            line = words[int(rand() * 400)]
            for (n = 5 + int(rand() * 9); n > 0; n--)
                line = line " " words[int(rand() * 400)]
            line = line "\n"
            if (written + length(line) > bytes)
                line = substr(line, 1, bytes - written)
            printf "%s", line
            written += length(line)
        }
    }' > "$1"
}
echo "generating a $file_mib MiB file for each of: ${kinds[*]} ..."
bench_open_streams
for kind in "${kinds[@]}"; do
    pattern=T
    [[ $kind == random ]] && pattern=R
    mixed "$tmp/source-$kind/data/world.pak" "$file_mib" "$pattern"
done
bench_close_streams
for kind in "${kinds[@]}"; do
    bench_publish "$tmp/source-$kind" "$tmp/www-$kind/content"
    read -r hash[$kind] _ path[$kind] \
        < <("$build/bench/bench-walk" list "$tmp/www-$kind/content/manifest.json")
    packed[$kind]=$(stat -c %s "$tmp/www-$kind/content/${path[$kind]}.qtzip")
done

# run PROGRAM KIND [ARG...]: prints "PEAK_KIB WALL_S"
run() {
    local program=$1 kind=$2 dir=$tmp/game out
    rm -rf "$dir"
    mkdir -p "$dir"
    sync
    cat "$tmp/www-$kind/content/${path[$kind]}.qtzip" > /dev/null
    out=$("$build/bench/$program" run --proxy "$proxy" --game "$dir" "${@:3}" \
        2> "$tmp/launcher.log") || {
        echo "memory.sh: the launcher did not finish the update: $(kv status <<< "$out")" >&2
        tail -5 "$tmp/launcher.log" >&2
        exit 1
    }
    if [[ $(md5sum < "$dir/${path[$kind]}" | cut -d' ' -f1) != "${hash[$kind]}" ]]; then
        echo "memory.sh: the updated file does not match the manifest" >&2
        exit 1
    fi
    rm -rf "$dir"
    echo "$(kv vmhwm_kib <<< "$out") $(calc "$(kv update_ms <<< "$out") / 1000" 1)"
}

# curl_run KIND: prints "PEAK_KIB WALL_S" for the .qtzip from nginx to /dev/null.
curl_run() {
    local start peak
    start=$(now_ns)
    peak=$(/usr/bin/time -f %M curl -sS -o /dev/null \
        "http://127.0.0.1:$port/content/${path[$1]}.qtzip" 2>&1 >/dev/null | tail -1)
    echo "$peak $(elapsed_s "$start")"
}

declare -A peak wall
worst=0
for kind in "${kinds[@]}"; do
    echo "updating the $kind file ..."
    bench_start_services "$build/bench/bench-update" "$tmp/www-$kind"
    read -r -t 5 _ ca_cert <&"${SERVE[0]}" || true
    read -r peak[$kind,h1] wall[$kind,h1] <<< "$(run bench-update "$kind")"
    if ((only_text_h1)); then
        bench_stop_services
        echo
        printf '%-44s %12s %8s\n' run text-MiB wall-s
        printf '%-44s %12s %8s\n' "launcher, nginx, HTTP/1.1" \
            "$(calc "${peak[text,h1]} / 1024" 1)" "${wall[text,h1]}"
        verdict "${peak[text,h1]} < $bar_mib * 1024" \
            "peak of the launcher $(calc "${peak[text,h1]} / 1024" 1) MiB (bar < $bar_mib MiB)"
        exit $bench_failed
    fi
    read -r peak[$kind,h2] wall[$kind,h2] <<< "$(run bench-update-tls "$kind" --ca "$ca_cert")"
    read -r peak[$kind,curl] wall[$kind,curl] <<< "$(curl_run "$kind")"
    bench_stop_services
    bench_start_services "$build/bench/bench-update" "$tmp/www-$kind" --origin devserver
    read -r peak[$kind,dev] wall[$kind,dev] <<< "$(run bench-update "$kind")"
    bench_stop_services
    for route in h1 h2 dev; do
        ((peak[$kind,$route] > worst)) && worst=${peak[$kind,$route]}
    done
done

echo "generating a $file_mib MiB word salad ..."
rm -rf "$tmp/www-text" "$tmp/www-random" "$tmp/source-text" "$tmp/source-random"
word_salad "$tmp/source-salad/data/world.pak" "$file_mib"
bench_publish "$tmp/source-salad" "$tmp/www-salad/content"
read -r hash[salad] _ path[salad] \
    < <("$build/bench/bench-walk" list "$tmp/www-salad/content/manifest.json")
packed[salad]=$(stat -c %s "$tmp/www-salad/content/${path[salad]}.qtzip")
echo "updating the word salad ..."
bench_start_services "$build/bench/bench-update" "$tmp/www-salad"
read -r -t 5 _ _ <&"${SERVE[0]}" || true
read -r peak[salad,h1] wall[salad,h1] <<< "$(run bench-update salad)"
bench_stop_services
((peak[salad,h1] > worst)) && worst=${peak[salad,h1]}
rm -rf "$tmp/www-salad" "$tmp/source-salad"

# A patch: the game folder holds the old version; zsync patches the same old file.
echo "patching a $file_mib MiB file (1% overwritten) ..."
mkdir -p "$tmp/source-patch/data"
"$build/bench/bench-patch" make overwrite "$file_mib" "$tmp/old.pak" \
    "$tmp/source-patch/data/world.pak"
patch_md5=$(md5sum < "$tmp/source-patch/data/world.pak" | cut -d' ' -f1)
bench_publish "$tmp/source-patch" "$tmp/www-patch/content"
(cd "$tmp/www-patch/content/data" && zsyncmake -u world.pak -o world.pak.zsync world.pak \
    > /dev/null 2>&1) || { echo "memory.sh: zsyncmake failed" >&2; exit 1; }
bench_start_services "$build/bench/bench-update" "$tmp/www-patch"
read -r -t 5 _ ca_cert <&"${SERVE[0]}" || true
# patch_run PROGRAM [ARG...]: prints "PEAK_KIB WALL_S" for the game folder holding the old file.
patch_run() {
    rm -rf "$tmp/game"
    mkdir -p "$tmp/game/data"
    cp "$tmp/old.pak" "$tmp/game/data/world.pak"
    touch -d '2020-01-01' "$tmp/game/data/world.pak"
    sync
    local out
    out=$("$build/bench/$1" run --proxy "$proxy" --game "$tmp/game" "${@:2}" \
        2> "$tmp/launcher.log") || {
        echo "memory.sh: the launcher did not finish the patch: $(kv status <<< "$out")" >&2
        tail -5 "$tmp/launcher.log" >&2
        exit 1
    }
    [[ $(md5sum < "$tmp/game/data/world.pak" | cut -d' ' -f1) == "$patch_md5" ]] || {
        echo "memory.sh: the patched file does not match the manifest" >&2
        exit 1
    }
    rm -rf "$tmp/game"
    echo "$(kv vmhwm_kib <<< "$out") $(calc "$(kv update_ms <<< "$out") / 1000" 1)"
}
read -r peak[patch,h1] wall[patch,h1] <<< "$(patch_run bench-update)"
read -r peak[patch,h2] wall[patch,h2] <<< "$(patch_run bench-update-tls --ca "$ca_cert")"
for route in h1 h2; do
    [[ -n ${peak[patch,$route]} ]] || exit 1 # the run said why
    ((peak[patch,$route] > worst)) && worst=${peak[patch,$route]}
done
mkdir -p "$tmp/zsync"
start=$(now_ns)
peak[zsync]=$(cd "$tmp/zsync" && /usr/bin/time -f %M zsync -q -i "$tmp/old.pak" -o world.pak \
    "http://127.0.0.1:$port/content/data/world.pak.zsync" 2>&1 > /dev/null | tail -1)
wall[zsync]=$(elapsed_s "$start")
[[ $(md5sum < "$tmp/zsync/world.pak" | cut -d' ' -f1) == "$patch_md5" ]] || {
    echo "memory.sh: zsync left another file" >&2
    exit 1
}
rm -rf "$tmp/zsync"
head -c $((file_mib * mib / 50)) /dev/urandom > "$tmp/www-patch/content/data/world.pak.qtidx"
read -r peak[junk,h1] wall[junk,h1] <<< "$(patch_run bench-update)"
[[ -n ${peak[junk,h1]} ]] || exit 1
((peak[junk,h1] > worst)) && worst=${peak[junk,h1]}
rm -f "$tmp/old.pak"
bench_stop_services

echo
echo "Update of one file of $file_mib MiB (.qtzip: text $(calc "${packed[text]} / $mib" 0) MiB," \
    "random $(calc "${packed[random]} / $mib" 0) MiB), window shown"
printf '%-44s %12s %8s %12s %8s\n' run text-MiB wall-s random-MiB wall-s
row() { # LABEL KEY
    printf '%-44s %12s %8s %12s %8s\n' "$1" "$(calc "${peak[text,$2]} / 1024" 1)" \
        "${wall[text,$2]}" "$(calc "${peak[random,$2]} / 1024" 1)" "${wall[random,$2]}"
}
row "launcher, nginx, HTTP/1.1" h1
row "launcher, nginx, HTTP/2 over TLS" h2
row "launcher, dev server, HTTP/1.1" dev
row "curl, the .qtzip from nginx to /dev/null" curl
echo
echo "Update of a word salad of $file_mib MiB (.qtzip $(calc "${packed[salad]} / $mib" 0) MiB)," \
    "window shown"
printf '%-44s %12s %8s\n' run MiB wall-s
printf '%-44s %12s %8s\n' "launcher, nginx, HTTP/1.1" \
    "$(calc "${peak[salad,h1]} / 1024" 1)" "${wall[salad,h1]}"
echo
echo "Patch of one file of $file_mib MiB, 1% overwritten in regions of 100 KiB, window shown"
printf '%-44s %12s %8s\n' run MiB wall-s
printf '%-44s %12s %8s\n' "launcher, nginx, HTTP/1.1" \
    "$(calc "${peak[patch,h1]} / 1024" 1)" "${wall[patch,h1]}"
printf '%-44s %12s %8s\n' "launcher, nginx, HTTP/2 over TLS" \
    "$(calc "${peak[patch,h2]} / 1024" 1)" "${wall[patch,h2]}"
printf '%-44s %12s %8s\n' "zsync, the same old file, nginx" "$(calc "${peak[zsync]} / 1024" 1)" \
    "${wall[zsync]}"
printf '%-44s %12s %8s\n' "launcher, junk index, nginx, HTTP/1.1" \
    "$(calc "${peak[junk,h1]} / 1024" 1)" "${wall[junk,h1]}"
echo "(peak: VmHWM of the whole process, the toolkit's start-up included)"
echo
verdict "$worst < $bar_mib * 1024" \
    "highest peak of the launcher $(calc "$worst / 1024" 1) MiB (bar < $bar_mib MiB)"
exit $bench_failed
