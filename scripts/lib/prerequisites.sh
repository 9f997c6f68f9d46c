# Installs, with apt-get, the Debian packages the build, the tests and the demo need,
# only those that are missing. Sourced by scripts/run and scripts/test.

launcher_packages=(
    cmake ninja-build g++ pkg-config
    qtbase5-dev qtbase5-dev-tools libqt5network5 libqt5test5
    zlib1g-dev libssl-dev openssl libcpp-httplib-dev
    nginx-light curl
    xvfb xauth x11-apps imagemagick
    e2fsprogs procps
    minisign
)

install_prerequisites() {
    local missing=()
    local package
    for package in "${launcher_packages[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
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
