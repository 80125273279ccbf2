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
    # The tests that look at the system calls of a request or a handshake.
    command -v strace >/dev/null || missing+=(strace)
    # The sensor views' tests: the metrics parser under Debian's own Python.
    /usr/bin/python3 -c 'import prometheus_client.parser' 2>/dev/null || missing+=(python3-prometheus-client)
    # The CGI test that stops a child before its exec (a seccomp filter).
    /usr/bin/python3 -c 'import seccomp' 2>/dev/null || missing+=(python3-seccomp)
    # The alerting rules and the metrics text checked by Prometheus's tool.
    command -v promtool >/dev/null || missing+=(prometheus)
    # The browser tests drive chromium (below) through playwright-core from npm.
    command -v node >/dev/null || missing+=(nodejs)
    command -v npm >/dev/null || missing+=(npm)
    # JSON, built and parsed by one header-only library (the agent's build).
    [ -e /usr/include/nlohmann/json.hpp ] || missing+=(nlohmann-json3-dev)
    # The management API's tests drive two real clients of it.
    command -v redfishtool >/dev/null || missing+=(redfishtool)
    /usr/bin/python3 -c 'import sushy' 2>/dev/null || missing+=(python3-sushy)
    echo "${missing[@]}"
}

# What building and running the demo needs, and no more: the compiler, the
# build tools, OpenSSL (the agent's HTTPS and the certificate's fingerprint).
need_demo_packages() {
    local missing=()
    command -v g++ >/dev/null || missing+=(g++)
    command -v cmake >/dev/null || missing+=(cmake)
    command -v ninja >/dev/null || missing+=(ninja-build)
    [ -e /usr/include/openssl/ssl.h ] || missing+=(libssl-dev)
    command -v openssl >/dev/null || missing+=(openssl)
    # JSON, built and parsed by one header-only library.
    [ -e /usr/include/nlohmann/json.hpp ] || missing+=(nlohmann-json3-dev)
    echo "${missing[@]}"
}

# install_packages LIST...: installs the named Debian packages, as root with
# apt-get; elsewhere says what is missing and fails.
install_packages() {
    [ $# -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
        echo "missing packages: $* (run as root on Debian to install them)" >&2
        return 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq || true
    echo "installing: $*"
    apt-get install -y -qq --no-install-recommends "$@" >/dev/null
}

install_demo_packages() {
    # shellcheck disable=SC2046
    install_packages $(need_demo_packages)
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
    local browser
    # shellcheck disable=SC2046
    install_packages $(need_packages) || return 1
    browser=$(need_browser_packages)
    if [ -n "$browser" ]; then
        if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
            echo "no chromium (run as root on Debian to install it): the browser test skips" >&2
        else
            # shellcheck disable=SC2086
            install_packages $browser ||
                echo "chromium could not be installed: the browser test skips" >&2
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
