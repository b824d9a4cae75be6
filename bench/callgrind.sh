#!/usr/bin/env bash
# Instructions the service executes per answer, counted by callgrind: repeatable for the same
# binary and inputs whatever else the machine does, so a change on the message path can be
# compared before and after without the noise of timed runs. For each scenario the service runs
# twice under callgrind (local installation, default log level), once for N and once for 2N
# answers; the difference divided by N leaves out start-up, connection and boot.
#
#   bench/callgrind.sh            (BUILD=build N=2000 CPS=10)
#
# Prints one line per scenario: instructions, coroutine frames and heap allocations per answer.
# A GCC coroutine frame is freed through its "[clone .destroy]" function, called once per frame
# (the event loop calls it by pointer, so it is never inlined): their calls count the frames.
# Allocations are the calls of malloc, which operator new calls too.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
BUILD=${BUILD:-build}
N=${N:-2000}
CPS=${CPS:-10}
cs=$root/$BUILD/ocpp-cs
loadgen=${LOADGEN:-$root/$BUILD/ocpp-loadgen}
[[ -x $cs && -x $loadgen ]] || { echo "missing $cs or $loadgen" >&2; exit 2; }
command -v valgrind >/dev/null || { echo "valgrind is not installed" >&2; exit 2; }

work=$(mktemp -d /tmp/ocpp-callgrind.XXXXXX)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# count scenario answers extra-loadgen-arguments...: the service's instructions for that run.
count() {
  local scenario=$1 answers=$2; shift 2
  local port out
  port=$(free_port)
  OCPP_CS_WEBSOCKETS_PORT=$port OCPP_CS_HTTP_PORT=$(free_port) \
    valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" "$cs" >"$work/cs.log" 2>&1 &
  pid=$!
  for _ in $(seq 600); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
  timeout 600 "$loadgen" --url "ws://127.0.0.1:$port/ocpp/" --scenario "$scenario" -n "$CPS" \
    --requests "$answers" --duration 600 --quiet --json "$@" >"$work/lg.json" 2>/dev/null || true
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  pid=
  python3 - "$work/cg.out" <<'PY'
import re, sys
names, total, frames, mallocs, callee = {}, 0, 0, 0, None
for line in open(sys.argv[1], errors="replace"):
    if line.startswith("summary:") or line.startswith("totals:"):
        total = int(line.split()[1])
    elif line.startswith("cfn="):
        m = re.match(r"cfn=\((\d+)\)(?: (.*))?", line.rstrip("\n"))
        if m:
            if m.group(2): names[m.group(1)] = m.group(2)
            callee = names.get(m.group(1), "")
        else:
            callee = line[4:].rstrip("\n")
    elif line.startswith("fn="):
        m = re.match(r"fn=\((\d+)\)(?: (.*))?", line.rstrip("\n"))
        if m and m.group(2): names[m.group(1)] = m.group(2)
    elif line.startswith("calls=") and callee is not None:
        n = int(line[6:].split()[0])
        if callee.endswith("[clone .destroy]"): frames += n
        elif callee == "malloc": mallocs += n
        callee = None
print(total, frames, mallocs)
PY
}

per_answer() {  # label scenario loadgen-arguments...
  local label=$1 scenario=$2; shift 2
  local i1 f1 m1 i2 f2 m2
  read -r i1 f1 m1 < <(count "$scenario" "$N" "$@")
  read -r i2 f2 m2 < <(count "$scenario" $((2 * N)) "$@")
  awk -v l="$label" -v n="$N" -v i="$((i2 - i1))" -v f="$((f2 - f1))" -v m="$((m2 - m1))" 'BEGIN {
    printf "%-12s %8d instructions  %5.1f coroutine frames  %5.1f allocations per answer\n", l, i / n, f / n, m / n }'
}

per_answer Heartbeat heartbeat
per_answer MeterValues session --meters-per-session 0
