#!/usr/bin/env bash
# Where a server's time goes: for 1 KiB, 16 KiB and 1 MiB documents at
# concurrency 1 and 32, one request per connection ("Connection: close"; or
# all on kept connections with KEEPALIVE=1), webagent beside lighttpd, per
# request: the server's CPU time (task-clock), split into user and kernel
# time, the kernel's share of it, its system calls and context switches
# (and user and kernel instructions where the machine has the counters).
# It shows how much of a request's cost a server can still cut, and how
# much is the kernel's whatever the server does.
#
# The counts come from perf on the running server at full rate: system
# calls as the raw_syscalls:sys_enter tracepoint (strace would slow the
# server and so change how many events each poll returns), the user and
# kernel split from the process's own accounting (/proc/PID/stat, sampled
# at the clock tick: a run of a few seconds gives hundreds of samples).
# Requests are those wrk completed in the run.
#
# usage: bench/http/kernel.sh [path/to/webagent]   (default: builds build/bin/webagent)
# env:   DURATION (seconds per run, default 5), SERVER_CPU, CLIENT_CPUS,
#        BASELINE (an earlier webagent, measured the same way), KEEPALIVE
#        (1: kept connections), SUMMARY (a file that gets ratio rows)
set -euo pipefail

. "$(dirname "$0")/../lib.sh"
KEEPALIVE=${KEEPALIVE:-0}
need lighttpd wrk curl linux-perf
agent_binary "${1:-}"

mkdir -p "$WORK/web"
for f in 1k:1024 16k:16384 1m:1048576; do
    head -c "${f#*:}" /dev/urandom >"$WORK/web/f${f%%:*}.bin"
    touch -d '1 minute ago' "$WORK/web/f${f%%:*}.bin" # old enough to be kept in memory
done

KEEP_ARGS=() CLOSE_HDR=(-H "Connection: close") LIGHT_KEEP=0 MODE="Connection: close"
if [ "$KEEPALIVE" = 1 ]; then
    KEEP_ARGS=(--keep-alive --keep-alive-requests 1000000) CLOSE_HDR=() LIGHT_KEEP=1000000
    MODE="kept connections"
fi

NAMES=() PORTS=() SPIDS=()
start() { # name binary
    local port
    port=$(free_port)
    start_agent "$WORK/data-$1" "$WORK/$1.log" "$2" --port "$port" "${KEEP_ARGS[@]}" \
        $(slot_args "$2")
    NAMES+=("$1") PORTS+=("$port") SPIDS+=("$PINNED_PID")
    wait_url "http://127.0.0.1:$port/f1k.bin"
}
start webagent "$AGENT"
[ -n "${BASELINE:-}" ] && start baseline "$BASELINE"
LP=$(free_port)
lighttpd_conf "$WORK/lighttpd.conf" "$LP" \
    'server.max-fds = 4096' \
    "server.max-keep-alive-requests = $LIGHT_KEEP"
pinned lighttpd -D -f "$WORK/lighttpd.conf"
NAMES+=(lighttpd) PORTS+=("$LP") SPIDS+=("$PINNED_PID")
wait_url "http://127.0.0.1:$LP/f1k.bin"

for port in "${PORTS[@]}"; do
    for f in f1k f16k f1m; do
        cmp -s <(curl -s "http://127.0.0.1:$port/$f.bin") "$WORK/web/$f.bin"
    done
done

EVENTS="task-clock,context-switches,raw_syscalls:sys_enter"
COUNTED=0
# Instruction counters need the processor's counters, which a virtual
# machine often lacks.
if ! perf stat -e instructions:u,instructions:k true 2>&1 | grep -q "not supported"; then
    EVENTS="$EVENTS,instructions:u,instructions:k"
    COUNTED=1
fi

cpu_ticks() { # pid -> "user system" clock ticks so far
    sed 's/.*) //' "/proc/$1/stat" | awk '{ print $12, $13 }'
}

