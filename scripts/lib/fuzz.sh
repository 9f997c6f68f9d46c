# Shared by scripts/fuzz and scripts/fuzz-corpus: the clang build that holds the libFuzzer
# targets, apart from the g++ builds.

fuzz_targets=(blockformat blockindex manifest preferences formdata signature)

# build_fuzz_targets ROOT BUILD_DIR [TARGET...]
build_fuzz_targets() {
    local root=$1 build_dir=$2
    shift 2
    local launcher=()
    if command -v ccache >/dev/null 2>&1; then
        launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    fi
    cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_CXX_COMPILER=clang++ -DLAUNCHER_BUILD_FUZZ=ON "${launcher[@]}" >/dev/null
    if [ $# -gt 0 ]; then
        cmake --build "$build_dir" -j "$(nproc)" --target "$@"
    else
        cmake --build "$build_dir" -j "$(nproc)"
    fi
}
