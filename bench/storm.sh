#!/usr/bin/env bash
# Reconnect storm against a cloud-mode ocpp-cs on this machine, over loopback only: N charge
# points (10,000) connect as fast as the load generator can open them; each is admitted by the
# backend, boots, reports the status of the whole and of each connector and answers what the
# service asks. Around it: mosquitto for the history records, build/ocpp-fake-backend answering
# every backend request after DELAY ms (1), and the transaction store in a fresh SQLite file.
#
#   bench/storm.sh              (BUILD=build N=10000 DELAY=1 CONNECTORS=2 BOUND=64)
#
# Prints: the time until every charge point was settled, the service's peak resident memory,
# the most backend connections open at once and backend requests in flight at once (against the
# service's own bound), CALLERRORs and refused or dropped connections, and the largest event loop
# lag the service reported meanwhile. Every wait is bounded; the servers are stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
BUILD=${BUILD:-build}
N=${N:-10000}
DELAY=${DELAY:-1}
CONNECTORS=${CONNECTORS:-2}
BOUND=${BOUND:-64}  # the service's bound on backend requests in flight (its default)
loadgen=$root/$BUILD/ocpp-loadgen
cs=$root/$BUILD/ocpp-cs
backend=$root/$BUILD/ocpp-fake-backend
for b in "$loadgen" "$cs" "$backend"; do
  [[ -x $b ]] || { echo "missing $b (cmake --build $BUILD --target ocpp-cs ocpp-loadgen ocpp-fake-backend)" >&2; exit 2; }
done
command -v mosquitto >/dev/null || { echo "mosquitto is not installed (scripts/setup.sh)" >&2; exit 2; }
ulimit -n $((N * 2 + 1000)) 2>/dev/null || ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d /tmp/ocpp-storm.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [[ -n ${KEEP:-} ]] || rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 150); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

mqtt_port=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nmax_queued_messages 100000\n' \
  "$mqtt_port" >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
mqtt_pid=$!
pids+=($mqtt_pid)
backend_port=$(free_port)
"$backend" "$backend_port" "$DELAY" >"$work/backend.json" 2>"$work/backend.log" &
backend_pid=$!
pids+=($backend_pid)
wait_port "$mqtt_port"
wait_port "$backend_port"

ws_port=$(free_port)
http_port=$(free_port)
OCPP_CS_LOCAL_INSTALLATION=false OCPP_CS_WEBSOCKETS_PORT=$ws_port OCPP_CS_HTTP_PORT=$http_port \
  OCPP_CS_OCPP2HTTP_HOST=127.0.0.1 OCPP_CS_OCPP2HTTP_PORT=$backend_port \
  OCPP_CS_OCPP2HTTP_MAX_CONCURRENT_REQUESTS=$BOUND \
  OCPP_CS_TDB_ENGINE=sqlite OCPP_CS_TDB_PATH="///$work/transactions.db" \
  MQTT_HOST=127.0.0.1 MQTT_PORT=$mqtt_port MQTT_TOPICS="[]" \
  "$cs" --no-startup-profile >"$work/cs.log" 2>&1 &
cs_pid=$!
pids+=($cs_pid)
wait_port "$ws_port"
wait_port "$http_port"
sleep 1  # start-up allocations settle before the baseline

# The service's loop lag, sampled from its metrics while the storm runs; the largest is kept.
lag_file=$work/lag
(
  max=0
  while kill -0 "$cs_pid" 2>/dev/null && [[ ! -f $work/done ]]; do
    v=$(curl -s --max-time 2 "http://127.0.0.1:$http_port/metrics" |
      awk '/^ocpp_cs_event_loop_lag_seconds / { print $2 }')
    [[ -n $v ]] && max=$(awk -v a="$max" -v b="$v" 'BEGIN { print (b > a ? b : a) }')
    echo "$max" >"$lag_file"
    sleep 0.5
  done
) &
sampler=$!

