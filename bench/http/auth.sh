#!/usr/bin/env bash
# Cost of access security: a 1 KiB document under a Digest access limit,
# requested with valid credentials, beside the same document without a
# limit, from the same webagent in the same run, one request per
# connection, at concurrency 1 and 32. Runs are interleaved so that drift
# of the machine hits both alike.
#
# The client sends one precomputed Digest header without qop (valid for the
# nonce's lifetime, set long here): every request pays the full check (user
# lookup, nonce check, three MD5s) without the load tool computing hashes.
#
# usage: bench/http/auth.sh [path/to/webagent [path/to/umadmin]]
# env:   DURATION (seconds per run, default 5), ROUNDS (default 3),
#        SERVER_CPU (default 1), CLIENT_CPUS (default 2-5), SUMMARY (a file
#        that gets the ratio rows, see bench/lib.sh)
set -euo pipefail

. "$(dirname "$0")/../lib.sh"
need wrk curl
agent_binary "${1:-}" umadmin
UMADMIN=${2:-$(dirname "$AGENT")/umadmin}

mkdir -p "$WORK/web/p" "$WORK/data"
head -c 1024 /dev/urandom >"$WORK/web/f1k.bin"
cp "$WORK/web/f1k.bin" "$WORK/web/p/f1k.bin"
"$UMADMIN" --data-dir "$WORK/data" add-group bench --priv 1 --method 3 >/dev/null
echo "bench-pw" | "$UMADMIN" --data-dir "$WORK/data" add-user bench --group bench >/dev/null
"$UMADMIN" --data-dir "$WORK/data" add-limit /p/ --method 3 --group bench >/dev/null

PORT=$(free_port)
start_agent "$WORK/data" "$WORK/agent.log" "$AGENT" --port "$PORT" --nonce-lifetime 86400 \
    $(slot_args "$AGENT")
wait_url "http://127.0.0.1:$PORT/f1k.bin"

challenge=$(curl -s -D - -o /dev/null "http://127.0.0.1:$PORT/p/f1k.bin" | tr -d '\r' |
    sed -n 's/^WWW-Authenticate: Digest //p')
field() { sed -n "s/.*$1=\"\\([^\"]*\\)\".*/\\1/p" <<<"$challenge"; }
realm=$(field realm) nonce=$(field nonce) opaque=$(field opaque)
md5() { printf '%s' "$1" | md5sum | cut -d' ' -f1; }
ha1=$(md5 "bench:$realm:bench-pw")
ha2=$(md5 "GET:/p/f1k.bin")
response=$(md5 "$ha1:$nonce:$ha2")
AUTH="Authorization: Digest username=\"bench\", realm=\"$realm\", nonce=\"$nonce\", uri=\"/p/f1k.bin\", response=\"$response\", opaque=\"$opaque\""

# The protected document is served with the credentials, and only with them.
cmp -s <(curl -s -H "$AUTH" "http://127.0.0.1:$PORT/p/f1k.bin") "$WORK/web/f1k.bin"
[ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$PORT/p/f1k.bin")" = 401 ]

rate() { # path connections [header] -> requests per second
    local threads=$(( $2 < 4 ? $2 : 4 ))
    local extra=()
    [ -n "${3:-}" ] && extra=(-H "$3")
    taskset -c "$CLIENT_CPUS" wrk -t"$threads" -c"$2" -d"${DURATION}s" \
        -H "Connection: close" "${extra[@]}" "http://127.0.0.1:$PORT$1" |
        awk '/Requests\/sec/ {print $2} /Non-2xx/ {print "non-2xx:" $4 > "/dev/stderr"}'
}

printf "%-6s %5s %16s %16s %7s\n" "file" "conc" "digest r/s" "open r/s" "ratio"
for c in 1 32; do
    ps=() os=()
    for _ in $(seq "$ROUNDS"); do
        ps+=("$(rate /p/f1k.bin "$c" "$AUTH")")
        os+=("$(rate /f1k.bin "$c")")
    done
    p=$(echo "${ps[@]}" | median)
    o=$(echo "${os[@]}" | median)
    printf "%-6s %5d %16s %16s %7s\n" f1k "$c" "$p" "$o" "$(ratio "$p" "$o")"
    summary_row "requests/s, 1k, c=$c, Digest vs unprotected" "$p" "$o"
done
