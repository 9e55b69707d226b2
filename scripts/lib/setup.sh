# Shared by the scripts: the Debian packages the project needs, installed when missing, and
# the configure-and-build step. Source it; it defines functions only.

PELVANE_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
PELVANE_JOBS=${PELVANE_JOBS:-$(nproc)}

PELVANE_PACKAGES=(
    cmake ninja-build g++ pkg-config git
    libgtest-dev libgmock-dev libbenchmark-dev
    qt6-base-dev qt6-base-dev-tools
    libusb-1.0-0-dev libsystemd-dev umockdev libumockdev-dev libglib2.0-dev
    g++-mingw-w64-x86-64 wine64
    clang libclang-rt-14-dev clang-format clang-tidy
    xvfb xauth xdotool imagemagick x11-utils metacity openbox
    dbus-daemon dbus-bin at-spi2-core gir1.2-atspi-2.0 python3-gi
    desktop-file-utils appstream dpkg-dev debhelper python3
    gettext locales man-db
    lintian
    mosquitto mosquitto-clients libmosquitto-dev openssl
    fuse3 libfuse3-dev
)

# Installs whatever is missing of PELVANE_PACKAGES; does nothing when all are present.
pelvane_install_packages() {
    local missing=()
    local package
    for package in "${PELVANE_PACKAGES[@]}"; do
        if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$package")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Installing: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
}

# pelvane_build DIR [cmake options...]: configures DIR under build/ and builds it.
pelvane_build() {
    local dir="$PELVANE_ROOT/build/$1"
    shift
    cmake -S "$PELVANE_ROOT" -B "$dir" -G Ninja "$@" >/dev/null
    cmake --build "$dir" -j "$PELVANE_JOBS"
}
