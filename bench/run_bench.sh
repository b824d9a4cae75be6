#!/usr/bin/env bash
# Side-by-side load test of build/ocpp-cs (local installation) and the Node.js peer central system
# (../shared/bench/peer, ocpp-rpc with strict validation) on this machine, over loopback only.
# Prints each figure for both and the ratio: round-trip throughput at 1, 100 and 1000 charge points
# for Heartbeat and MeterValues, p99 latency at half of the peer's peak heartbeat rate, and
# resident memory per idle connection at 1,000 and 10,000 connections.
#
#   bench/run_bench.sh            (BUILD=build DURATION=5 PEER_DIR=../shared/bench/peer)
#
# Every run is bounded in time; the servers it starts are stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
BUILD=${BUILD:-build}
DURATION=${DURATION:-5}
PEER_DIR=${PEER_DIR:-$root/../shared/bench/peer}
loadgen=$root/$BUILD/ocpp-loadgen
cs=$root/$BUILD/ocpp-cs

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

server_pid=
server_url=
start_server() {  # cs|peer
  local port; port=$(free_port)
  if [[ $1 == cs ]]; then
    [[ -x $cs ]] || return 1
    OCPP_CS_WEBSOCKETS_PORT=$port OCPP_CS_HTTP_PORT=$(free_port) OCPP_CS_LOGGING_LEVEL=WARNING \
      "$cs" >"$work/cs.log" 2>&1 &
  else
    (cd "$work/peer" && exec node server.js "$port") >"$work/peer.log" 2>&1 &
  fi
  server_pid=$!
  pids+=("$server_pid")
  server_url="ws://127.0.0.1:$port/ocpp/"
  wait_port "$port"
}
stop_server() {
  [[ -n $server_pid ]] && { kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; }
  server_pid=
}

run_lg() {  # loadgen arguments...; prints its JSON (empty on failure)
  timeout $((DURATION + 120)) "$loadgen" --url "$server_url" --pid "$server_pid" --json --quiet "$@" \
    2>>"$work/loadgen.log" || true
}

declare -A R  # R[server,key] = figure
measure() {  # server
  local s=$1 n out
  if ! start_server "$s"; then echo "  $s did not start" >&2; stop_server; return; fi
  for n in 1 100 1000; do
    echo "  $s: heartbeat, $n charge points" >&2
    out=$(run_lg --scenario heartbeat -n "$n" --ramp 2000 --duration "$DURATION" --prefix "HB${n}x")
    R[$s,hb$n]=$(jq -r '.throughput // empty' <<<"$out")
    echo "  $s: meter values, $n charge points" >&2
    out=$(run_lg --scenario session --meters-per-session 0 -n "$n" --ramp 2000 --duration "$DURATION" --prefix "MV${n}x")
    R[$s,mv$n]=$(jq -r '.throughput_by_action.MeterValues // empty' <<<"$out")
  done
  stop_server
}

measure_latency() {  # server rate
  local out
  start_server "$1" || { stop_server; return; }
  echo "  $1: heartbeat at $2/s, 100 charge points" >&2
  out=$(run_lg --scenario heartbeat -n 100 --rate "$2" --duration "$DURATION" --prefix LAT)
  R[$1,p99]=$(jq -r '.latency_ms.p99 // empty' <<<"$out")
  R[$1,p99rate]=$(jq -r '.throughput // empty' <<<"$out")
  stop_server
}

measure_memory() {  # server count
  local out
  start_server "$1" || { stop_server; return; }
  sleep 1  # let start-up allocations settle before the baseline
  echo "  $1: $2 idle connections" >&2
  out=$(run_lg --scenario idle -n "$2" --ramp 5000 --duration 3 --prefix IDLE --connect-timeout 20)
  R[$1,mem$2]=$(jq -r 'if .connections_up == .charge_points then .rss_per_connection_bytes else empty end' <<<"$out")
  stop_server
}

echo "throughput (flat out, one request in flight per charge point, ${DURATION}s each)" >&2
for s in peer cs; do measure "$s"; done
peak=0
for n in 1 100 1000; do
  peak=$(awk -v a="$peak" -v b="${R[peer,hb$n]:-0}" 'BEGIN { print (b > a ? b : a) }')
done
half=$(awk -v p="$peak" 'BEGIN { printf "%d", p / 2 }')
if (( half > 0 )); then
  for s in peer cs; do measure_latency "$s" "$half"; done
fi
for n in 1000 10000; do
  for s in peer cs; do measure_memory "$s" "$n"; done
done

fmt() { [[ -n ${1:-} ]] && printf '%.1f' "$1" || printf 'n/a'; }
ratio() {  # a b -> a/b
  awk -v a="${1:-}" -v b="${2:-}" 'BEGIN { if (a == "" || b == "" || b == 0) print "n/a"; else printf "%.2f", a / b }'
}
row() { printf '%-40s %14s %14s %10s\n' "$@"; }
echo
row "figure" "ocpp-cs" "peer" "cs/peer"
for n in 1 100 1000; do
  row "Heartbeat answers/s, $n CP" "$(fmt "${R[cs,hb$n]:-}")" "$(fmt "${R[peer,hb$n]:-}")" "$(ratio "${R[cs,hb$n]:-}" "${R[peer,hb$n]:-}")"
done
for n in 1 100 1000; do
  row "MeterValues answers/s, $n CP" "$(fmt "${R[cs,mv$n]:-}")" "$(fmt "${R[peer,mv$n]:-}")" "$(ratio "${R[cs,mv$n]:-}" "${R[peer,mv$n]:-}")"
done
row "p99 ms at ${half}/s (half peer peak)" "$(fmt "${R[cs,p99]:-}")" "$(fmt "${R[peer,p99]:-}")" "$(ratio "${R[cs,p99]:-}" "${R[peer,p99]:-}")"
for n in 1000 10000; do
  row "RSS bytes per idle connection, $n" "$(fmt "${R[cs,mem$n]:-}")" "$(fmt "${R[peer,mem$n]:-}")" "$(ratio "${R[cs,mem$n]:-}" "${R[peer,mem$n]:-}")"
done
echo
echo "goals: throughput ratio >= 5; p99 <= 2 ms; <= 16384 bytes per idle connection (50,000 connections)"
