#!/usr/bin/env bash
# Instructions the service executes per answer, counted by callgrind: repeatable for the same
# binary and inputs whatever else the machine does, so a change on the message path can be
# compared before and after without the noise of timed runs. For each scenario the service runs
# twice under callgrind (local installation, default log level), once for N and once for 2N
# answers; the difference divided by N leaves out start-up, connection and boot.
#
#   bench/callgrind.sh            (BUILD=build N=2000 CPS=10)
#
# Prints one line per scenario: instructions per answer.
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
  out=$(callgrind_annotate "$work/cg.out" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }')
  echo "${out:-0}"
}

per_answer() {  # label scenario loadgen-arguments...
  local label=$1 scenario=$2; shift 2
  local one two
  one=$(count "$scenario" "$N" "$@")
  two=$(count "$scenario" $((2 * N)) "$@")
  printf '%-12s %8d instructions per answer\n' "$label" $(((two - one) / N))
}

per_answer Heartbeat heartbeat
per_answer MeterValues session --meters-per-session 0
