# The Windows SDK: OpenSSL, libdeflate and a static, minimal Qt cross-built for
# x86_64-w64-mingw32 from Debian's own source packages. Built once per machine into a cache
# outside the checkout, keyed by this recipe and the source versions; a changed recipe makes a
# new one.
# Sourced by scripts/windows; `windows_sdk` prints the SDK's folder on its last line.

windows_sdk_packages=(
    g++-mingw-w64-x86-64-posix libz-mingw-w64-dev dpkg-dev ccache perl python3 make
)

windows_sdk_cache=${LAUNCHER_WINDOWS_SDK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/quillmoor-windows-sdk}

windows_sdk_sudo() {
    if [ "$(id -u)" -ne 0 ]; then
        sudo "$@"
    else
        "$@"
    fi
}

# apt-get source needs source entries; Debian's images ship binary ones only.
windows_sdk_enable_sources() {
    if grep -rqsE '^(deb-src|Types:.*deb-src)' /etc/apt/sources.list /etc/apt/sources.list.d/; then
        return 0
    fi
    echo "Adding source entries to apt's sources"
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
            | windows_sdk_sudo tee /etc/apt/sources.list.d/launcher-deb-src.sources >/dev/null
    else
        sed -n 's/^deb /deb-src /p' /etc/apt/sources.list \
            | windows_sdk_sudo tee /etc/apt/sources.list.d/launcher-deb-src.list >/dev/null
    fi
    windows_sdk_sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
}

windows_sdk_install_packages() {
    local missing=() package
    for package in "${windows_sdk_packages[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing missing packages: ${missing[*]}"
        windows_sdk_sudo env DEBIAN_FRONTEND=noninteractive apt-get update -qq
        windows_sdk_sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
            --no-install-recommends "${missing[@]}"
    fi
    # The posix thread model: std::thread and friends, which Qt's win32-g++ build expects.
    local tool
    for tool in gcc g++; do
        if [ -e "/usr/bin/x86_64-w64-mingw32-$tool-posix" ]; then
            windows_sdk_sudo update-alternatives --quiet --set "x86_64-w64-mingw32-$tool" \
                "/usr/bin/x86_64-w64-mingw32-$tool-posix"
        fi
    done
}

# Source versions apt offers, newest first; part of the cache key.
windows_sdk_versions() {
    apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | sort -rV | uniq
}

# Fetches and unpacks a source package (Debian's patches applied) into the current folder;
# a version whose files the archive no longer serves makes way for the next.
windows_sdk_source() {
    local package=$1 version
    for version in $(windows_sdk_versions "$package"); do
        if apt-get source -qq "$package=$version" >/dev/null 2>&1; then
            echo "$version"
            return 0
        fi
        echo "  ($package $version could not be fetched; trying an older one)" >&2
    done
    echo "No source of $package could be fetched." >&2
    return 1
}

windows_sdk_openssl_options=(
    mingw64 --cross-compile-prefix=x86_64-w64-mingw32- no-shared no-tests
    no-dso no-module no-legacy no-ui-console
)

windows_sdk_qt_options=(
    -static -release -opensource -confirm-license
    -platform linux-g++ -xplatform win32-g++ -device-option CROSS_COMPILE=x86_64-w64-mingw32-
    -static-runtime -nomake tests -nomake examples -no-compile-examples
    -no-opengl -no-angle -no-dbus -no-icu -no-vulkan -no-direct2d -no-feature-sql
    -no-feature-printer -no-feature-bearermanagement -no-feature-vnc -no-feature-tabletevent -no-libjpeg
    -system-zlib -qt-pcre -qt-libpng -qt-harfbuzz -qt-freetype
    -openssl-linked
)

windows_sdk_key() {
    {
        declare -f windows_sdk_build
        printf '%s\n' "${windows_sdk_openssl_options[@]}" "${windows_sdk_qt_options[@]}"
        windows_sdk_versions openssl
        windows_sdk_versions libdeflate
        windows_sdk_versions qtbase-opensource-src
        x86_64-w64-mingw32-g++ -dumpfullversion 2>/dev/null || true
    } | sha256sum | cut -c1-16
}

