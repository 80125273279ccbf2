#!/usr/bin/env bash
# Static file rate of webagent beside lighttpd on the same files: 1 KiB,
# 16 KiB and 1 MiB, one request per connection ("Connection: close"), at
# concurrency 1 and 32; then a normal client's latency while 200
# connections hold half a request line (partial.py). Each server runs as one process pinned to one core;
# the load tool runs on other cores. Runs are interleaved (webagent, then
# lighttpd, for each case) so that drift of the machine hits both alike.
#
# usage: bench/http/run.sh [path/to/webagent]   (default: builds build/bin/webagent)
# env:   DURATION (seconds per run, default 5), ROUNDS (runs per case, the
#        median is shown; default 3), SERVER_CPU (default 1), CLIENT_CPUS
#        (default 2-5), BASELINE (another webagent, e.g. an earlier build: it
#        is measured in the same rounds and shown beside the first)
set -euo pipefail

. "$(dirname "$0")/../../scripts/lib.sh"
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-3}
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
need lighttpd wrk curl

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

mkdir -p "$WORK/web" "$WORK/data"
head -c 1024 /dev/urandom >"$WORK/web/f1k.bin"
head -c 16384 /dev/urandom >"$WORK/web/f16k.bin"
head -c 1048576 /dev/urandom >"$WORK/web/f1m.bin"

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {
    for _ in $(seq 100); do
        curl -s -o /dev/null "http://127.0.0.1:$1/f1k.bin" && return 0
        sleep 0.1
    done
    echo "server on port $1 did not come up" >&2
    return 1
}

AGENT_PORT=$(free_port)
taskset -c "$SERVER_CPU" "$AGENT" --foreground --port "$AGENT_PORT" --web-root "$WORK/web" \
    --data-dir "$WORK/data" --registry "$WORK/data/registry.ini" 2>"$WORK/agent.log" &
PIDS+=($!)

BASE_PORT=
if [ -n "${BASELINE:-}" ]; then
    BASE_PORT=$(free_port)
    mkdir -p "$WORK/data-base"
    taskset -c "$SERVER_CPU" "$BASELINE" --foreground --port "$BASE_PORT" --web-root "$WORK/web" \
        --data-dir "$WORK/data-base" --registry "$WORK/data-base/registry.ini" 2>"$WORK/base.log" &
    PIDS+=($!)
fi

LIGHT_PORT=$(free_port)
cat >"$WORK/lighttpd.conf" <<EOF
server.document-root = "$WORK/web"
server.bind = "127.0.0.1"
server.port = $LIGHT_PORT
server.max-worker = 0
server.max-keep-alive-requests = 0
server.max-fds = 4096
server.errorlog = "$WORK/lighttpd.err"
mimetype.assign = (".bin" => "application/octet-stream")
EOF
taskset -c "$SERVER_CPU" lighttpd -D -f "$WORK/lighttpd.conf" &
PIDS+=($!)

wait_port "$AGENT_PORT"
wait_port "$LIGHT_PORT"
[ -n "$BASE_PORT" ] && wait_port "$BASE_PORT"

# Both serve the same bytes.
for f in f1k.bin f16k.bin f1m.bin; do
    cmp -s <(curl -s "http://127.0.0.1:$AGENT_PORT/$f") "$WORK/web/$f"
    cmp -s <(curl -s "http://127.0.0.1:$LIGHT_PORT/$f") "$WORK/web/$f"
done

rate() { # port file connections -> requests per second
    local threads=$(( $3 < 4 ? $3 : 4 ))
    taskset -c "$CLIENT_CPUS" wrk -t"$threads" -c"$3" -d"${DURATION}s" \
        -H "Connection: close" "http://127.0.0.1:$1/$2" |
        awk '/Requests\/sec/ {print $2}'
}

median() { tr ' ' '\n' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

ratio() { awk -v a="$1" -v l="$2" 'BEGIN { if (l > 0) printf "%.2f", a / l; else print "-" }'; }

if [ -n "$BASE_PORT" ]; then
    printf "%-6s %5s %14s %14s %14s %7s %7s\n" "file" "conc" "webagent r/s" "baseline r/s" \
        "lighttpd r/s" "ratio" "base"
else
    printf "%-6s %5s %14s %14s %7s\n" "file" "conc" "webagent r/s" "lighttpd r/s" "ratio"
fi
for f in f1k.bin f16k.bin f1m.bin; do
    for c in 1 32; do
        as=() bs=() ls=()
        for _ in $(seq "$ROUNDS"); do
            as+=("$(rate "$AGENT_PORT" "$f" "$c")")
            [ -n "$BASE_PORT" ] && bs+=("$(rate "$BASE_PORT" "$f" "$c")")
            ls+=("$(rate "$LIGHT_PORT" "$f" "$c")")
        done
        a=$(echo "${as[@]}" | median)
        l=$(echo "${ls[@]}" | median)
        if [ -n "$BASE_PORT" ]; then
            b=$(echo "${bs[@]}" | median)
            printf "%-6s %5d %14s %14s %14s %7s %7s\n" "${f%.bin}" "$c" "$a" "$b" "$l" \
                "$(ratio "$a" "$l")" "$(ratio "$b" "$l")"
        else
            printf "%-6s %5d %14s %14s %7s\n" "${f%.bin}" "$c" "$a" "$l" "$(ratio "$a" "$l")"
        fi
    done
done

echo
args=("webagent=$AGENT_PORT")
[ -n "$BASE_PORT" ] && args+=("baseline=$BASE_PORT")
args+=("lighttpd=$LIGHT_PORT")
taskset -c "$CLIENT_CPUS" python3 "$(dirname "$0")/partial.py" "${args[@]}"
