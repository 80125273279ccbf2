#!/usr/bin/env bash
# Requests per second on persistent connections: a 1 KiB document, 32
# connections each carrying request after request (wrk), webagent with
# --keep-alive beside lighttpd with its keep-alive. Each server runs as one
# process pinned to one core, the load tool on other cores; runs are
# interleaved so that drift of the machine hits every server alike.
#
# usage: bench/http/keepalive.sh [path/to/webagent]   (default: builds build/bin/webagent)
# env:   DURATION (seconds per run, default 5), ROUNDS (runs per case, the
#        median is shown; default 3), CONNS (connections, default 32),
#        SERVER_CPU, CLIENT_CPUS, BASELINE (an earlier webagent, measured in
#        the same rounds), SUMMARY (a file that gets the table's ratio rows)
set -euo pipefail

. "$(dirname "$0")/../lib.sh"
CONNS=${CONNS:-32}
need lighttpd wrk curl
agent_binary "${1:-}"

mkdir -p "$WORK/web"
head -c 1024 /dev/urandom >"$WORK/web/f1k.bin"
# A file is kept in the document cache once it has been left alone a second.
touch -d '1 minute ago' "$WORK/web/f1k.bin"

start() { # name binary -> port in START_PORT
    START_PORT=$(free_port)
    start_agent "$WORK/data-$1" "$WORK/$1.log" "$2" --port "$START_PORT" --keep-alive \
        --keep-alive-requests 1000000 $(slot_args "$2")
    wait_url "http://127.0.0.1:$START_PORT/f1k.bin"
}

NAMES=(webagent) PORTS=()
start webagent "$AGENT"
PORTS+=("$START_PORT")
if [ -n "${BASELINE:-}" ]; then
    start baseline "$BASELINE"
    NAMES+=(baseline)
    PORTS+=("$START_PORT")
fi
LP=$(free_port)
lighttpd_conf "$WORK/lighttpd.conf" "$LP" \
    'server.max-fds = 4096' \
    'server.max-keep-alive-requests = 1000000'
pinned lighttpd -D -f "$WORK/lighttpd.conf"
wait_url "http://127.0.0.1:$LP/f1k.bin"
NAMES+=(lighttpd)
PORTS+=("$LP")

# Every server keeps the connection and serves the same bytes.
for port in "${PORTS[@]}"; do
    cmp -s <(curl -s "http://127.0.0.1:$port/f1k.bin") "$WORK/web/f1k.bin"
    # Each body to /dev/null: the second one on standard output would mix
    # its random bytes into the counts.
    n=$(curl -s -o /dev/null -o /dev/null -w '%{num_connects}\n' "http://127.0.0.1:$port/f1k.bin" \
        "http://127.0.0.1:$port/f1k.bin" | awk '{ s += $1 } END { print s }')
    [ "$n" = 1 ] || { echo "server on port $port did not keep the connection" >&2; exit 1; }
done

rate() { # port -> requests per second
    taskset -c "$CLIENT_CPUS" wrk -t4 -c"$CONNS" -d"${DURATION}s" "http://127.0.0.1:$1/f1k.bin" |
        awk '/Requests\/sec/ {print $2}'
}

declare -A runs=()
for _ in $(seq "$ROUNDS"); do
    for i in "${!NAMES[@]}"; do
        runs[$i]+=" $(rate "${PORTS[$i]}")"
    done
done
last=$(( ${#NAMES[@]} - 1 ))
l=$(echo "${runs[$last]}" | median)
printf "%-10s %18s %7s\n" "server" "kept r/s, c=$CONNS" "ratio"
for i in "${!NAMES[@]}"; do
    r=$(echo "${runs[$i]}" | median)
    printf "%-10s %18s %7s\n" "${NAMES[$i]}" "$r" "$(ratio "$r" "$l")"
    [ "$i" = "$last" ] && continue
    tag=
    [ "${NAMES[$i]}" != webagent ] && tag=" (${NAMES[$i]})"
    summary_row "keep-alive requests/s, 1k, c=$CONNS, vs lighttpd$tag" "$r" "$l"
done
