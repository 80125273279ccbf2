#!/usr/bin/env bash
# Requests per second of the management API: one sensor's document
# (/redfish/v1/Chassis/p0/Sensors/ID) beside the same data's /api/sensors
# and a static 1 KiB document, on kept connections (--keep-alive, plain HTTP,
# no TLS port), the agent pinned to one core over the simulated sensor
# service. The sensor is read twice: with a session's X-Auth-Token (one
# log-in first, then a lookup in the session store per request) and with
# Basic credentials (a password check per request); the other two carry
# Basic credentials, which they do not need.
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
TOKEN=$(curl -s -D - -o /dev/null -H 'Content-Type: application/json' \
    -d '{"UserName": "bench", "Password": "Bench-pass1"}' \
    "http://127.0.0.1:$PORT/redfish/v1/SessionService/Sessions" |
    awk 'tolower($1) == "x-auth-token:" {print $2}' | tr -d '\r')
[ -n "$TOKEN" ] || { echo "no session from the API" >&2; exit 1; }
TOKEN_HDR="X-Auth-Token: $TOKEN"
curl -sf -H "$TOKEN_HDR" "http://127.0.0.1:$PORT$SENSOR" >/dev/null

rate() { # path header -> requests per second
    taskset -c "$CLIENT_CPUS" wrk -t4 -c"$CONNS" -d"${DURATION}s" -H "$2" "http://127.0.0.1:$PORT$1" |
        awk '/Requests\/sec/ {print $2}'
}

CASES=(token basic api file)
declare -A path=([token]="$SENSOR" [basic]="$SENSOR" [api]=/api/sensors [file]=/f1k.bin)
declare -A hdr=([token]="$TOKEN_HDR" [basic]="$AUTH" [api]="$AUTH" [file]="$AUTH")
declare -A runs=()
for _ in $(seq "$ROUNDS"); do
    for c in "${CASES[@]}"; do
        runs[$c]+=" $(rate "${path[$c]}" "${hdr[$c]}")"
    done
done
t=$(echo "${runs[token]}" | median)
s=$(echo "${runs[basic]}" | median)
a=$(echo "${runs[api]}" | median)
f=$(echo "${runs[file]}" | median)
printf "%-34s %12s\n" "kept r/s, c=$CONNS" "webagent"
printf "%-34s %12s\n" "one sensor (Redfish, X-Auth-Token)" "$t" "one sensor (Redfish, Basic)" "$s" \
    "/api/sensors" "$a" "1 KiB document" "$f"
printf "ratio token sensor / api: %s, token sensor / 1 KiB: %s, token / Basic: %s\n" \
    "$(ratio "$t" "$a")" "$(ratio "$t" "$f")" "$(ratio "$t" "$s")"
summary_row "Redfish sensor (token) r/s vs /api/sensors, kept, c=$CONNS" "$t" "$a"
summary_row "Redfish sensor (token) r/s vs 1 KiB document, kept, c=$CONNS" "$t" "$f"
summary_row "Redfish sensor r/s, token vs Basic, kept, c=$CONNS" "$t" "$s"
