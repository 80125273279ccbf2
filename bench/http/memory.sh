#!/usr/bin/env bash
# Idle memory beside lighttpd: each server's proportional set size once it
# has started (nothing served yet), and its resident size over cycles of
# many connections (each opened, sent a request for a 1 KiB document, read
# and closed; the servers take turns), to show whether what a cycle takes
# is handed back or kept. Flat: the last cycle within 64 KiB of the first.
#
# usage: bench/http/memory.sh [path/to/webagent]   (default: builds build/bin/webagent)
# env:   CYCLES (default 10), CONNS (connections per cycle, default 10000),
#        SERVER_CPU (default 1), CLIENT_CPUS (default 2-5), SUMMARY (a file
#        that gets the ratio rows, see bench/lib.sh)
set -euo pipefail

. "$(dirname "$0")/../lib.sh"
HERE=$(cd "$(dirname "$0")" && pwd)
CYCLES=${CYCLES:-10}
CONNS=${CONNS:-10000}
need lighttpd curl
agent_binary "${1:-}"
FDS=$(ulimit -n)
[ "$FDS" = unlimited ] || [ "$FDS" -gt 65536 ] && FDS=65536

mkdir -p "$WORK/web" "$WORK/data"
head -c 1024 /dev/urandom >"$WORK/web/f1k.bin"

AP=$(free_port)
pinned "$AGENT" --foreground --port "$AP" --web-root "$WORK/web" \
    --data-dir "$WORK/data" --registry "$WORK/data/registry.ini" \
    --max-connections 60000 $(slot_args "$AGENT") 2>"$WORK/agent.log"
APID=$PINNED_PID
LP=$(free_port)
lighttpd_conf "$WORK/lighttpd.conf" "$LP" \
    "server.max-fds = $FDS" \
    "server.max-connections = $((FDS / 2))"
pinned lighttpd -D -f "$WORK/lighttpd.conf"
LPID=$PINNED_PID
# Idle means untouched: the look for readiness is the one request before.
wait_url "http://127.0.0.1:$AP/f1k.bin"
wait_url "http://127.0.0.1:$LP/f1k.bin"

read -r pss_a first_a last_a max_a anon_first_a anon_max_a < <(taskset -c "$CLIENT_CPUS" \
    python3 "$HERE/memory.py" "$APID" "$AP" "$CYCLES" "$CONNS")
read -r pss_l first_l last_l max_l anon_first_l anon_max_l < <(taskset -c "$CLIENT_CPUS" \
    python3 "$HERE/memory.py" "$LPID" "$LP" "$CYCLES" "$CONNS")
kib() { awk -v b="$1" 'BEGIN { printf "%.0f", b / 1024 }'; }

printf "%-44s %12s %12s %8s\n" "KiB" "webagent" "lighttpd" "ratio"
printf "%-44s %12s %12s %8s\n" "idle Pss" "$(kib "$pss_a")" "$(kib "$pss_l")" "$(ratio "$pss_a" "$pss_l")"
printf "%-44s %12s %12s\n" "RSS after the first of $CYCLES cycles" "$(kib "$first_a")" "$(kib "$first_l")"
printf "%-44s %12s %12s\n" "RSS after the last" "$(kib "$last_a")" "$(kib "$last_l")"
printf "%-44s %12s %12s\n" "growth, first to largest" "$(kib $((max_a - first_a)))" "$(kib $((max_l - first_l)))"
printf "%-44s %12s %12s\n" "  of it anonymous (heap, stacks)" \
    "$(kib $((anon_max_a - anon_first_a)))" "$(kib $((anon_max_l - anon_first_l)))"
summary_row "idle Pss (bytes), vs lighttpd" "$pss_a" "$pss_l"
summary_row "RSS growth over $CYCLES cycles of $CONNS connections (bytes), vs lighttpd" \
    "$((max_a - first_a))" "$((max_l - first_l))"
summary_row "anonymous growth over $CYCLES cycles (bytes), vs lighttpd" \
    "$((anon_max_a - anon_first_a))" "$((anon_max_l - anon_first_l))"
