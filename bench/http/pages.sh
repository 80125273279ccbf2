#!/usr/bin/env bash
# Server page against static document: the shipped home.asp beside a 1 KiB
# file on the same webagent, as user-space instructions per request
# (callgrind, counted over a run of requests after a warm-up) and as
# requests per second (ApacheBench, one request per connection, c=1 and
# c=32, runs interleaved). The goal is a page rate of at least 0.8 of the
# static one.
#
# A page's answer carries no length and ends with the connection. wrk takes
# such an answer for a read error and opens a further connection for it, so
# its page rates measure wrk; ab reads to the close, as a browser does. At
# c=32 four ab processes share the connections, so that the client is not
# the bottleneck.
#
# usage: bench/http/pages.sh [path/to/webagent]   (default: builds build/bin/webagent)
# env:   DURATION (seconds per run, default 5), ROUNDS (runs per case, the
#        median is shown; default 3), REQUESTS (requests counted by
#        callgrind, default 200), SERVER_CPU (default 1), CLIENT_CPUS
#        (default 2-5), BASELINE (another webagent, e.g. an earlier build:
#        measured the same way and shown beside the first)
set -euo pipefail

. "$(dirname "$0")/../../scripts/lib.sh"
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-3}
REQUESTS=${REQUESTS:-200}
SERVER_CPU=${SERVER_CPU:-1}
CLIENT_CPUS=${CLIENT_CPUS:-2-5}

need() {
    local missing=()
    for pkg in "$@"; do
        dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "installing ${missing[*]}" >&2
        apt-get update -qq >/dev/null
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
}
need apache2-utils curl valgrind

AGENT=${1:-}
if [ -z "$AGENT" ]; then
    configure "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
    build "$ROOT/build" --target webagent >/dev/null
    AGENT=$ROOT/build/bin/webagent
fi

WORK=$(mktemp -d)
PIDS=()
cleanup() {
    for pid in "${PIDS[@]:-}"; do
        [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

mkdir -p "$WORK/web"
cp "$ROOT/web/home.asp" "$WORK/web/home.asp"
head -c 1024 /dev/urandom >"$WORK/web/f1k.bin"
# A page changed within the last second is read again on every request
# (its times may not show a second change yet): let the copy settle.
sleep 2

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {
    for _ in $(seq 300); do
        curl -s -o /dev/null "http://127.0.0.1:$1/f1k.bin" && return 0
        sleep 0.1
    done
    echo "server on port $1 did not come up" >&2
    return 1
}

# start NAME BINARY [wrapper...] -> pid in START_PID, port in START_PORT
start() {
    local name=$1 bin=$2; shift 2
    START_PORT=$(free_port)
    mkdir -p "$WORK/data-$name"
    taskset -c "$SERVER_CPU" "$@" "$bin" --foreground --port "$START_PORT" --web-root "$WORK/web" \
        --data-dir "$WORK/data-$name" --registry "$WORK/data-$name/registry.ini" \
        >"$WORK/$name.log" 2>&1 &
    START_PID=$!
    PIDS+=("$START_PID")
    wait_port "$START_PORT"
}

# Sequential requests, one per connection ("Connection: close").
requests() { # port path count
    python3 - "$@" <<'EOF'
import socket, sys
port, path, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
req = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % (path, port)).encode()
for _ in range(n):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(req)
        while s.recv(65536):
            pass
EOF
}

# instructions NAME BINARY -> "page static" user-space instructions per request
instructions() {
    local name=cg-$1 bin=$2 out
    start "$name" "$bin" valgrind --tool=callgrind --callgrind-out-file="$WORK/$name.%p.out"
    local pid=$START_PID port=$START_PORT result=()
    for path in /home.asp /f1k.bin; do
        requests "$port" "$path" 20
        callgrind_control -z "$pid" >/dev/null 2>&1
        requests "$port" "$path" "$REQUESTS"
        callgrind_control -d "$pid" >/dev/null 2>&1
        out=$(ls -t "$WORK/$name".*.out.* | head -1)
        result+=("$(awk -v n="$REQUESTS" '/^totals:/ { printf "%.0f", $2 / n }' "$out")")
        rm -f "$out"
    done
    kill "$pid"
    echo "${result[@]}"
}

rate() { # port path connections -> requests per second
    local procs=$(( $3 < 4 ? 1 : 4 ))
    local each=$(( $3 / procs )) i
    for i in $(seq "$procs"); do
        # ab keeps a record per request: -n bounds that memory (far above
        # what a run reaches), -t the time.
        taskset -c "$CLIENT_CPUS" ab -q -t "$DURATION" -n $(( DURATION * 200000 )) -c "$each" \
            "http://127.0.0.1:$1$2" 2>/dev/null | awk '/^Requests per second/ {print $4}' &
    done | awk '{ s += $1 } END { printf "%.0f", s }'
    wait
}

median() { tr ' ' '\n' | sort -g | awk 'NF { v[++n] = $1 } END { print v[int((n + 1) / 2)] }'; }

ratio() { awk -v a="$1" -v l="$2" 'BEGIN { if (l > 0) printf "%.2f", a / l; else print "-" }'; }

NAMES=(webagent)
BINS=("$AGENT")
if [ -n "${BASELINE:-}" ]; then
    NAMES+=(baseline)
    BINS+=("$BASELINE")
fi

printf "%-9s %16s %16s %7s\n" "" "home.asp instr" "static instr" "ratio"
for i in "${!NAMES[@]}"; do
    read -r page static < <(instructions "${NAMES[$i]}" "${BINS[$i]}")
    printf "%-9s %16s %16s %7s\n" "${NAMES[$i]}" "$page" "$static" "$(ratio "$page" "$static")"
done
echo

PORTS=()
for i in "${!NAMES[@]}"; do
    start "${NAMES[$i]}" "${BINS[$i]}"
    PORTS+=("$START_PORT")
    requests "$START_PORT" /home.asp 5
done
printf "%-9s %5s %14s %14s %12s\n" "" "conc" "home.asp r/s" "static r/s" "page/static"
for c in 1 32; do
    declare -A ps=() ss=()
    for _ in $(seq "$ROUNDS"); do
        for i in "${!NAMES[@]}"; do
            ps[$i]+=" $(rate "${PORTS[$i]}" /home.asp "$c")"
            ss[$i]+=" $(rate "${PORTS[$i]}" /f1k.bin "$c")"
        done
    done
    for i in "${!NAMES[@]}"; do
        p=$(echo "${ps[$i]}" | median)
        s=$(echo "${ss[$i]}" | median)
        printf "%-9s %5d %14s %14s %12s\n" "${NAMES[$i]}" "$c" "$p" "$s" "$(ratio "$p" "$s")"
    done
    unset ps ss
done
