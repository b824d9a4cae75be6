#!/usr/bin/env bash
# Side-by-side load test of build/ocpp-cs (local installation, default INFO log level), the bare
# transport floor (build/ocpp-floor: a Beast server that only echoes a fixed CALLRESULT) and the
# Node.js peer central system (../shared/bench/peer, ocpp-rpc with strict validation) on this
# machine, over loopback only. Prints each figure for the three with the ratios ocpp-cs/floor and
# peer/ocpp-cs: round-trip throughput and server CPU per answer at 1, 100 and 1000 charge points
# for Heartbeat and MeterValues, p99 latency at half of the peer's peak heartbeat rate, and
# resident memory per idle connection at 1,000 and 10,000 connections.
#
#   bench/run_bench.sh            (BUILD=build DURATION=5 REPEAT=3 PEER_DIR=../shared/bench/peer)
#
# Every run is bounded in time; the servers it starts are stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
BUILD=${BUILD:-build}
DURATION=${DURATION:-5}
REPEAT=${REPEAT:-3}
PEER_DIR=${PEER_DIR:-$root/../shared/bench/peer}
loadgen=$root/$BUILD/ocpp-loadgen
cs=$root/$BUILD/ocpp-cs
floor=$root/$BUILD/ocpp-floor

[[ -x $loadgen ]] || { echo "missing $loadgen (cmake --build $BUILD --target ocpp-loadgen)" >&2; exit 2; }
ulimit -n 200000 2>/dev/null || ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d /tmp/ocpp-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

wait_port() {  # port: up to 15 s for the server to listen
  for _ in $(seq 150); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# The peer runs from a private copy so the shared folder may stay read-only.
mkdir -p "$work/peer"
cp "$PEER_DIR"/server.js "$PEER_DIR"/package.json "$PEER_DIR"/package-lock.json "$work/peer/"
if [[ -d $PEER_DIR/node_modules/ocpp-rpc ]]; then
  ln -s "$PEER_DIR/node_modules" "$work/peer/node_modules"
else
  (cd "$work/peer" && timeout 300 npm install --no-audit --no-fund >/dev/null 2>&1)
fi

# start_server cs|floor|peer: starts one and sets SRV_PID and SRV_URL.
SRV_PID=
SRV_URL=
start_server() {
  local port; port=$(free_port)
  if [[ $1 == cs ]]; then
    [[ -x $cs ]] || return 1
    OCPP_CS_WEBSOCKETS_PORT=$port OCPP_CS_HTTP_PORT=$(free_port) "$cs" >"$work/cs.log" 2>&1 &
  elif [[ $1 == floor ]]; then
    [[ -x $floor ]] || return 1
    "$floor" "$port" >"$work/floor.log" 2>&1 &
  else
    (cd "$work/peer" && exec node server.js "$port") >"$work/peer.log" 2>&1 &
  fi
  SRV_PID=$!
  pids+=("$SRV_PID")
  SRV_URL="ws://127.0.0.1:$port/ocpp/"
  wait_port "$port"
}
stop_pid() { kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; }

run_lg() {  # url pid loadgen-arguments...; prints its JSON (empty on failure)
  local url=$1 pid=$2; shift 2
  timeout $((DURATION + 120)) "$loadgen" --url "$url" --pid "$pid" --json --quiet "$@" \
    2>>"$work/loadgen.log" || true
}

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }

declare -A R  # R[server,key] = figure (median over REPEAT runs)
declare -A URL PID
# Throughput and latency run against both servers at once, alternating run by run, so that the
# machine's own drift (other tenants, clock speed) falls on both alike.
for s in floor peer cs; do
  if start_server "$s"; then URL[$s]=$SRV_URL; PID[$s]=$SRV_PID; else echo "  $s did not start" >&2; fi
done

measure() {  # key jq-filter-for-throughput loadgen-arguments...
  local key=$1 filter=$2; shift 2
  local s r out
  declare -A thr cpu
  for ((r = 1; r <= REPEAT; r++)); do
    for s in floor peer cs; do
      [[ -n ${URL[$s]:-} ]] || continue
      out=$(run_lg "${URL[$s]}" "${PID[$s]}" "$@" --prefix "$key${r}x")
      thr[$s]+=" $(jq -r "$filter // empty" <<<"$out")"
      cpu[$s]+=" $(jq -r '.server_cpu_us_per_answer // empty' <<<"$out")"
    done
  done
  for s in floor peer cs; do
    R[$s,$key]=$(median <<<"${thr[$s]:-}")
    R[$s,${key}cpu]=$(median <<<"${cpu[$s]:-}")
  done
}

echo "throughput (flat out, one request in flight per charge point, ${DURATION}s each, median of $REPEAT)" >&2
for n in 1 100 1000; do
  echo "  heartbeat, $n charge points" >&2
  measure "hb$n" .throughput --scenario heartbeat -n "$n" --ramp 2000 --duration "$DURATION"
  echo "  meter values, $n charge points" >&2
  measure "mv$n" .throughput_by_action.MeterValues --scenario session --meters-per-session 0 -n "$n" \
    --ramp 2000 --duration "$DURATION"
