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

. "$(dirname "$0")/../lib.sh"
CLIENTS=${CLIENTS:-4}
need lighttpd lighttpd-mod-openssl wrk curl openssl
agent_binary "${1:-}"

mkdir -p "$WORK/web" "$WORK/data"
head -c 1024 /dev/urandom >"$WORK/web/f1k.bin"

# The agent answers one request per connection unless it offers keep-alive
# and is asked to.
AGENT_KEEPALIVE=""
KEEP_ARGS=()
if "$AGENT" --help 2>/dev/null | grep -q -- '--keep-alive'; then
    AGENT_KEEPALIVE=yes KEEP_ARGS=(--keep-alive --keep-alive-requests 1000000)
fi

AGENT_TLS=$(free_port)
start_agent "$WORK/data" "$WORK/agent.log" "$AGENT" --port "$(free_port)" --tls-port "$AGENT_TLS" \
    "${KEEP_ARGS[@]}" $(slot_args "$AGENT")
wait_url "https://127.0.0.1:$AGENT_TLS/f1k.bin"

LIGHT_TLS=$(free_port)
lighttpd_conf "$WORK/lighttpd.conf" "$LIGHT_TLS" \
    'server.modules = ("mod_openssl")' \
    'server.max-fds = 4096' \
    'ssl.engine = "enable"' \
    "ssl.pemfile = \"$WORK/data/webagent-tls.crt\"" \
    "ssl.privkey = \"$WORK/data/webagent-tls.key\""
pinned lighttpd -D -f "$WORK/lighttpd.conf"
wait_url "https://127.0.0.1:$LIGHT_TLS/f1k.bin"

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
    r=$(ratio "$a" "$l")
    awk -v a="$a" 'BEGIN { exit !(a > 0) }' || r="-" # no rate of the agent's, no ratio
    [ "$a" = 0 ] && a="-"
    printf "%-34s %14s %14s %7s\n" "$label" "$a" "$l" "$r"
    if [ "$r" != "-" ]; then summary_row "HTTPS per second, $label, vs lighttpd" "$a" "$l"; fi
done
