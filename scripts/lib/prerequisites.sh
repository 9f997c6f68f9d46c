# Installs, with apt-get, the Debian packages the build, the tests and the demo need,
# only those that are missing. Sourced by scripts/run and scripts/test.

launcher_packages=(
    cmake ninja-build g++ pkg-config
    qtbase5-dev qtbase5-dev-tools libqt5network5 libqt5test5
    zlib1g-dev libdeflate-dev libssl-dev openssl libcpp-httplib-dev rapidjson-dev
    nginx-light curl
    xvfb xauth x11-apps imagemagick
    e2fsprogs procps
    minisign
    fonts-liberation2
    clang libclang-rt-dev
)

install_prerequisites() {
    local missing=()
    local package
    for package in "${launcher_packages[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    # A machine may already have Node.js with its own npm from elsewhere; Debian's npm
    # would conflict with it.
    if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
        missing+=(nodejs npm)
    fi
    if [ ${#missing[@]} -eq 0 ]; then
        return 0
    fi
    echo "Installing missing packages: ${missing[*]}"
    local sudo=()
    if [ "$(id -u)" -ne 0 ]; then
        sudo=(sudo)
    fi
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        "${missing[@]}"
}

# The S3-compatible server of the publishing tests and benchmark, pinned by
# tests/s3/package-lock.json; installed with "npm ci" when missing or older than the lock.
install_node_packages() {
    local dir="$root/tests/s3"
    if [ -f "$dir/node_modules/.package-lock.json" ] \
        && [ "$dir/node_modules/.package-lock.json" -nt "$dir/package-lock.json" ]; then
        return 0
    fi
    echo "Installing the npm packages of tests/s3"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
}
