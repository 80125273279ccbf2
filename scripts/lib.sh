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
    # The sensor views' tests: the metrics parser under Debian's own Python.
    /usr/bin/python3 -c 'import prometheus_client.parser' 2>/dev/null || missing+=(python3-prometheus-client)
    # The browser tests drive chromium (below) through playwright-core from npm.
    command -v node >/dev/null || missing+=(nodejs)
    command -v npm >/dev/null || missing+=(npm)
    echo "${missing[@]}"
}

# The browser the browser test drives; installed on its own, so that a
# machine without it still builds and runs every other test.
need_browser_packages() {
    command -v chromium >/dev/null || echo chromium
}

# Playwright's driver library from npm, into tests/browser/node_modules, at
# the version package-lock.json pins. It drives the system's chromium; it
# never downloads a browser of its own.
install_playwright() {
    local dir=$ROOT/tests/browser
    [ -f "$dir/node_modules/playwright-core/package.json" ] && return 0
    command -v npm >/dev/null || return 1
    echo "installing playwright-core (npm) into tests/browser"
    (cd "$dir" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
}

install_missing() {
    local missing browser
    missing=$(need_packages)
    browser=$(need_browser_packages)
    if [ -n "$missing$browser" ]; then
        if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
            if [ -n "$missing" ]; then
                echo "missing packages: $missing (run as root on Debian to install them)" >&2
                return 1
            fi
            echo "no chromium (run as root on Debian to install it): the browser test skips" >&2
        else
            export DEBIAN_FRONTEND=noninteractive
            apt-get update -qq || true
            if [ -n "$missing" ]; then
                echo "installing: $missing"
                # shellcheck disable=SC2086
                apt-get install -y -qq --no-install-recommends $missing >/dev/null || return 1
            fi
            if [ -n "$browser" ]; then
                echo "installing: $browser"
                # shellcheck disable=SC2086
                apt-get install -y -qq --no-install-recommends $browser >/dev/null ||
                    echo "chromium could not be installed: the browser test skips" >&2
            fi
        fi
    fi
    install_playwright || echo "playwright-core could not be installed: the browser test fails" >&2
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
