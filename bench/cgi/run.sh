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

. "$(dirname "$0")/../lib.sh"
need lighttpd wrk curl gcc
agent_binary "${1:-}"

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

AGENT_PORT=$(free_port)
# All the load comes from one address: no per-address cap on its programs
# (c=8 is at the default cap already) or its connections.
TMPDIR=$WORK/tmp start_agent "$WORK/data" "$WORK/agent.log" "$AGENT" --port "$AGENT_PORT" \
    --cgi-max-per-address 0 $(slot_args "$AGENT")

LIGHT_PORT=$(free_port)
lighttpd_conf "$WORK/lighttpd.conf" "$LIGHT_PORT" \
    'server.modules += ("mod_cgi")' \
    'server.max-keep-alive-requests = 0' \
    'server.max-fds = 4096' \
    '$HTTP["url"] =~ "^/cgi-bin/" { cgi.assign = ("" => "") }'
pinned lighttpd -D -f "$WORK/lighttpd.conf"

wait_url "http://127.0.0.1:$AGENT_PORT/cgi-bin/page"
wait_url "http://127.0.0.1:$LIGHT_PORT/cgi-bin/page"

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
        summary_row "CGI requests/s, $p, c=$c, vs lighttpd" "$a" "$l"
    done
done
