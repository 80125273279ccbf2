#!/usr/bin/env bash
# HTTPS rate of webagent beside lighttpd with its TLS module, both with the
# agent's own certificate (EC P-256): new TLS connections per second, each a
# full handshake and one request for a 1 KiB file; the same with session
# resumption; and many requests per connection (keep-alive), where the agent
# offers it. Each server runs as one process pinned to one core; the clients
# (openssl s_time, several at once, and wrk) run on other cores. Runs are
# interleaved so that drift of the machine hits both alike.
#
# usage: bench/tls/run.sh [path/to/webagent]   (default: builds build/bin/webagent)
# env:   DURATION (seconds per run, default 5), ROUNDS (runs per case, the
#        median is shown; default 3), SERVER_CPU (default 1), CLIENT_CPUS
#        (default 2-5), CLIENTS (s_time processes, default 4)
set -euo pipefail

. "$(dirname "$0")/../../scripts/lib.sh"
DURATION=${DURATION:-5}
ROUNDS=${ROUNDS:-3}
SERVER_CPU=${SERVER_CPU:-1}
CLIENT_CPUS=${CLIENT_CPUS:-2-5}
CLIENTS=${CLIENTS:-4}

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
need lighttpd lighttpd-mod-openssl wrk curl openssl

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

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_tls() {
    for _ in $(seq 100); do
        curl -sk -o /dev/null "https://127.0.0.1:$1/f1k.bin" && return 0
        sleep 0.1
    done
    echo "server on port $1 did not come up" >&2
    return 1
}

AGENT_TLS=$(free_port)
taskset -c "$SERVER_CPU" "$AGENT" --foreground --port "$(free_port)" --tls-port "$AGENT_TLS" \
    --web-root "$WORK/web" --data-dir "$WORK/data" --registry "$WORK/data/registry.ini" \
    2>"$WORK/agent.log" &
PIDS+=($!)
wait_tls "$AGENT_TLS"

LIGHT_TLS=$(free_port)
cat >"$WORK/lighttpd.conf" <<CONF
server.modules = ("mod_openssl")
server.document-root = "$WORK/web"
server.bind = "127.0.0.1"
server.port = $LIGHT_TLS
server.max-worker = 0
server.max-fds = 4096
server.errorlog = "$WORK/lighttpd.err"
ssl.engine = "enable"
ssl.pemfile = "$WORK/data/webagent-tls.crt"
ssl.privkey = "$WORK/data/webagent-tls.key"
mimetype.assign = (".bin" => "application/octet-stream")
CONF
taskset -c "$SERVER_CPU" lighttpd -D -f "$WORK/lighttpd.conf" &
PIDS+=($!)
wait_tls "$LIGHT_TLS"

# Both serve the same bytes.
for port in "$AGENT_TLS" "$LIGHT_TLS"; do
    cmp -s <(curl -sk "https://127.0.0.1:$port/f1k.bin") "$WORK/web/f1k.bin"
done

# port mode(-new|-reuse) -> connections per second, summed over the clients
handshakes() {
    local outs=() i
    for i in $(seq "$CLIENTS"); do
        outs+=("$WORK/stime.$i")
        taskset -c "$CLIENT_CPUS" openssl s_time -connect "127.0.0.1:$1" "$2" \
            -time "$DURATION" -www /f1k.bin >"$WORK/stime.$i" 2>&1 &
    done
    wait_clients
    awk '/connections in .* real seconds/ && $4 > 0 { r += $1 / $4 } END { printf "%.0f", r }' \
        "${outs[@]}"
}

# Waits for the s_time clients (not the servers).
wait_clients() {
    local pid
    for pid in $(jobs -p); do
        case " ${PIDS[*]} " in *" $pid "*) ;; *) wait "$pid" || true ;; esac
    done
}

keepalive() { # port -> requests per second over 32 kept connections
    taskset -c "$CLIENT_CPUS" wrk -t4 -c32 -d"${DURATION}s" "https://127.0.0.1:$1/f1k.bin" |
        awk '/Requests\/sec/ {print $2}'
}

median() { tr ' ' '\n' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v l="$2" 'BEGIN { if (a > 0 && l > 0) printf "%.2f", a / l; else print "-" }'; }

# The agent answers one request per connection unless it offers keep-alive.
AGENT_KEEPALIVE=
"$AGENT" --help 2>/dev/null | grep -q -- '--keep-alive' && AGENT_KEEPALIVE=yes

printf "%-34s %14s %14s %7s\n" "case (1 KiB file)" "webagent /s" "lighttpd /s" "ratio"
for mode in new reuse keepalive; do
    as=() ls=()
    for _ in $(seq "$ROUNDS"); do
        case $mode in
        new | reuse)
            as+=("$(handshakes "$AGENT_TLS" "-$mode")")
            ls+=("$(handshakes "$LIGHT_TLS" "-$mode")")
            ;;
        keepalive)
            if [ -n "$AGENT_KEEPALIVE" ]; then as+=("$(keepalive "$AGENT_TLS")"); else as+=(0); fi
            ls+=("$(keepalive "$LIGHT_TLS")")
            ;;
        esac
    done
    a=$(echo "${as[@]}" | median)
    l=$(echo "${ls[@]}" | median)
    case $mode in
    new) label="new connection, full handshake" ;;
    reuse) label="new connection, resumed session" ;;
    keepalive) label="requests on kept connections" ;;
    esac
    [ "$a" = 0 ] && a="-"
    printf "%-34s %14s %14s %7s\n" "$label" "$a" "$l" "$(ratio "$a" "$l")"
done
