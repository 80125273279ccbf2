#!/usr/bin/env bash
# The rest of the HTTP figures, side by side in one run: the keep-alive rate
# (1 KiB, c=32; webagent with --keep-alive beside lighttpd, and nginx when it
# is installed), the page-to-static ratio of webagent (home.asp against the
# 1 KiB document, c=32, "Connection: close"), and the memory each idle
# connection holds (2,000 idle connections; RSS while they are open, and
# what is left after they close), and the rate of active clients (1 KiB,
# c=32, "Connection: close") while 10,000 idle connections are held, against
# the rate without them.
#
# usage: bench/http/extra.sh [path/to/webagent]
# env:   DURATION (default 5), SERVER_CPU (default 1), CLIENT_CPUS (default 2-5),
#        IDLE (connections for the memory figure, default 2000),
#        HELD (idle connections held beside the active clients, default 10000)
set -euo pipefail

. "$(dirname "$0")/../lib.sh"
IDLE=${IDLE:-2000}
HELD=${HELD:-10000}
HERE=$(cd "$(dirname "$0")" && pwd)
agent_binary "${1:-}"
ulimit -n 65536 2>/dev/null || true
# lighttpd takes at most half its descriptors as connections.
FDS=$(ulimit -n)
[ "$FDS" = unlimited ] || [ "$FDS" -gt 65536 ] && FDS=65536

mkdir -p "$WORK/web" "$WORK/data"
head -c 1024 /dev/urandom >"$WORK/web/f1k.bin"
cp "$ROOT/web/home.asp" "$ROOT/web/style.css" "$WORK/web/"

rate() { # port path connections [close] -> requests per second
    local hdr=()
    [ "${4:-}" = close ] && hdr=(-H "Connection: close")
    taskset -c "$CLIENT_CPUS" wrk -t4 -c"$3" -d"${DURATION}s" "${hdr[@]}" \
        "http://127.0.0.1:$1/$2" | awk '/Requests\/sec/ {print $2}'
}

AP=$(free_port)
pinned "$AGENT" --foreground --port "$AP" --web-root "$WORK/web" \
    --data-dir "$WORK/data" --registry "$WORK/data/registry.ini" --keep-alive \
    --keep-alive-requests 1000000 --max-connections 60000 $(slot_args "$AGENT") \
    2>"$WORK/agent.log"
APID=$PINNED_PID
LP=$(free_port)
lighttpd_conf "$WORK/lighttpd.conf" "$LP" \
    "server.max-fds = $FDS" \
    "server.max-connections = $((FDS / 2))" \
    'server.max-keep-alive-requests = 1000000'
pinned lighttpd -D -f "$WORK/lighttpd.conf"
LPID=$PINNED_PID
NP=
if command -v nginx >/dev/null; then
    NP=$(free_port)
    mkdir -p "$WORK/nginx"
    cat >"$WORK/nginx.conf" <<CONF
worker_processes 1;
daemon off;
error_log $WORK/nginx/err;
pid $WORK/nginx/pid;
events { worker_connections 60000; }
http {
    access_log off;
    keepalive_requests 1000000;
    client_body_temp_path $WORK/nginx; proxy_temp_path $WORK/nginx;
    fastcgi_temp_path $WORK/nginx; uwsgi_temp_path $WORK/nginx; scgi_temp_path $WORK/nginx;
    server { listen 127.0.0.1:$NP; root $WORK/web; }
}
CONF
    pinned nginx -c "$WORK/nginx.conf" -p "$WORK/nginx"
fi
wait_url "http://127.0.0.1:$AP/f1k.bin"
wait_url "http://127.0.0.1:$LP/f1k.bin"
[ -n "$NP" ] && wait_url "http://127.0.0.1:$NP/f1k.bin"

ka_a=$(rate "$AP" f1k.bin 32)
ka_l=$(rate "$LP" f1k.bin 32)
ka_n=-
[ -n "$NP" ] && ka_n=$(rate "$NP" f1k.bin 32)
st=$(rate "$AP" f1k.bin 32 close)
pg=$(rate "$AP" home.asp 32 close)
read -r mem_a left_a < <(python3 "$HERE/idle.py" "$APID" "$AP" "$IDLE")
read -r mem_l left_l < <(python3 "$HERE/idle.py" "$LPID" "$LP" "$IDLE")

