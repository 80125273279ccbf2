#!/usr/bin/env bash
# User-space instructions (callgrind) and system calls (strace) per request
# for webagent beside lighttpd: a 1 KiB document, one request per connection
# ("Connection: close"), or with KEEPALIVE=1 all on one connection (webagent
# then runs with --keep-alive). Each figure is the difference between a run
# of N2 and one of N1 requests, divided by N2 - N1, so start-up and shut-down
# drop out.
#
# usage: bench/http/cost.sh [path/to/webagent]   (default: builds build/bin/webagent)
# env:   N1 (default 200), N2 (default 1200), BASELINE (another webagent,
#        measured the same way and shown beside the first), PAGE (a path to
#        ask instead of /f1k.bin, e.g. /home.asp: webagent only), SUMMARY (a
#        file that gets the ratio rows, see bench/lib.sh)
set -euo pipefail

. "$(dirname "$0")/../lib.sh"
N1=${N1:-200}
N2=${N2:-1200}
KEEPALIVE=${KEEPALIVE:-0}
HERE=$(cd "$(dirname "$0")" && pwd)
need lighttpd valgrind strace
agent_binary "${1:-}"

mkdir -p "$WORK/web"
head -c 1024 /dev/urandom >"$WORK/web/f1k.bin"
touch -d "@$(($(date +%s) - 60))" "$WORK/web/f1k.bin"
[ -f "$ROOT/web/home.asp" ] && cp "$ROOT/web/home.asp" "$ROOT/web/style.css" "$WORK/web/"
# The agent keeps a document or a page's split only once the file has been
# left alone for a second, change time included, which touch cannot set
# back: a first run that met the files younger would count its uncached
# requests against the second and skew the difference.
sleep 2

wait_port() {
    for _ in $(seq 300); do
        python3 -c "import socket,sys; socket.create_connection(('127.0.0.1', $1)).close()" \
            2>/dev/null && return 0
        sleep 0.1
    done
    echo "server on port $1 did not come up" >&2
    return 1
}

# tool n kind binary -> one figure for the run: Ir (callgrind) or calls (strace)
one_run() {
    local tool=$1 n=$2 kind=$3 bin=$4 port dir out pid
    port=$(free_port)
    dir=$(mktemp -d -p "$WORK")
    out=$dir/out
    local args=()
    if [ "$kind" = lighttpd ]; then
        lighttpd_conf "$dir/l.conf" "$port" \
            'server.max-keep-alive-requests = 1000000'
        args=(lighttpd -D -f "$dir/l.conf")
    else
        mkdir -p "$dir/data"
        args=("$bin" --foreground --port "$port" --web-root "$WORK/web" --data-dir "$dir/data"
              --registry "$dir/data/registry.ini")
        [ "$KEEPALIVE" = 1 ] && args+=(--keep-alive --keep-alive-requests 1000000)
    fi
    if [ "$tool" = callgrind ]; then
        valgrind --tool=callgrind --callgrind-out-file="$out" "${args[@]}" >/dev/null 2>&1 &
    else
        strace -f -qq -c -o "$out" "${args[@]}" >/dev/null 2>&1 &
    fi
    pid=$!
    wait_port "$port"
    local path=/f1k.bin
    [ "$kind" != lighttpd ] && [ -n "${PAGE:-}" ] && path=$PAGE
    python3 "$HERE/client.py" "$port" "$path" "$n" $([ "$KEEPALIVE" = 1 ] && echo --keep-alive)
    # Under strace the server is strace's child; it is the one to stop.
    local target=$pid
    [ "$tool" = strace ] && target=$(pgrep -P "$pid" | head -1)
    kill -TERM "$target"
    wait "$pid" 2>/dev/null || true
    if [ "$tool" = callgrind ]; then
        awk '/^summary:/ {print $2}' "$out"
    else
        awk '$NF == "total" {print $4}' "$out"
    fi
}

per_request() { # tool kind binary
    local a b
    a=$(one_run "$1" "$N1" "$2" "$3")
    b=$(one_run "$1" "$N2" "$2" "$3")
    awk -v a="$a" -v b="$b" -v n=$((N2 - N1)) 'BEGIN { printf "%.1f", (b - a) / n }'
}

printf "%-10s %14s %14s\n" "server" "instr/request" "syscalls/req"
declare -A instr=() calls=()
for entry in "webagent:$AGENT" ${BASELINE:+"baseline:$BASELINE"} "lighttpd:-"; do
    name=${entry%%:*} bin=${entry#*:}
    kind=agent
    [ "$name" = lighttpd ] && kind=lighttpd
    instr[$name]=$(per_request callgrind "$kind" "$bin")
    calls[$name]=$(per_request strace "$kind" "$bin")
    printf "%-10s %14s %14s\n" "$name" "${instr[$name]}" "${calls[$name]}"
done
mode=close
[ "$KEEPALIVE" = 1 ] && mode=kept
for name in webagent ${BASELINE:+baseline}; do
    tag=
    [ "$name" = baseline ] && tag=" (baseline)"
    summary_row "instructions/request, ${PAGE:-1k}, $mode, vs lighttpd$tag" "${instr[$name]}" \
        "${instr[lighttpd]}"
    summary_row "system calls/request (strace), ${PAGE:-1k}, $mode, vs lighttpd$tag" \
        "${calls[$name]}" "${calls[lighttpd]}"
done
