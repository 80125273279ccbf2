#!/usr/bin/env bash
# Large user tables: the users page function listing 60,000 users through
# the agent (Basic-protected page, one request at a time, the time curl
# sees), the worst wait of another client meanwhile, and `umadmin list` of a
# data file of about 50 MB (60,000 users with long names). No other server
# has these tables: BASELINE (an earlier webagent, with its umadmin beside
# it) is the comparison, each of its runs cut off after LIMIT seconds.
#
# usage: bench/http/users.sh [path/to/webagent [path/to/umadmin]]
# env:   ROUNDS (default 3), USERS (default 60000), LIMIT (default 120),
#        BASELINE, SUMMARY (see bench/lib.sh)
set -euo pipefail

. "$(dirname "$0")/../lib.sh"
need curl
agent_binary "${1:-}" umadmin
UMADMIN=${2:-$(dirname "$AGENT")/umadmin}
USERS=${USERS:-60000}
LIMIT=${LIMIT:-120}

mkdir -p "$WORK/web"
head -c 1024 /dev/urandom >"$WORK/web/f1k.bin"
echo '<% MakeUserList(); %>' >"$WORK/web/users.asp"

# make DIR PAD : a data directory with an administrator (Basic on
# /users.asp) and USERS users whose names are padded with PAD letters.
make() {
    mkdir -p "$1"
    "$UMADMIN" --data-dir "$1" add-group admin --priv 7 --method 2 >/dev/null
    echo "admin-pw" | "$UMADMIN" --data-dir "$1" add-user admin --group admin >/dev/null
    "$UMADMIN" --data-dir "$1" add-limit /users.asp --method 2 --group admin >/dev/null
    python3 - "$1/umconfig.txt" "$USERS" "$2" <<'PY'
import sys
path, n, pad = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
head, sep, rest = open(path).read().partition("TABLE=groups\n")
first = head.count("ROW=")
rows = "".join(f"ROW={first + i}\nname=u{i:06d}{'x' * pad}\npassword=pw{i}\ngroup=admin\n"
               f"prot=0\ndisable=0\n" for i in range(n))
open(path, "w").write(head + rows + sep + rest)
PY
}
make "$WORK/small" 0
make "$WORK/large" 780

declare -A PORT=() TOOL=()
names=(webagent)
TOOL[webagent]=$UMADMIN
start() { # name binary
    cp -r "$WORK/small" "$WORK/data-$1"
    PORT[$1]=$(free_port)
    start_agent "$WORK/data-$1" "$WORK/$1.log" "$2" --port "${PORT[$1]}" $(slot_args "$2")
    wait_url "http://127.0.0.1:${PORT[$1]}/f1k.bin"
}
start webagent "$AGENT"
if [ -n "${BASELINE:-}" ]; then
    start baseline "$BASELINE"
    names+=(baseline)
    TOOL[baseline]=$(dirname "$BASELINE")/umadmin
fi

# listing NAME -> "seconds worst-wait-of-another-client"
listing() {
    taskset -c "$CLIENT_CPUS" python3 - "${PORT[$1]}" "$LIMIT" <<'PY'
import base64, socket, sys, threading, time
port, limit = int(sys.argv[1]), float(sys.argv[2])
def get(path, auth=None):
    s = socket.create_connection(("127.0.0.1", port), timeout=limit)
    req = b"GET " + path + b" HTTP/1.0\r\n"
    if auth:
        req += b"Authorization: Basic " + base64.b64encode(auth) + b"\r\n"
    s.sendall(req + b"\r\n")
    while s.recv(65536):
        pass
    s.close()
took = {}
def page():
    start = time.monotonic()
    get(b"/users.asp", b"admin:admin-pw")
    took["s"] = time.monotonic() - start
t = threading.Thread(target=page)
t.start()
worst = 0.0
while t.is_alive():
    start = time.monotonic()
    get(b"/f1k.bin")
    worst = max(worst, time.monotonic() - start)
t.join()
print("%.3f %.3f" % (took["s"], worst))
PY
}

umlist() { # NAME -> seconds, or LIMIT when cut off
    local start end
    start=$(date +%s.%N)
    timeout "$LIMIT" "${TOOL[$1]}" --data-dir "$WORK/large" list >/dev/null || true
    end=$(date +%s.%N)
    awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f", b - a }'
}

printf "%-9s %14s %16s %18s\n" agent "list 60k (s)" "worst wait (s)" "umadmin 50 MB (s)"
declare -A ls=() ws=() us=()
for _ in $(seq "$ROUNDS"); do
    for name in "${names[@]}"; do
        read -r l w < <(listing "$name")
        ls[$name]+=" $l"
        ws[$name]+=" $w"
        us[$name]+=" $(umlist "$name")"
    done
done
for name in "${names[@]}"; do
    l=$(echo "${ls[$name]}" | median)
    w=$(echo "${ws[$name]}" | median)
    u=$(echo "${us[$name]}" | median)
    printf "%-9s %14s %16s %18s\n" "$name" "$l" "$w" "$u"
done
if [ -n "${BASELINE:-}" ]; then
    summary_row "seconds, users page of $USERS users, vs baseline" \
        "$(echo "${ls[webagent]}" | median)" "$(echo "${ls[baseline]}" | median)"
    summary_row "seconds, umadmin list of $(du -m "$WORK/large/umconfig.txt" | cut -f1) MB, vs baseline" \
        "$(echo "${us[webagent]}" | median)" "$(echo "${us[baseline]}" | median)"
fi
