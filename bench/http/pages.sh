#!/usr/bin/env bash
# Server page against static document: the shipped home.asp beside a 1 KiB
# file on the same webagent, as user-space instructions per request
# (callgrind, counted over a run of requests after a warm-up) and as
# requests per second (ApacheBench, one request per connection, c=1 and
# c=32, runs interleaved). The goal is a page rate of at least 0.8 of the
# static one.
#
# A page's answer carries no length and ends with the connection. wrk takes
# such an answer for a read error and opens a further connection for it, so
# its page rates measure wrk; ab reads to the close, as a browser does. At
# c=32 four ab processes share the connections, so that the client is not
# the bottleneck.
#
# usage: bench/http/pages.sh [path/to/webagent]   (default: builds build/bin/webagent)
# env:   DURATION (seconds per run, default 5), ROUNDS (runs per case, the
#        median is shown; default 3), REQUESTS (requests counted by
#        callgrind, default 200), SERVER_CPU (default 1), CLIENT_CPUS
#        (default 2-5), BASELINE (another webagent, e.g. an earlier build:
#        measured the same way and shown beside the first), SUMMARY (a file
#        that gets the ratio rows, see bench/lib.sh), SENSORS (1: a sensor
#        service runs and the agents read it, so home.asp shows its figures
#        and waits for each refresh due; default: none, and the page shows
#        that the service cannot be reached)
set -euo pipefail

. "$(dirname "$0")/../lib.sh"
REQUESTS=${REQUESTS:-200}
need apache2-utils curl valgrind
SENSORS=${SENSORS:-0}
if [ "$SENSORS" = 1 ]; then
    agent_binary "${1:-}" ekipmsvc
else
    agent_binary "${1:-}"
fi

mkdir -p "$WORK/web"
cp "$ROOT/web/home.asp" "$WORK/web/home.asp"
head -c 1024 /dev/urandom >"$WORK/web/f1k.bin"
# A page changed within the last second is read again on every request
# (its times may not show a second change yet): let the copy settle.
sleep 2

SENSOR_ARGS=()
if [ "$SENSORS" = 1 ]; then
    # The service on a core of its own, as on a server.
    unset EKIPM_SIM_CONFIG EKIPM_SIM_TRACE
    taskset -c "$CLIENT_CPUS" "$ROOT/build/bin/ekipmsvc" --foreground --pipe "$WORK/svc.in" \
        >"$WORK/ekipmsvc.log" 2>&1 &
    PIDS+=("$!")
    for _ in $(seq 200); do
        [ -p "$WORK/svc.in" ] && break
        sleep 0.05
    done
    SENSOR_ARGS=(--sensor-pipe "$WORK/svc.in")
fi

# start NAME BINARY [wrapper...] -> pid in START_PID, port in START_PORT
start() {
    local name=$1 bin=$2; shift 2
    START_PORT=$(free_port)
    start_agent "$WORK/data-$name" "$WORK/$name.log" "$@" "$bin" --port "$START_PORT" \
        $(slot_args "$bin") "${SENSOR_ARGS[@]}"
    START_PID=$PINNED_PID
    wait_url "http://127.0.0.1:$START_PORT/f1k.bin" 300
}

# Sequential requests, one per connection ("Connection: close").
requests() { # port path count
    python3 - "$@" <<'EOF'
import socket, sys
port, path, n = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
req = ("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n" % (path, port)).encode()
for _ in range(n):
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(req)
        while s.recv(65536):
            pass
EOF
}

# instructions NAME BINARY -> "page static" user-space instructions per request
instructions() {
    local name=cg-$1 bin=$2 out
    start "$name" "$bin" valgrind --tool=callgrind --callgrind-out-file="$WORK/$name.%p.out"
    local pid=$START_PID port=$START_PORT result=()
    for path in /home.asp /f1k.bin; do
        requests "$port" "$path" 20
        callgrind_control -z "$pid" >/dev/null 2>&1
        requests "$port" "$path" "$REQUESTS"
        callgrind_control -d "$pid" >/dev/null 2>&1
        out=$(ls -t "$WORK/$name".*.out.* | head -1)
        result+=("$(awk -v n="$REQUESTS" '/^totals:/ { printf "%.0f", $2 / n }' "$out")")
        rm -f "$out"
    done
    kill "$pid"
    echo "${result[@]}"
}

rate() { # port path connections -> requests per second
    local procs=$(( $3 < 4 ? 1 : 4 ))
    local each=$(( $3 / procs )) i
    for i in $(seq "$procs"); do
        # ab keeps a record per request: -n bounds that memory (far above
        # what a run reaches), -t the time.
        taskset -c "$CLIENT_CPUS" ab -q -t "$DURATION" -n $(( DURATION * 200000 )) -c "$each" \
            "http://127.0.0.1:$1$2" 2>/dev/null | awk '/^Requests per second/ {print $4}' &
    done | awk '{ s += $1 } END { printf "%.0f", s }'
    wait
}

STAG=
[ "$SENSORS" = 1 ] && STAG=", sensor service"
NAMES=(webagent)
BINS=("$AGENT")
if [ -n "${BASELINE:-}" ]; then
    NAMES+=(baseline)
    BINS+=("$BASELINE")
fi

printf "%-9s %16s %16s %7s\n" "" "home.asp instr" "static instr" "ratio"
for i in "${!NAMES[@]}"; do
    read -r page static < <(instructions "${NAMES[$i]}" "${BINS[$i]}")
    printf "%-9s %16s %16s %7s\n" "${NAMES[$i]}" "$page" "$static" "$(ratio "$page" "$static")"
    tag=
    [ "$i" -gt 0 ] && tag=" (${NAMES[$i]})"
    summary_row "instructions/request, home.asp vs 1 KiB document$STAG$tag" "$page" "$static"
done
echo

PORTS=()
for i in "${!NAMES[@]}"; do
    start "${NAMES[$i]}" "${BINS[$i]}"
    PORTS+=("$START_PORT")
    requests "$START_PORT" /home.asp 5
done
printf "%-9s %5s %14s %14s %12s\n" "" "conc" "home.asp r/s" "static r/s" "page/static"
for c in 1 32; do
    declare -A ps=() ss=()
    for _ in $(seq "$ROUNDS"); do
        for i in "${!NAMES[@]}"; do
            ps[$i]+=" $(rate "${PORTS[$i]}" /home.asp "$c")"
            ss[$i]+=" $(rate "${PORTS[$i]}" /f1k.bin "$c")"
        done
    done
    for i in "${!NAMES[@]}"; do
        p=$(echo "${ps[$i]}" | median)
        s=$(echo "${ss[$i]}" | median)
        printf "%-9s %5d %14s %14s %12s\n" "${NAMES[$i]}" "$c" "$p" "$s" "$(ratio "$p" "$s")"
        tag=
        [ "$i" -gt 0 ] && tag=" (${NAMES[$i]})"
        summary_row "requests/s, c=$c, home.asp vs 1 KiB document$STAG$tag" "$p" "$s"
    done
    unset ps ss
done