done

peak=0
cs_peak=0
for n in 1 100 1000; do
  peak=$(awk -v a="$peak" -v b="${R[peer,hb$n]:-0}" 'BEGIN { print (b > a ? b : a) }')
  cs_peak=$(awk -v a="$cs_peak" -v b="${R[cs,hb$n]:-0}" 'BEGIN { print (b > a ? b : a) }')
done
half=$(awk -v p="$peak" 'BEGIN { printf "%d", p / 2 }')
cs_half=$(awk -v p="$cs_peak" 'BEGIN { printf "%d", p / 2 }')
latency() {  # key rate
  local key=$1 rate=$2 s r out
  declare -A p99
  for ((r = 1; r <= REPEAT; r++)); do
    for s in floor peer cs; do
      [[ -n ${URL[$s]:-} ]] || continue
      out=$(run_lg "${URL[$s]}" "${PID[$s]}" --scenario heartbeat -n 100 --rate "$rate" \
        --duration "$DURATION" --prefix "$key${r}x")
      p99[$s]+=" $(jq -r '.latency_ms.p99 // empty' <<<"$out")"
    done
  done
  for s in floor peer cs; do R[$s,$key]=$(median <<<"${p99[$s]:-}"); done
}
if (( half > 0 )); then
  echo "  heartbeat at $half/s (half the peer's peak), 100 charge points" >&2
  latency p99 "$half"
fi
if (( cs_half > 0 )); then
  echo "  heartbeat at $cs_half/s (half ocpp-cs's peak), 100 charge points" >&2
  latency p99own "$cs_half"
fi
for s in floor peer cs; do [[ -n ${PID[$s]:-} ]] && stop_pid "${PID[$s]}"; done

# Memory: a fresh server per figure. The open-file limit of this shell bounds the largest count
# (each connection is a descriptor in the server and one in the load generator).
fd_limit=$(ulimit -n)
max_idle=$(( fd_limit - 200 < 50000 ? fd_limit - 200 : 50000 ))
idle_counts="1000 10000"
(( max_idle > 10000 )) && idle_counts+=" $max_idle"
measure_memory() {  # server count
  local s=$1 n=$2 out
  start_server "$s" || { stop_pid "$SRV_PID"; return; }
  sleep 1  # let start-up allocations settle before the baseline
  echo "  $s: $n idle connections" >&2
  out=$(run_lg "$SRV_URL" "$SRV_PID" --scenario idle -n "$n" --ramp 5000 --duration 3 --prefix IDLE \
    --connect-timeout 20 $( (( n > 30000 )) && echo --sources 4))
  R[$s,mem$n]=$(jq -r 'if .connections_up == .charge_points then .rss_per_connection_bytes else empty end' <<<"$out")
  stop_pid "$SRV_PID"
}
for n in $idle_counts; do
  for s in floor peer cs; do measure_memory "$s" "$n"; done
done

fmt() { [[ -n ${1:-} ]] && printf '%.1f' "$1" || printf 'n/a'; }
ratio() {  # a b -> a/b
  awk -v a="${1:-}" -v b="${2:-}" 'BEGIN { if (a == "" || b == "" || b == 0) print "n/a"; else printf "%.2f", a / b }'
}
row() { printf '%-44s %11s %11s %11s %9s %9s\n' "$@"; }
echo
row "figure (median of $REPEAT)" "ocpp-cs" "floor" "peer" "cs/floor" "peer/cs"
line() {  # label key
  local c=${R[cs,$2]:-} f=${R[floor,$2]:-} p=${R[peer,$2]:-}
  row "$1" "$(fmt "$c")" "$(fmt "$f")" "$(fmt "$p")" "$(ratio "$c" "$f")" "$(ratio "$p" "$c")"
}
for n in 1 100 1000; do line "Heartbeat answers/s, $n CP" "hb$n"; done
for n in 1 100 1000; do line "MeterValues answers/s, $n CP" "mv$n"; done
for n in 1 100 1000; do line "  server CPU us/answer, Heartbeat $n CP" "hb${n}cpu"; done
for n in 1 100 1000; do line "  server CPU us/answer, MeterValues $n CP" "mv${n}cpu"; done
line "p99 ms at ${half}/s (half peer peak)" p99
line "p99 ms at ${cs_half}/s (half ocpp-cs peak)" p99own
for n in $idle_counts; do line "RSS bytes per idle connection, $n" "mem$n"; done
echo
echo "cs/floor: what ocpp-cs costs against the bare transport (goal for CPU per answer: <= 1.2);"
echo "peer/cs: how many times the peer's figure is ocpp-cs's (for throughput below 1 means ocpp-cs is faster)."
echo "goals: CPU per answer within 1.2x of the floor; <= 8192 bytes per idle connection at 10,000"
(( max_idle < 50000 )) && echo "note: open files are limited to $fd_limit here, so at most $max_idle idle connections were tried"
exit 0