# CPU seconds a process has used so far (user + system), to show which one the storm waits on.
cpu_of() { awk -v t="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / t }' "/proc/$1/stat" 2>/dev/null || echo 0; }
cpu_since() { awk -v a="$(cpu_of "$1")" -v b="$2" 'BEGIN { printf "%.2f", a - b }'; }  # pid, earlier cpu_of
cs_cpu0=$(cpu_of "$cs_pid") backend_cpu0=$(cpu_of "$backend_pid") mqtt_cpu0=$(cpu_of "$mqtt_pid")

echo "storm: $N charge points, backend delay ${DELAY} ms, statuses for connectors 0..$CONNECTORS" >&2
TIMEFORMAT=%U+%S
loadgen_cpu=$( { time timeout 600 "$loadgen" --url "ws://127.0.0.1:$ws_port/ocpp/" --pid "$cs_pid" --json --quiet \
  --scenario arrival --connectors "$CONNECTORS" -n "$N" --ramp 1000000 --duration 1 \
  --connect-timeout 60 --prefix STORM >"$work/loadgen.json" 2>"$work/loadgen.log" || true; } 2>&1)
loadgen_cpu=$(awk -F+ '{ printf "%.2f", $1 + $2 }' <<<"$loadgen_cpu")
out=$(cat "$work/loadgen.json")
cs_cpu=$(cpu_since "$cs_pid" "$cs_cpu0")
backend_cpu=$(cpu_since "$backend_pid" "$backend_cpu0")
mqtt_cpu=$(cpu_since "$mqtt_pid" "$mqtt_cpu0")
touch "$work/done"
wait "$sampler" 2>/dev/null || true
peak_kib=$(awk '/^VmHWM:/ { print $2 }' "/proc/$cs_pid/status")
stats=$(curl -s --max-time 5 "http://127.0.0.1:$backend_port/__stats")
errors=$(grep -c '"error"\|ERROR' "$work/cs.log" || true)
# Where the time went, as the service measured it: mean backend request and store operation.
metrics=$(curl -s --max-time 5 "http://127.0.0.1:$http_port/metrics")
mean_of() {  # metric name prefix -> mean in ms of its histogram (all label sets)
  awk -v m="$1" '$1 ~ "^"m"_sum" { s += $2 } $1 ~ "^"m"_count" { c += $2 } END { if (c) printf "%.2f", s / c * 1000 }' <<<"$metrics"
}
backend_ms=$(mean_of ocpp_cs_backend_request_duration_seconds)
store_ms=$(mean_of ocpp_cs_store_operation_duration_seconds)
store_wait_ms=$(mean_of ocpp_cs_store_pool_wait_seconds)
store_ops=$(awk '$1 ~ /^ocpp_cs_store_operations_total/ { c += $2 } END { printf "%d", c }' <<<"$metrics")

jq -n --argjson lg "${out:-null}" --argjson be "${stats:-null}" --arg peak "$peak_kib" \
  --arg lag "$(cat "$lag_file" 2>/dev/null || echo)" --arg bound "$BOUND" --arg errors "$errors" \
  --arg backend_ms "$backend_ms" --arg store_ms "$store_ms" --arg store_wait_ms "$store_wait_ms" --arg store_ops "$store_ops" \
  --arg cs_cpu "$cs_cpu" --arg backend_cpu "$backend_cpu" --arg mqtt_cpu "$mqtt_cpu" --arg loadgen_cpu "$loadgen_cpu" '
  {
    charge_points: $lg.charge_points,
    settled_s: $lg.settled_s,
    booted: $lg.booted,
    connections_failed: $lg.connections_failed,
    dropped: $lg.dropped,
    callerrors: $lg.callerrors,
    service_requests_answered: $lg.server_calls,
    peak_rss_mib: (($peak | tonumber) / 1024),
    backend_max_connections: $be.max_connections,
    backend_connections_opened: $be.total_connections,
    backend_max_in_flight: $be.max_in_flight,
    backend_in_flight_bound: ($bound | tonumber),
    backend_requests: $be.requests,
    max_event_loop_lag_ms: (if $lag == "" then null else (($lag | tonumber) * 1000) end),
    mean_backend_request_ms: (if $backend_ms == "" then null else ($backend_ms | tonumber) end),
    store_operations: ($store_ops | tonumber),
    mean_store_operation_ms: (if $store_ms == "" then null else ($store_ms | tonumber) end),
    mean_store_pool_wait_ms: (if $store_wait_ms == "" then null else ($store_wait_ms | tonumber) end),
    service_error_lines: ($errors | tonumber),
    cpu_seconds: { service: ($cs_cpu | tonumber), backend: ($backend_cpu | tonumber),
                   mosquitto: ($mqtt_cpu | tonumber), loadgen: ($loadgen_cpu | tonumber) }
  }'
