#!/usr/bin/env bash
# Round trip of a trivial CGI program through webagent beside lighttpd's CGI
# module running the same program: a compiled one that prints a short page
# and a shell script, one request per connection, at concurrency 1 and 8.
# Each server runs pinned to one core (its programs inherit that); the load
# tool runs on other cores. Runs are interleaved (webagent, then lighttpd,
# for each case) so that drift of the machine hits both alike.
#
# usage: bench/cgi/run.sh [path/to/webagent]   (default: builds build/bin/webagent)
# env:   DURATION (seconds per run, default 5), ROUNDS (runs per case, the
#        median is shown; default 3), SERVER_CPU (default 1), CLIENT_CPUS
#        (default 2-5)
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
need lighttpd wrk curl gcc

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

mkdir -p "$WORK/web/cgi-bin" "$WORK/data" "$WORK/tmp"
cat >"$WORK/page.c" <<'C'
#include <stdio.h>
int main(void)
{
    fputs("Content-type: text/html\r\n\r\n<html><body>hello</body></html>\n", stdout);
    return 0;
}
C
gcc -O2 -o "$WORK/web/cgi-bin/page" "$WORK/page.c"
cat >"$WORK/web/cgi-bin/page.sh" <<'SH'
#!/bin/sh
printf 'Content-type: text/html\r\n\r\n<html><body>hello</body></html>\n'
SH
chmod 755 "$WORK/web/cgi-bin/page.sh"

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_port() {
    for _ in $(seq 100); do
        curl -s -o /dev/null "http://127.0.0.1:$1/cgi-bin/page" && return 0
        sleep 0.1
    done
    echo "server on port $1 did not come up" >&2
    return 1
}

AGENT_PORT=$(free_port)
TMPDIR=$WORK/tmp taskset -c "$SERVER_CPU" "$AGENT" --foreground --port "$AGENT_PORT" \
    --web-root "$WORK/web" --data-dir "$WORK/data" --registry "$WORK/data/registry.ini" \
    2>"$WORK/agent.log" &
PIDS+=($!)

LIGHT_PORT=$(free_port)
cat >"$WORK/lighttpd.conf" <<EOF2
server.modules += ("mod_cgi")
server.document-root = "$WORK/web"
server.bind = "127.0.0.1"
server.port = $LIGHT_PORT
server.max-worker = 0
server.max-keep-alive-requests = 0
server.max-fds = 4096
server.errorlog = "$WORK/lighttpd.err"
\$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = ("" => "") }
EOF2
taskset -c "$SERVER_CPU" lighttpd -D -f "$WORK/lighttpd.conf" &
PIDS+=($!)

wait_port "$AGENT_PORT"
wait_port "$LIGHT_PORT"

# Both run the programs and return their page.
for p in page page.sh; do
    curl -s "http://127.0.0.1:$AGENT_PORT/cgi-bin/$p" | grep -q hello
    curl -s "http://127.0.0.1:$LIGHT_PORT/cgi-bin/$p" | grep -q hello
done

rate() { # port program connections -> requests per second
    local threads=$(( $3 < 4 ? $3 : 4 ))
    taskset -c "$CLIENT_CPUS" wrk -t"$threads" -c"$3" -d"${DURATION}s" \
        -H "Connection: close" "http://127.0.0.1:$1/cgi-bin/$2" |
        awk '/Requests\/sec/ {print $2}'
}

median() { tr ' ' '\n' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

ratio() { awk -v a="$1" -v l="$2" 'BEGIN { if (l > 0) printf "%.2f", a / l; else print "-" }'; }

printf "%-9s %5s %14s %14s %7s\n" "program" "conc" "webagent r/s" "lighttpd r/s" "ratio"
for p in page page.sh; do
    for c in 1 8; do
        as=() ls=()
        for _ in $(seq "$ROUNDS"); do
            as+=("$(rate "$AGENT_PORT" "$p" "$c")")
            ls+=("$(rate "$LIGHT_PORT" "$p" "$c")")
        done
        a=$(echo "${as[@]}" | median)
        l=$(echo "${ls[@]}" | median)
        printf "%-9s %5d %14s %14s %7s\n" "$p" "$c" "$a" "$l" "$(ratio "$a" "$l")"
    done
done
