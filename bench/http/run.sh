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
#        is measured in the same rounds and shown beside the first), SUMMARY
#        (a file that gets the ratio rows, see bench/lib.sh)
set -euo pipefail

. "$(dirname "$0")/../lib.sh"
need lighttpd wrk curl
agent_binary "${1:-}"

mkdir -p "$WORK/web" "$WORK/data"
head -c 1024 /dev/urandom >"$WORK/web/f1k.bin"
head -c 16384 /dev/urandom >"$WORK/web/f16k.bin"
head -c 1048576 /dev/urandom >"$WORK/web/f1m.bin"

AGENT_PORT=$(free_port)
pinned "$AGENT" --foreground --port "$AGENT_PORT" --web-root "$WORK/web" \
    --data-dir "$WORK/data" --registry "$WORK/data/registry.ini" $(slot_args "$AGENT") \
    2>"$WORK/agent.log"

BASE_PORT=
if [ -n "${BASELINE:-}" ]; then
    BASE_PORT=$(free_port)
    mkdir -p "$WORK/data-base"
    pinned "$BASELINE" --foreground --port "$BASE_PORT" --web-root "$WORK/web" \
        --data-dir "$WORK/data-base" --registry "$WORK/data-base/registry.ini" \
        $(slot_args "$BASELINE") 2>"$WORK/base.log"
fi

LIGHT_PORT=$(free_port)
lighttpd_conf "$WORK/lighttpd.conf" "$LIGHT_PORT" \
    'server.max-keep-alive-requests = 0' \
    'server.max-fds = 4096'
pinned lighttpd -D -f "$WORK/lighttpd.conf"

wait_url "http://127.0.0.1:$AGENT_PORT/f1k.bin"
wait_url "http://127.0.0.1:$LIGHT_PORT/f1k.bin"
[ -n "$BASE_PORT" ] && wait_url "http://127.0.0.1:$BASE_PORT/f1k.bin"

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
            summary_row "requests/s, ${f%.bin}, c=$c, close, vs lighttpd (baseline)" "$b" "$l"
        else
            printf "%-6s %5d %14s %14s %7s\n" "${f%.bin}" "$c" "$a" "$l" "$(ratio "$a" "$l")"
        fi
        summary_row "requests/s, ${f%.bin}, c=$c, close, vs lighttpd" "$a" "$l"
    done
done

echo
args=("webagent=$AGENT_PORT")
[ -n "$BASE_PORT" ] && args+=("baseline=$BASE_PORT")
args+=("lighttpd=$LIGHT_PORT")
taskset -c "$CLIENT_CPUS" python3 "$(dirname "$0")/partial.py" "${args[@]}"
