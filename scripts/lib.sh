# Shared by the scripts: install what is missing, configure and build.
# Sourced, not run.

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
JOBS=$(nproc 2>/dev/null || echo 2)

# Debian packages the build and the tests need; a command or file that shows
# each one is present, so a machine that has them is not touched.
need_packages() {
    local missing=()
    command -v g++ >/dev/null || missing+=(g++)
    command -v cmake >/dev/null || missing+=(cmake)
    command -v ninja >/dev/null || missing+=(ninja-build)
    command -v curl >/dev/null || missing+=(curl)
    command -v python3 >/dev/null || missing+=(python3)
    # The unit's security rating; the package tests use dpkg-deb and dpkg
    # (always there on Debian) and cpack (with cmake).
    command -v systemd-analyze >/dev/null || missing+=(systemd)
    [ -e /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
    [ -e /usr/include/gmock/gmock.h ] || missing+=(libgmock-dev)
    # HTTPS: OpenSSL to build against, and its command line tool for the
    # handshake tests.
    [ -e /usr/include/openssl/ssl.h ] || missing+=(libssl-dev)
    command -v openssl >/dev/null || missing+=(openssl)
    # The sensor views' tests: the metrics parser under Debian's own Python,
    # and a headless browser for the screenshot of the sensors page.
    /usr/bin/python3 -c 'import prometheus_client.parser' 2>/dev/null || missing+=(python3-prometheus-client)
    command -v chromium >/dev/null || missing+=(chromium)
    echo "${missing[@]}"
}

install_missing() {
    local missing
    missing=$(need_packages)
    [ -z "$missing" ] && return 0
    if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
        echo "missing packages: $missing (run as root on Debian to install them)" >&2
        return 1
    fi
    echo "installing: $missing"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq || true
    # shellcheck disable=SC2086
    apt-get install -y -qq --no-install-recommends $missing >/dev/null
}

# configure DIR [cmake args...]
configure() {
    local dir=$1; shift
    local gen=()
    # The generator is chosen when the build dir is made, and only then.
    if [ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then
        gen=(-G Ninja)
    fi
    cmake -S "$ROOT" -B "$dir" "${gen[@]}" "$@" >/dev/null
}

# build DIR [cmake --build args...], e.g. --target NAME
build() {
    local dir=$1; shift
    cmake --build "$dir" -j "$JOBS" "$@"
}
