#!/usr/bin/env bash
# A genuine charge point's login latency alone and under a flood of wrong passwords from another
# address (FLOOD parallel attempts, 2000), over loopback: the optimised service with security
# profile 1 and a local installation, bench/login_flood.js as both clients.
#
#   bench/login_flood.sh        (BUILD=build FLOOD=2000 ROUNDS=20)
#
# Prints one JSON object (see login_flood.js) with the service's CPU seconds added.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
BUILD=${BUILD:-build}
FLOOD=${FLOOD:-2000}
ROUNDS=${ROUNDS:-20}
cs=$root/$BUILD/ocpp-cs
[[ -x $cs ]] || { echo "missing $cs (cmake --build $BUILD --target ocpp-cs)" >&2; exit 2; }
command -v node >/dev/null || { echo "node is not installed (scripts/setup.sh)" >&2; exit 2; }
[[ -d $root/node_modules/ws ]] || { echo "node_modules/ws missing (scripts/setup.sh)" >&2; exit 2; }

work=$(mktemp -d /tmp/ocpp-login-flood.XXXXXX)
pid=
cleanup() {
  [[ -n $pid ]] && kill "$pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
ws_port=$(free_port)
http_port=$(free_port)
# The flood keeps this many descriptors open at once.
ulimit -n 20000 2>/dev/null || true

OCPP_CS_LOCAL_INSTALLATION=true OCPP_CS_SECURITY_PROFILE=1 OCPP_CS_PASSWORDS_PATH="///$work/passwords.db" \
  OCPP_CS_WEBSOCKETS_HOST=127.0.0.1 OCPP_CS_WEBSOCKETS_PORT=$ws_port OCPP_CS_HTTP_HOST=127.0.0.1 \
  OCPP_CS_HTTP_PORT=$http_port OCPP_CS_RESOURCE_DIR="$root/resources" \
  "$cs" --no-startup-profile >"$work/cs.log" 2>&1 &
pid=$!
for _ in $(seq 300); do
  curl -fs "http://127.0.0.1:$http_port/ready" >/dev/null 2>&1 && break
  sleep 0.1
done
password=genuine-password-01
for i in $(seq 0 $((2 * ROUNDS - 1))) flooded; do
  curl -fs -X POST -H 'Content-Type: application/json' -d "{\"password\": \"$password\"}" \
    "http://127.0.0.1:$http_port/set_charge_point_password/CP-FLOOD-$i" >/dev/null
done

out=$(node bench/login_flood.js "$root/node_modules" "$ws_port" CP-FLOOD "$password" "$FLOOD" "$ROUNDS")
ticks=$(getconf CLK_TCK)
cpu=$(awk -v t="$ticks" '{printf "%.1f", ($14 + $15) / t}' "/proc/$pid/stat")
echo "$out" | python3 -c "import json,sys; d=json.load(sys.stdin); d['service_cpu_s']=float(sys.argv[1]); print(json.dumps(d))" "$cpu"
