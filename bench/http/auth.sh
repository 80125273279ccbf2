#!/usr/bin/env bash
# Cost of access security: a 1 KiB document under an access limit, requested
# with valid Digest and with valid Basic credentials, beside the same
# document without a limit, from the same webagent in the same run, one
# request per connection, at concurrency 1 and 32. Runs are interleaved so
# that drift of the machine hits all alike.
#
# Digest requests are what a browser sends: qop=auth and a new nc each
# (bench/http/digest.lua, with the responses computed beforehand for each
# load thread's own nonce), so every request pays the whole check: nonce,
# nc window, user and limit look-ups, three MD5s.
#
# usage: bench/http/auth.sh [path/to/webagent [path/to/umadmin]]
# env:   DURATION (seconds per run, default 5), ROUNDS (default 3),
#        SERVER_CPU (default 1), CLIENT_CPUS (default 2-5), BASELINE (an
#        earlier webagent, measured in the same rounds and shown below the
#        first), SUMMARY (a file that gets the ratio rows, see bench/lib.sh)
set -euo pipefail

. "$(dirname "$0")/../lib.sh"
need wrk curl
agent_binary "${1:-}" umadmin
UMADMIN=${2:-$(dirname "$AGENT")/umadmin}
HERE=$(cd "$(dirname "$0")" && pwd)

mkdir -p "$WORK/web/p" "$WORK/data"
head -c 1024 /dev/urandom >"$WORK/web/f1k.bin"
cp "$WORK/web/f1k.bin" "$WORK/web/p/f1k.bin"
"$UMADMIN" --data-dir "$WORK/data" add-group bench --priv 1 --method 3 >/dev/null
echo "bench-pw" | "$UMADMIN" --data-dir "$WORK/data" add-user bench --group bench >/dev/null
"$UMADMIN" --data-dir "$WORK/data" add-limit /p/ --method 3 --group bench >/dev/null

declare -A PORT=()
names=(webagent)
start() { # name binary
    local data=$WORK/data-$1
    cp -r "$WORK/data" "$data"
    PORT[$1]=$(free_port)
    start_agent "$data" "$WORK/$1.log" "$2" --port "${PORT[$1]}" --nonce-lifetime 86400 \
        $(slot_args "$2")
    wait_url "http://127.0.0.1:${PORT[$1]}/f1k.bin"
}
start webagent "$AGENT"
if [ -n "${BASELINE:-}" ]; then
    start baseline "$BASELINE"
    names+=(baseline)
fi

BASIC="Authorization: Basic $(printf 'bench:bench-pw' | base64)"
md5() { printf '%s' "$1" | md5sum | cut -d' ' -f1; }

# digest_setup name threads requests : one fresh nonce per load thread and
# its responses for nc 1..requests in $WORK/dg-NAME; sets REALM and OPAQUE.
digest_setup() {
    local dir=$WORK/dg-$1 challenge
    rm -rf "$dir"
    mkdir -p "$dir"
    for t in $(seq 0 $(($2 - 1))); do
        challenge=$(curl -s -D - -o /dev/null "http://127.0.0.1:${PORT[$1]}/p/f1k.bin" | tr -d '\r' |
            sed -n 's/^WWW-Authenticate: Digest //p')
        field() { sed -n "s/.*$1=\"\\([^\"]*\\)\".*/\\1/p" <<<"$challenge"; }
        REALM=$(field realm) OPAQUE=$(field opaque)
        python3 - "$dir/t$t.txt" "$(field nonce)" "$REALM" "$3" <<'PY'
import hashlib, sys
path, nonce, realm, n = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
md5 = lambda s: hashlib.md5(s.encode()).hexdigest()
ha1 = md5(f"bench:{realm}:bench-pw")
ha2 = md5("GET:/p/f1k.bin")
with open(path, "w") as f:
    f.write(nonce + "\n")
    f.write("".join(f"{i:08x}" + md5(f"{ha1}:{nonce}:{i:08x}:0a4f113b:auth:{ha2}")
                    for i in range(1, n + 1)))
PY
    done
}

# The protected document is served with either credentials, and only with them.
for name in "${names[@]}"; do
    url="http://127.0.0.1:${PORT[$name]}/p/f1k.bin"
    cmp -s <(curl -s -H "$BASIC" "$url") "$WORK/web/f1k.bin"
    cmp -s <(curl -s --digest -u bench:bench-pw "$url") "$WORK/web/f1k.bin"
    [ "$(curl -s -o /dev/null -w '%{http_code}' "$url")" = 401 ]
done

rate() { # name kind connections -> requests per second
    local threads=$(( $3 < 4 ? $3 : 4 )) port=${PORT[$1]}
    local args=(-H "Connection: close" "http://127.0.0.1:$port/f1k.bin")
    case $2 in
    basic) args=(-H "Connection: close" -H "$BASIC" "http://127.0.0.1:$port/p/f1k.bin") ;;
    digest)
        digest_setup "$1" "$threads" $((60000 * DURATION / threads + 1000))
        args=(-s "$HERE/digest.lua" "http://127.0.0.1:$port/p/f1k.bin" -- "$WORK/dg-$1" /p/f1k.bin
              bench "$REALM" "$OPAQUE" "127.0.0.1:$port")
        ;;
    esac
    taskset -c "$CLIENT_CPUS" wrk -t"$threads" -c"$3" -d"${DURATION}s" "${args[@]}" |
        awk '/Requests\/sec/ {print $2} /Non-2xx/ {print "non-2xx:" $4 > "/dev/stderr"}'
}

printf "%-9s %5s %12s %12s %12s %7s %7s\n" "agent" "conc" "digest r/s" "basic r/s" "open r/s" \
    "digest" "basic"
for c in 1 32; do
    declare -A ds=() bs=() os=()
    for _ in $(seq "$ROUNDS"); do
        for name in "${names[@]}"; do
            ds[$name]+=" $(rate "$name" digest "$c")"
            bs[$name]+=" $(rate "$name" basic "$c")"
            os[$name]+=" $(rate "$name" open "$c")"
        done
    done
    for name in "${names[@]}"; do
        d=$(echo "${ds[$name]}" | median)
        b=$(echo "${bs[$name]}" | median)
        o=$(echo "${os[$name]}" | median)
        printf "%-9s %5d %12s %12s %12s %7s %7s\n" "$name" "$c" "$d" "$b" "$o" \
            "$(ratio "$d" "$o")" "$(ratio "$b" "$o")"
        tag=
        [ "$name" = baseline ] && tag=" (baseline)"
        summary_row "requests/s, 1k, c=$c, Digest vs unprotected$tag" "$d" "$o"
        summary_row "requests/s, 1k, c=$c, Basic vs unprotected$tag" "$b" "$o"
    done
    unset ds bs os
done
