#!/usr/bin/env bash
# Cost of a session: a 1 KiB document under a Digest access limit,
# requested with a live session's cookie, beside the same document with a
# Digest response for each request, and beside it without a limit, from the
# same webagent in the same run, one request per connection, at
# concurrency 1 and 32. Runs are interleaved so that drift of the machine
# hits all three alike.
#
# The session lookup is one keyed hash of the cookie and a walk of the
# session table; the Digest check also finds the user, checks the nonce and
# its nc, and hashes three times. Digest responses are made beforehand (one
# nonce per load thread, nc counting up), since the load tool has no MD5.
#
# usage: bench/http/session.sh [path/to/webagent [path/to/umadmin]]
# env:   DURATION (seconds per run, default 5), ROUNDS (default 3),
#        SERVER_CPU (default 1), CLIENT_CPUS (default 2-5), SUMMARY (a file
#        that gets the ratio rows, see bench/lib.sh), DIGEST_PER_THREAD
#        (responses made per load thread and run, default 200000)
set -euo pipefail

. "$(dirname "$0")/../lib.sh"
need wrk curl
agent_binary "${1:-}" umadmin
UMADMIN=${2:-$(dirname "$AGENT")/umadmin}
PER_THREAD=${DIGEST_PER_THREAD:-200000}

mkdir -p "$WORK/web/p" "$WORK/data"
head -c 1024 /dev/urandom >"$WORK/web/f1k.bin"
cp "$WORK/web/f1k.bin" "$WORK/web/p/f1k.bin"
"$UMADMIN" --data-dir "$WORK/data" add-group bench --priv 1 --method 3 >/dev/null
echo "bench-pass-1" | "$UMADMIN" --data-dir "$WORK/data" add-user bench --group bench >/dev/null
"$UMADMIN" --data-dir "$WORK/data" add-limit /p/ --method 3 --group bench >/dev/null

PORT=$(free_port)
start_agent "$WORK/data" "$WORK/agent.log" "$AGENT" --port "$PORT" --nonce-lifetime 86400 \
    $(slot_args "$AGENT")
wait_url "http://127.0.0.1:$PORT/f1k.bin"
URL=http://127.0.0.1:$PORT

# A session: log in once through the form.
token=$(curl -s -D - -o /dev/null -d 'user=bench&password=bench-pass-1' "$URL/goform/Login" |
    tr -d '\r' | sed -n 's/^Set-Cookie: EKSESSION=\([0-9a-f]*\);.*/\1/p')
[ -n "$token" ] || { echo "no session from the log-in form" >&2; exit 1; }
COOKIE="Cookie: EKSESSION=$token"
cmp -s <(curl -s -H "$COOKIE" "$URL/p/f1k.bin") "$WORK/web/f1k.bin"
[ "$(curl -s -o /dev/null -w '%{http_code}' "$URL/p/f1k.bin")" = 401 ]

# digest_headers DIR THREADS : DIR/t<i>.txt, one Authorization line per
# request of load thread i, each thread on a nonce of its own.
digest_headers() {
    local dir=$1 threads=$2
    mkdir -p "$dir"
    for i in $(seq "$threads"); do
        curl -s -D - -o /dev/null "$URL/p/f1k.bin" | tr -d '\r' |
            sed -n 's/^WWW-Authenticate: Digest //p' >"$dir/challenge$i"
    done
    python3 - "$dir" "$threads" "$PER_THREAD" <<'PY'
import hashlib, re, sys
d, threads, n = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
md5 = lambda s: hashlib.md5(s.encode()).hexdigest()
for i in range(1, threads + 1):
    ch = dict(re.findall(r'(\w+)="([^"]*)"', open("%s/challenge%d" % (d, i)).read()))
    ha1 = md5("bench:%s:bench-pass-1" % ch["realm"])
    ha2 = md5("GET:/p/f1k.bin")
    with open("%s/t%d.txt" % (d, i), "w") as f:
        for nc in range(1, n + 1):
            ncs = "%08x" % nc
            r = md5(":".join([ha1, ch["nonce"], ncs, "c0ffee", "auth", ha2]))
            f.write('Digest username="bench", realm="%s", nonce="%s", uri="/p/f1k.bin", '
                    'response="%s", opaque="%s", qop=auth, nc=%s, cnonce="c0ffee"\n'
                    % (ch["realm"], ch["nonce"], r, ch["opaque"], ncs))
PY
}

# Each load thread takes its own file's lines in order.
cat >"$WORK/digest.lua" <<'LUA'
local n = 0
function setup(thread)
    n = n + 1
    thread:set("id", n)
end
function init(args)
    lines = {}
    for line in io.lines(args[1] .. "/t" .. id .. ".txt") do lines[#lines + 1] = line end
    next_line = 1
end
function request()
    local h = lines[next_line]
    next_line = next_line < #lines and next_line + 1 or 1
    return wrk.format("GET", "/p/f1k.bin", {["Connection"] = "close", ["Authorization"] = h})
end
LUA

rate() { # path connections [header|digest] -> requests per second
    local threads=$(( $2 < 4 ? $2 : 4 ))
    local extra=() script_args=()
    if [ "${3:-}" = digest ]; then
        digest_headers "$WORK/digest" "$threads"
        extra=(-s "$WORK/digest.lua")
        script_args=(-- "$WORK/digest")
    elif [ -n "${3:-}" ]; then
        extra=(-H "$3")
    fi
    taskset -c "$CLIENT_CPUS" wrk -t"$threads" -c"$2" -d"${DURATION}s" \
        -H "Connection: close" "${extra[@]}" "$URL$1" "${script_args[@]}" |
        awk '/Requests\/sec/ {print $2} /Non-2xx/ {print "non-2xx:" $4 > "/dev/stderr"}'
}

printf "%-6s %5s %14s %14s %14s %9s %9s\n" "file" "conc" "session r/s" "digest r/s" "open r/s" \
    "sess/open" "dig/open"
for c in 1 32; do
    ss=() ds=() os=()
    for _ in $(seq "$ROUNDS"); do
        ss+=("$(rate /p/f1k.bin "$c" "$COOKIE")")
        ds+=("$(rate /p/f1k.bin "$c" digest)")
        os+=("$(rate /f1k.bin "$c")")
    done
    s=$(echo "${ss[@]}" | median)
    d=$(echo "${ds[@]}" | median)
    o=$(echo "${os[@]}" | median)
    printf "%-6s %5d %14s %14s %14s %9s %9s\n" f1k "$c" "$s" "$d" "$o" "$(ratio "$s" "$o")" \
        "$(ratio "$d" "$o")"
    summary_row "requests/s, 1k, c=$c, session vs unprotected" "$s" "$o"
    summary_row "requests/s, 1k, c=$c, session vs Digest" "$s" "$d"
done
