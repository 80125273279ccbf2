#!/usr/bin/env bash
# HTTPS rate of webagent beside lighttpd with its TLS module, both with the
# agent's own certificate (EC P-256): new TLS connections per second, each a
# full handshake and one request for a 1 KiB file; the same with session
# resumption; and many requests per connection (keep-alive), where the agent
# offers it. Each server runs as one process pinned to one core; the clients
# (openssl s_time, several at once, and wrk) run on other cores. Runs are
# interleaved so that drift of the machine hits both alike. Both keep
# connections with their default limits (the agent is asked for keep-alive,
# which it does not offer unasked).
#
# usage: bench/tls/run.sh [path/to/webagent]   (default: builds build/bin/webagent)
# env:   DURATION (seconds per run, default 5), ROUNDS (runs per case, the
#        median is shown; default 3), SERVER_CPU (default 1), CLIENT_CPUS
#        (default 2-5), CLIENTS (s_time processes, default 4), BASELINE (an
#        earlier webagent, measured in the same rounds), SUMMARY
set -euo pipefail

. "$(dirname "$0")/../lib.sh"
CLIENTS=${CLIENTS:-4}
need lighttpd lighttpd-mod-openssl wrk curl openssl
agent_binary "${1:-}"

mkdir -p "$WORK/web" "$WORK/data"
head -c 1024 /dev/urandom >"$WORK/web/f1k.bin"

# The agent answers one request per connection unless it offers keep-alive
# and is asked to.
keep_args() { # binary -> --keep-alive where it has it
    if "$1" --help 2>/dev/null | grep -q -- '--keep-alive'; then echo --keep-alive; fi
}

AGENT_TLS=$(free_port)
start_agent "$WORK/data" "$WORK/agent.log" "$AGENT" --port "$(free_port)" --tls-port "$AGENT_TLS" \
    $(keep_args "$AGENT") $(slot_args "$AGENT")
wait_url "https://127.0.0.1:$AGENT_TLS/f1k.bin"
BASE_TLS=
if [ -n "${BASELINE:-}" ]; then
    # The same certificate, so that both do the same work.
    mkdir -p "$WORK/data-base"
    cp "$WORK/data/webagent-tls.crt" "$WORK/data/webagent-tls.key" "$WORK/data-base/"
    BASE_TLS=$(free_port)
    start_agent "$WORK/data-base" "$WORK/base.log" "$BASELINE" --port "$(free_port)" \
        --tls-port "$BASE_TLS" $(keep_args "$BASELINE") $(slot_args "$BASELINE")
    wait_url "https://127.0.0.1:$BASE_TLS/f1k.bin"
fi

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
for port in "$AGENT_TLS" $BASE_TLS "$LIGHT_TLS"; do
    cmp -s <(curl -sk "https://127.0.0.1:$port/f1k.bin") "$WORK/web/f1k.bin"
done

# port mode(-new|-reuse) protocol(-tls1_2|-tls1_3) -> connections per
# second, summed over the clients
handshakes() {
    local outs=() i
    for i in $(seq "$CLIENTS"); do
        outs+=("$WORK/stime.$i")
        taskset -c "$CLIENT_CPUS" openssl s_time -connect "127.0.0.1:$1" "$2" "$3" \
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


if [ -n "$BASE_TLS" ]; then
    printf "%-40s %14s %14s %14s %7s %7s\n" "case (1 KiB file)" "webagent /s" "baseline /s" \
        "lighttpd /s" "ratio" "base"
else
    printf "%-40s %14s %14s %7s\n" "case (1 KiB file)" "webagent /s" "lighttpd /s" "ratio"
fi
one() { # mode port -> a rate
    case $1 in
    new* | reuse*) handshakes "$2" "-${1%%-*}" "-${1#*-}" ;;
    keepalive) keepalive "$2" ;;
    esac
}
for mode in new-tls1_2 new-tls1_3 reuse-tls1_2 reuse-tls1_3 keepalive; do
    as=() bs=() ls=()
    for _ in $(seq "$ROUNDS"); do
        as+=("$(one "$mode" "$AGENT_TLS")")
        [ -n "$BASE_TLS" ] && bs+=("$(one "$mode" "$BASE_TLS")")
        ls+=("$(one "$mode" "$LIGHT_TLS")")
    done
    a=$(echo "${as[@]}" | median)
    l=$(echo "${ls[@]}" | median)
    case $mode in
    new-tls1_2) label="TLS 1.2 new connection, full handshake" ;;
    new-tls1_3) label="TLS 1.3 new connection, full handshake" ;;
    reuse-tls1_2) label="TLS 1.2 new connection, resumed" ;;
    reuse-tls1_3) label="TLS 1.3 new connection, resumed" ;;
    keepalive) label="requests on kept connections" ;;
    esac
    r=$(ratio "$a" "$l")
    if [ -n "$BASE_TLS" ]; then
        b=$(echo "${bs[@]}" | median)
        printf "%-40s %14s %14s %14s %7s %7s\n" "$label" "$a" "$b" "$l" "$r" "$(ratio "$b" "$l")"
        summary_row "HTTPS per second, $label, vs lighttpd (baseline)" "$b" "$l"
    else
        printf "%-40s %14s %14s %7s\n" "$label" "$a" "$l" "$r"
    fi
    summary_row "HTTPS per second, $label, vs lighttpd" "$a" "$l"
done