# pid port -> "rate-without rate-with held dropped cpu": the active rate
# without and with HELD idle connections open (medians), how many the server
# took (lighttpd may take fewer: it stops at half its descriptors, less what
# the active clients need), how many of those it dropped meanwhile (0, or
# the figure is not what it says), and the CPU time in ms the holder used
# while the active clients ran.
held_rates() {
    local held=$HELD line got=0 dropped=0 cpu=0 d c ws=() hs=()
    [ "$3" = lighttpd ] && [ "$held" -gt $((FDS / 2 - 64)) ] && held=$((FDS / 2 - 64))
    for _ in $(seq "$ROUNDS"); do
        ws+=("$(rate "$2" f1k.bin 32 close)")
        coproc HOLD { taskset -c "$CLIENT_CPUS" python3 "$HERE/idle.py" --hold "$1" "$2" "$held"; }
        read -r _ got <&"${HOLD[0]}"
        hs+=("$(rate "$2" f1k.bin 32 close)")
        exec {HOLD[1]}>&-
        read -r _ d c <&"${HOLD[0]}"
        wait "$HOLD_PID" 2>/dev/null || true
        dropped=$((dropped + d))
        cpu=$((cpu + c))
    done
    echo "$(echo "${ws[*]}" | median) $(echo "${hs[*]}" | median) $got $dropped $cpu"
}
read -r hw_a hh_a hn_a hd_a hc_a < <(held_rates "$APID" "$AP" webagent)
read -r hw_l hh_l hn_l hd_l hc_l < <(held_rates "$LPID" "$LP" lighttpd)
if [ -n "${BASELINE:-}" ]; then
    BP=$(free_port)
    pinned "$BASELINE" --foreground --port "$BP" --web-root "$WORK/web" \
        --data-dir "$WORK/data" --registry "$WORK/data/registry.ini" \
        --keep-alive --keep-alive-requests 1000000 --max-connections 60000 \
        $(slot_args "$BASELINE") 2>"$WORK/baseline.log"
    BPID=$PINNED_PID
    wait_url "http://127.0.0.1:$BP/f1k.bin"
    read -r hw_b hh_b hn_b hd_b hc_b < <(held_rates "$BPID" "$BP" baseline)
fi

printf "%-34s %12s %12s %8s\n" "figure" "webagent" "lighttpd" "ratio"
printf "%-34s %12s %12s %8s\n" "keep-alive r/s, 1 KiB, c=32" "$ka_a" "$ka_l" "$(ratio "$ka_a" "$ka_l")"
[ -n "$NP" ] && printf "%-34s %12s %12s %8s\n" "  nginx keep-alive r/s" "$ka_a" "$ka_n" "$(ratio "$ka_a" "$ka_n")"
printf "%-34s %12s %12s %8s\n" "page / static r/s (home.asp)" "$pg" "$st" "$(ratio "$pg" "$st")"
printf "%-34s %12s %12s %8s\n" "bytes per idle connection" "$mem_a" "$mem_l" "$(ratio "$mem_a" "$mem_l")"
printf "%-34s %12s %12s %8s\n" "bytes kept after they close" "$left_a" "$left_l" "-"
printf "%-34s %12s %12s %8s\n" "r/s, 1 KiB, c=32, close" "$hw_a" "$hw_l" "$(ratio "$hw_a" "$hw_l")"
printf "%-34s %12s %12s %8s\n" "  the same, idle connections held" "$hh_a" "$hh_l" "$(ratio "$hh_a" "$hh_l")"
printf "%-34s %12s %12s %8s\n" "  held / without" "$(ratio "$hh_a" "$hw_a")" \
    "$(ratio "$hh_l" "$hw_l")" "-"
printf "%-34s %12s %12s %8s\n" "  idle connections held" "$hn_a" "$hn_l" "-"
printf "%-34s %12s %12s %8s\n" "  of them dropped meanwhile" "$hd_a" "$hd_l" "-"
printf "%-34s %12s %12s %8s\n" "  holder CPU ms meanwhile" "$hc_a" "$hc_l" "-"
if [ -n "${BASELINE:-}" ]; then
    printf "%-34s %12s %12s %8s\n" "baseline r/s without / held" "$hw_b" "$hh_b" \
        "$(ratio "$hh_b" "$hw_b")"
    printf "%-34s %12s %12s %8s\n" "  baseline held / dropped" "$hn_b" "$hd_b" "-"
fi
summary_row "keep-alive requests/s, 1k, c=32, vs lighttpd (one run)" "$ka_a" "$ka_l"
[ -n "$NP" ] && summary_row "keep-alive requests/s, 1k, c=32, vs nginx" "$ka_a" "$ka_n"
summary_row "requests/s, c=32, home.asp vs 1 KiB document (one run)" "$pg" "$st"
summary_row "bytes per idle connection, vs lighttpd" "$mem_a" "$mem_l"
summary_row "requests/s with $HELD idle held, vs without" "$hh_a" "$hw_a"
summary_row "  the same for lighttpd" "$hh_l" "$hw_l"
