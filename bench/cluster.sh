#!/usr/bin/env bash
# Commands through two cluster nodes behind HAProxy, over loopback only: N charge points (200) of
# the load generator connect through HAProxy (round robin, so about half on each node) and stay
# connected, answering what they are sent. Then, for DURATION seconds each with CONCURRENCY clients,
# POST /get_configuration/<id> is sent
#   local:     to node A for the charge points node A holds,
#   forwarded: to node A for the charge points node B holds (passed on over the broker),
#   haproxy:   through HAProxy for all of them (half local, half forwarded).
# Then forwarded commands again for SUSTAIN seconds (75: over twice the ~35 s a forwarded request
# is remembered against duplicates), which shows whether node B keeps answering under sustained
# forwarded load: every failure, and node B's refusals and late requests, are counted as drops.
# Around it: mosquitto, a MariaDB server on a throwaway folder, build/ocpp-fake-backend.
#
#   bench/cluster.sh            (BUILD=build N=200 CONCURRENCY=16 DURATION=10 SUSTAIN=75)
#
# Prints one JSON object: commands per second and latency percentiles of each run, the latency
# forwarding adds (forwarded minus local, at the median) and the drops of the sustained run. Every wait is bounded; the
# servers are stopped on exit.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
BUILD=${BUILD:-build}
N=${N:-200}
CONCURRENCY=${CONCURRENCY:-16}
DURATION=${DURATION:-10}
SUSTAIN=${SUSTAIN:-75}
loadgen=$root/$BUILD/ocpp-loadgen
cs=$root/$BUILD/ocpp-cs
backend=$root/$BUILD/ocpp-fake-backend
for b in "$loadgen" "$cs" "$backend"; do
  [[ -x $b ]] || { echo "missing $b (cmake --build $BUILD --target ocpp-cs ocpp-loadgen ocpp-fake-backend)" >&2; exit 2; }
done
for t in mosquitto mariadbd haproxy node jq; do
  command -v "$t" >/dev/null || [[ -x /usr/sbin/$t ]] || { echo "$t is not installed (scripts/setup.sh)" >&2; exit 2; }
done
PATH=$PATH:/usr/sbin

