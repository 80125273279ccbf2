#!/usr/bin/env bash
# Requests per second of the management API: one sensor's document
# (/redfish/v1/Chassis/p0/Sensors/ID) beside the same data's /api/sensors
# and a static 1 KiB document, on kept connections (--keep-alive, plain HTTP,
# no TLS port), the agent pinned to one core over the simulated sensor
# service. Every request carries Basic credentials (the API takes nothing
# else yet), and so each one pays the password check.
#
# usage: bench/http/redfish.sh [path/to/webagent]   (default: builds build/bin/webagent)
# env:   DURATION, ROUNDS, CONNS (default 32), SERVER_CPU, CLIENT_CPUS,
#        EKIPMSVC (default build/bin/ekipmsvc), UMADMIN (default
#        build/bin/umadmin), SUMMARY
set -euo pipefail

. "$(dirname "$0")/../lib.sh"
CONNS=${CONNS:-32}
need wrk curl
agent_binary "${1:-}" ekipmsvc umadmin
EKIPMSVC=${EKIPMSVC:-$ROOT/build/bin/ekipmsvc}
UMADMIN=${UMADMIN:-$ROOT/build/bin/umadmin}

mkdir -p "$WORK/web" "$WORK/data"
head -c 1024 /dev/urandom >"$WORK/web/f1k.bin"
touch -d '1 minute ago' "$WORK/web/f1k.bin"
"$UMADMIN" --data-dir "$WORK/data" add-group bench --priv 1 --method 2 >/dev/null
printf 'Bench-pass1\n' | "$UMADMIN" --data-dir "$WORK/data" add-user bench --group bench >/dev/null
AUTH="Authorization: Basic $(printf 'bench:Bench-pass1' | base64)"

"$EKIPMSVC" --foreground --pipe "$WORK/svc.in" >"$WORK/svc.log" 2>&1 &
PIDS+=("$!")
for _ in $(seq 100); do [ -p "$WORK/svc.in" ] && break; sleep 0.1; done

PORT=$(free_port)
start_agent "$WORK/data" "$WORK/agent.log" "$AGENT" --port "$PORT" --keep-alive \
    --keep-alive-requests 1000000 --sensor-pipe "$WORK/svc.in" $(slot_args "$AGENT")
wait_url "http://127.0.0.1:$PORT/f1k.bin"
SENSOR=$(curl -s -H "$AUTH" "http://127.0.0.1:$PORT/redfish/v1/Chassis/p0/Sensors" |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["Members"][0]["@odata.id"])')
[ -n "$SENSOR" ] || { echo "no sensor in the API" >&2; exit 1; }
curl -sf -H "$AUTH" "http://127.0.0.1:$PORT$SENSOR" >/dev/null

rate() { # path -> requests per second
    taskset -c "$CLIENT_CPUS" wrk -t4 -c"$CONNS" -d"${DURATION}s" -H "$AUTH" "http://127.0.0.1:$PORT$1" |
        awk '/Requests\/sec/ {print $2}'
}

CASES=("$SENSOR" /api/sensors /f1k.bin)
declare -A runs=()
for _ in $(seq "$ROUNDS"); do
    for c in "${CASES[@]}"; do
        runs[$c]+=" $(rate "$c")"
    done
done
s=$(echo "${runs[$SENSOR]}" | median)
a=$(echo "${runs[/api/sensors]}" | median)
f=$(echo "${runs[/f1k.bin]}" | median)
printf "%-34s %12s\n" "kept r/s, c=$CONNS" "webagent"
printf "%-34s %12s\n" "one sensor (Redfish, Basic)" "$s" "/api/sensors" "$a" "1 KiB document" "$f"
printf "ratio sensor / api: %s, sensor / 1 KiB: %s\n" "$(ratio "$s" "$a")" "$(ratio "$s" "$f")"
summary_row "Redfish sensor r/s vs /api/sensors, kept, c=$CONNS" "$s" "$a"
summary_row "Redfish sensor r/s vs 1 KiB document, kept, c=$CONNS" "$s" "$f"