# measure pid port file conns -> "requests task-ms user-ticks sys-ticks
# ctx-switches syscalls instr-u instr-k"
measure() {
    local pid=$1 port=$2 file=$3 conns=$4 out=$WORK/perf.out
    local threads=$(( conns < 4 ? conns : 4 )) u0 s0 u1 s1 perf_pid reqs
    read -r u0 s0 < <(cpu_ticks "$pid")
    perf stat -x, -e "$EVENTS" -p "$pid" -o "$out" &
    perf_pid=$!
    sleep 0.2
    reqs=$(taskset -c "$CLIENT_CPUS" wrk -t"$threads" -c"$conns" -d"${DURATION}s" \
        "${CLOSE_HDR[@]}" "http://127.0.0.1:$port/$file" | awk '/requests in/ { print $1 }')
    kill -INT "$perf_pid"
    wait "$perf_pid" 2>/dev/null || true
    read -r u1 s1 < <(cpu_ticks "$pid")
    awk -F, -v r="$reqs" -v u=$((u1 - u0)) -v s=$((s1 - s0)) '
        $3 == "task-clock" || $3 ~ /^task-clock/ { t = $1 }
        $3 ~ /^context-switches/ { c = $1 }
        $3 ~ /^raw_syscalls:sys_enter/ { sc = $1 }
        $3 ~ /^instructions:u/ { iu = $1 }
        $3 ~ /^instructions:k/ { ik = $1 }
        END { print r, t, u, s, c, sc, iu + 0, ik + 0 }' "$out"
}

printf "%s; per request (times in microseconds)\n" "$MODE"
hdr="%-5s %4s %-9s %10s %8s %8s %8s %7s %9s %7s"
[ "$COUNTED" = 1 ] && hdr+=" %9s %9s"
hdr+="\n"
cols=("file" "conc" "server" "r/s" "cpu" "user" "kernel" "kernel%" "syscalls" "ctx-sw")
[ "$COUNTED" = 1 ] && cols+=("instr:u" "instr:k")
# shellcheck disable=SC2059
printf "$hdr" "${cols[@]}"
last=$(( ${#NAMES[@]} - 1 ))
for f in f1k f16k f1m; do
    for c in 1 32; do
        declare -A share=() calls=() cpu=()
        for i in "${!NAMES[@]}"; do
            read -r reqs task u s cs sc iu ik < <(measure "${SPIDS[$i]}" "${PORTS[$i]}" "$f.bin" "$c")
            row=$(awk -v r="$reqs" -v t="$task" -v u="$u" -v s="$s" -v cs="$cs" -v sc="$sc" \
                -v iu="$iu" -v ik="$ik" -v d="$DURATION" -v counted="$COUNTED" 'BEGIN {
                    if (r <= 0) { print "-"; exit }
                    cpu = t * 1000 / r                       # ms -> us per request
                    k = (u + s) > 0 ? s / (u + s) : 0
                    printf "%.0f %.2f %.2f %.2f %.1f %.2f %.2f", r / d, cpu, cpu * (1 - k), cpu * k,
                        k * 100, sc / r, cs / r
                    if (counted) printf " %.0f %.0f", iu / r, ik / r
                    print ""
                }')
            # shellcheck disable=SC2086,SC2059
            printf "$hdr" "${f#f}" "$c" "${NAMES[$i]}" $row
            read -r _ cp _ _ k scr _ <<<"$row"
            share[$i]=$k calls[$i]=$scr cpu[$i]=$cp
        done
        # webagent's rows only: the table above has the rest.
        label="${f#f}, c=$c, $( [ "$KEEPALIVE" = 1 ] && echo kept || echo close ), vs lighttpd"
        summary_row "CPU us/request, $label" "${cpu[0]}" "${cpu[$last]}"
        summary_row "  kernel share of it, %" "${share[0]}" "${share[$last]}"
        summary_row "  system calls/request (perf)" "${calls[0]}" "${calls[$last]}"
        unset share calls cpu
    done
done