work=$(mktemp -d /tmp/ocpp-cluster.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  [[ -n ${KEEP:-} ]] || rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

mqtt_port=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nset_tcp_nodelay true\n' "$mqtt_port" >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
pids+=($!)

db_port=$(free_port)
mkdir -p "$work/mariadb"
mariadb-install-db --no-defaults --datadir="$work/mariadb" --auth-root-authentication-method=normal --user="$(id -un)" \
  >"$work/mariadb-install.log" 2>&1
mariadbd --no-defaults --datadir="$work/mariadb" --user="$(id -un)" --bind-address=127.0.0.1 --port="$db_port" \
  --socket="$work/mariadb.sock" --innodb-buffer-pool-size=64M >"$work/mariadb.log" 2>&1 &
pids+=($!)
sql() { mariadb --no-defaults -uroot --socket="$work/mariadb.sock" -N -e "$1"; }
for _ in $(seq 100); do sql 'select 1' >/dev/null 2>&1 && break; sleep 0.2; done
sql "CREATE DATABASE ocpp; CREATE USER 'ocpp'@'127.0.0.1' IDENTIFIED BY 'bench'; GRANT ALL ON ocpp.* TO 'ocpp'@'127.0.0.1';"

backend_port=$(free_port)
"$backend" "$backend_port" 1 >"$work/backend.json" 2>"$work/backend.log" &
pids+=($!)
wait_port "$mqtt_port"
wait_port "$backend_port"

# The nodes' shared secret, fresh for each run, as README says to make one.
secret=$(openssl rand -hex 32)
declare -A ws http
for node in a b; do
  ws[$node]=$(free_port)
  http[$node]=$(free_port)
  OCPP_CS_LOCAL_INSTALLATION=false OCPP_CS_WEBSOCKETS_HOST=127.0.0.1 OCPP_CS_WEBSOCKETS_PORT=${ws[$node]} \
    OCPP_CS_HTTP_HOST=127.0.0.1 OCPP_CS_HTTP_PORT=${http[$node]} \
    OCPP_CS_OCPP2HTTP_HOST=127.0.0.1 OCPP_CS_OCPP2HTTP_PORT=$backend_port \
    OCPP_CS_TDB_ENGINE=mysql OCPP_CS_TDB_PATH="//ocpp:bench@127.0.0.1:$db_port/ocpp" \
    MQTT_HOST=127.0.0.1 MQTT_PORT=$mqtt_port MQTT_TOPICS="[]" \
    OCPP_CS_CLUSTER=true OCPP_CS_NODE_ID=node-$node OCPP_CS_CLUSTER_SECRET=$secret \
    "$cs" --no-startup-profile >"$work/cs-$node.log" 2>&1 &
  pids+=($!)
done
for node in a b; do wait_port "${ws[$node]}"; wait_port "${http[$node]}"; done

hp_ws=$(free_port)
hp_http=$(free_port)
cat >"$work/haproxy.cfg" <<CFG
defaults
    timeout connect 1s
    timeout client 1h
    timeout server 1h
    retries 3
    option redispatch
frontend charge_points
    mode tcp
    bind 127.0.0.1:$hp_ws
    default_backend nodes_ws
backend nodes_ws
    mode tcp
    balance roundrobin
    server a 127.0.0.1:${ws[a]}
    server b 127.0.0.1:${ws[b]}
frontend api
    mode http
    bind 127.0.0.1:$hp_http
    default_backend nodes_api
backend nodes_api
    mode http
    balance roundrobin
    server a 127.0.0.1:${http[a]}
    server b 127.0.0.1:${http[b]}
CFG
haproxy -db -f "$work/haproxy.cfg" >"$work/haproxy.log" 2>&1 &
pids+=($!)
wait_port "$hp_ws"
wait_port "$hp_http"

run_for=$((3 * DURATION + SUSTAIN + 60))
"$loadgen" --url "ws://127.0.0.1:$hp_ws/ocpp/" --scenario idle -n "$N" --ramp 200 --duration "$run_for" \
  --prefix CLU --quiet >"$work/loadgen.json" 2>"$work/loadgen.log" &
pids+=($!)
for _ in $(seq 300); do
  [[ $(sql "SELECT COUNT(*) FROM ocpp.cluster_presence" 2>/dev/null || echo 0) -ge $N ]] && break
  sleep 0.2
done
sql "SELECT infra_id FROM ocpp.cluster_presence WHERE node_id = 'node-a'" >"$work/ids-a"
sql "SELECT infra_id FROM ocpp.cluster_presence WHERE node_id = 'node-b'" >"$work/ids-b"
cat "$work/ids-a" "$work/ids-b" >"$work/ids-all"
echo "cluster: $(wc -l <"$work/ids-a") charge points on node A, $(wc -l <"$work/ids-b") on node B" >&2

commands() { node "$root/bench/cluster_commands.js" "$1" "$2" "$CONCURRENCY" "$DURATION"; }
local_run=$(commands "${http[a]}" "$work/ids-a")
forwarded_run=$(commands "${http[a]}" "$work/ids-b")
haproxy_run=$(commands "$hp_http" "$work/ids-all")
sustained_run='null'
if ((SUSTAIN > 0)); then
  sustained_run=$(node "$root/bench/cluster_commands.js" "${http[a]}" "$work/ids-b" "$CONCURRENCY" "$SUSTAIN")
fi
# Node B's own count of requests it refused as busy or received past their deadline.
received_b() {
  curl -s --max-time 5 "http://127.0.0.1:${http[b]}/metrics" |
    awk -v o="$1" '$1 ~ /^ocpp_cs_cluster_requests_total\{direction="received"/ && $1 ~ "outcome=\"" o "\"" { s += $2 } END { printf "%d", s }'
}
busy_b=$(received_b busy)
late_b=$(received_b late)

jq -n --argjson l "$local_run" --argjson f "$forwarded_run" --argjson h "$haproxy_run" --argjson s "$sustained_run" \
  --arg n "$N" --arg c "$CONCURRENCY" --arg busy "$busy_b" --arg late "$late_b" --arg sustain "$SUSTAIN" '{
    charge_points: ($n | tonumber), concurrency: ($c | tonumber),
    local: $l, forwarded: $f, haproxy: $h,
    added_latency_p50_ms: (if $l.p50_ms and $f.p50_ms then $f.p50_ms - $l.p50_ms else null end),
    sustained_forwarded: (if $s then $s + {seconds: ($sustain | tonumber)} else null end),
    drops: { failed_commands: ((if $s then $s.failures else 0 end) + $f.failures + $l.failures + $h.failures),
             refused_busy_by_b: ($busy | tonumber), late_at_b: ($late | tonumber) }
  }'