# Runs one step with its output in a log; errexit does not hold inside the caller's `if`.
windows_sdk_step() {
    local log=$1
    shift
    if ! "$@" >"$log" 2>&1; then
        echo "Failed: $* (the end of $log follows)" >&2
        tail -n 30 "$log" >&2
        return 1
    fi
}

windows_sdk_build() {
    local sdk=$1 work=$2 jobs
    jobs=$(nproc)
    mkdir -p "$work/src"
    cd "$work/src" || return 1
    local openssl_version libdeflate_version qt_version
    openssl_version=$(windows_sdk_source openssl) || return 1
    libdeflate_version=$(windows_sdk_source libdeflate) || return 1
    qt_version=$(windows_sdk_source qtbase-opensource-src) || return 1

    echo "=== OpenSSL $openssl_version for x86_64-w64-mingw32"
    cd "$work/src"/openssl-*/ || return 1
    windows_sdk_step "$work/openssl-configure.log" ./Configure \
        "${windows_sdk_openssl_options[@]}" --prefix="$sdk/openssl" --libdir=lib || return 1
    windows_sdk_step "$work/openssl-build.log" make -j"$jobs" build_libs || return 1
    windows_sdk_step "$work/openssl-install.log" make install_dev || return 1

    echo "=== libdeflate $libdeflate_version for x86_64-w64-mingw32 (static)"
    cd "$work/src"/libdeflate-*/ || return 1
    windows_sdk_step "$work/libdeflate-build.log" make -j"$jobs" CC=x86_64-w64-mingw32-gcc \
        libdeflatestatic.lib || return 1
    mkdir -p "$sdk/libdeflate/include" "$sdk/libdeflate/lib"
    cp libdeflate.h "$sdk/libdeflate/include/" || return 1
    cp libdeflatestatic.lib "$sdk/libdeflate/lib/libdeflate.a" || return 1

    echo "=== Qt $qt_version for x86_64-w64-mingw32 (static, minimal)"
    mkdir -p "$work/qt-build"
    cd "$work/qt-build" || return 1
    local qt_src
    qt_src=$(echo "$work/src"/qtbase-*/)
    windows_sdk_step "$work/qt-configure.log" "$qt_src/configure" "${windows_sdk_qt_options[@]}" \
        -prefix "$sdk/qt" -I "$sdk/openssl/include" -L "$sdk/openssl/lib" \
        OPENSSL_LIBS="-lssl -lcrypto -lws2_32 -lcrypt32 -lgdi32 -ladvapi32 -luser32" || return 1
    windows_sdk_step "$work/qt-build.log" make -j"$jobs" || return 1
    windows_sdk_step "$work/qt-install.log" make install || return 1

    printf 'openssl %s\nlibdeflate %s\nqtbase %s\n' "$openssl_version" "$libdeflate_version" \
        "$qt_version" >"$sdk/VERSIONS"
}

# Prints the SDK's folder, building it first when this machine has none for this recipe.
windows_sdk() {
    windows_sdk_install_packages >&2
    windows_sdk_enable_sources >&2
    local key sdk
    key=$(windows_sdk_key)
    sdk="$windows_sdk_cache/$key"
    if [ -f "$sdk/READY" ]; then
        echo "$sdk"
        return 0
    fi
    mkdir -p "$windows_sdk_cache"
    (
        # One build at a time per machine; a second caller waits and then finds it ready.
        exec 9>"$windows_sdk_cache/$key.lock"
        flock 9
        if [ -f "$sdk/READY" ]; then
            exit 0
        fi
        echo "=== Building the Windows SDK into $sdk (once per machine)" >&2
        local started work
        started=$(date +%s)
        work=$(mktemp -d "$windows_sdk_cache/build-$key.XXXXXX")
        rm -rf "$sdk"
        if ! (windows_sdk_build "$sdk" "$work") >&2; then
            echo "The Windows SDK build failed; its logs are in $work" >&2
            exit 1
        fi
        echo "$(($(date +%s) - started))" >"$sdk/BUILD_SECONDS"
        touch "$sdk/READY"
        rm -rf "$work"
        echo "=== Windows SDK built in $(($(date +%s) - started)) s" >&2
    ) || return 1
    echo "$sdk"
}
