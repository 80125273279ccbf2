# Shared by the benchmarks: the load tools, the agent under test, servers
# pinned to a core and stopped on exit, the median and ratio of the runs.
# Sourced, not run; the settings below may be set in the environment.

. "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"
DURATION=${DURATION:-5}       # seconds per run
ROUNDS=${ROUNDS:-3}           # runs per case; the median is shown
SERVER_CPU=${SERVER_CPU:-1}   # the core every server runs on
CLIENT_CPUS=${CLIENT_CPUS:-2-5}

# need PACKAGE... : installs the Debian packages that are missing.
need() {
    local missing=()
    for pkg in "$@"; do
        dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "installing ${missing[*]}" >&2
        apt-get update -qq >/dev/null
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
}

# agent_binary [PATH] [TARGET...] : AGENT is PATH, or build/bin/webagent
# built (with the other targets) when no PATH is given.
agent_binary() {
    AGENT=${1:-}
    [ $# -gt 0 ] && shift
    if [ -z "$AGENT" ]; then
        configure "$ROOT/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
        build "$ROOT/build" --target webagent "$@" >/dev/null
        AGENT=$ROOT/build/bin/webagent
    fi
}

# slot_args BINARY : the options that let a webagent take every connection
# a load tool opens from the loopback address (its cap per client address
# lifted), as the servers it is compared with do; none for an earlier
# webagent (a BASELINE) that has no such cap. Used unquoted.
slot_args() {
    if "$1" --help 2>/dev/null | grep -q -- '--max-connections-per-address'; then
        echo "--max-connections-per-address 0"
    fi
}

# WORK, a scratch folder, and PIDS, the servers: both gone on exit.
WORK=$(mktemp -d)
PIDS=()
cleanup() {
    for pid in "${PIDS[@]:-}"; do
        [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
    done
    wait 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# wait_url URL [TRIES] : until URL answers (0.1 s apart, 100 tries by default).
wait_url() {
    for _ in $(seq "${2:-100}"); do
        curl -sk -o /dev/null "$1" && return 0
        sleep 0.1
    done
    echo "server at $1 did not come up" >&2
    return 1
}

# pinned COMMAND... : runs a server on SERVER_CPU in the background and
# records it in PIDS (and in PINNED_PID).
pinned() {
    taskset -c "$SERVER_CPU" "$@" &
    PINNED_PID=$!
    PIDS+=("$PINNED_PID")
}

# start_agent DATA-DIR LOG [WRAPPER...] BINARY [ARGS...] : a webagent serving
# $WORK/web with its data in DATA-DIR, pinned like any server; its output
# goes to LOG.
start_agent() {
    local data=$1 log=$2
    shift 2
    mkdir -p "$data"
    pinned "$@" --foreground --web-root "$WORK/web" --data-dir "$data" \
        --registry "$data/registry.ini" >"$log" 2>&1
}

# The middle of the numbers it reads (blanks apart), empty ones passed over.
median() { tr ' ' '\n' | sort -g | awk 'NF { v[++n] = $1 } END { print v[int((n + 1) / 2)] }'; }

# ratio A B : A / B to two places, or "-" without a B.
ratio() { awk -v a="$1" -v l="$2" 'BEGIN { if (l > 0) printf "%.2f", a / l; else print "-" }'; }

# summary_row NAME OURS THEIRS : a row of the one table bench/run prints at
# its end (name, our figure, the other's, ratio), appended to the file
# SUMMARY names when it is set; nothing otherwise, so that every bench
# still runs alone.
summary_row() {
    [ -n "${SUMMARY:-}" ] || return 0
    printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$(ratio "$2" "$3")" >>"$SUMMARY"
}

# lighttpd_conf FILE PORT [SETTING...] : a configuration for one lighttpd
# process serving $WORK/web on 127.0.0.1:PORT, its errors in FILE.err, with
# each SETTING (a line such as 'server.max-fds = 4096') added.
lighttpd_conf() {
    local file=$1 port=$2
    shift 2
    {
        echo "server.document-root = \"$WORK/web\""
        echo 'server.bind = "127.0.0.1"'
        echo "server.port = $port"
        echo 'server.max-worker = 0'
        echo "server.errorlog = \"$file.err\""
        echo 'mimetype.assign = (".bin" => "application/octet-stream")'
        if [ $# -gt 0 ]; then
            printf '%s\n' "$@"
        fi
    } >"$file"
}
