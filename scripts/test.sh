#!/usr/bin/env bash
# Sets up, builds the sanitizer build (and the optimised one) and runs every test. Starts its own
# mosquitto broker and MariaDB server on loopback ports with throwaway data, and stops them at the
# end. Arguments go to ctest (scripts/test.sh -R Billing runs those tests only).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

scripts/setup.sh asan
# The optimised service (what the run command builds) warns differently at -O3: it must build too.
# Its tests are the sanitizer build's; they are not compiled twice.
scripts/setup.sh release ocpp-cs

work=$(mktemp -d /tmp/ocpp-cs-test.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 - <<'PY' 2>/dev/null || echo $((20000 + RANDOM % 20000))
import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])
PY
}

# mosquitto on loopback
mqtt_port=$(free_port)
cat > "$work/mosquitto.conf" <<CONF
listener $mqtt_port 127.0.0.1
allow_anonymous true
persistence false
CONF
mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
pids+=($!)

# MariaDB on a throwaway data directory
db_port=$(free_port)
mkdir -p "$work/mariadb"
mariadb-install-db --no-defaults --datadir="$work/mariadb" --auth-root-authentication-method=normal \
  --user=root >"$work/mariadb-install.log" 2>&1
mariadbd --no-defaults --datadir="$work/mariadb" --user=root --bind-address=127.0.0.1 --port="$db_port" \
  --socket="$work/mariadb.sock" --skip-grant-tables=0 --innodb-buffer-pool-size=64M \
  >"$work/mariadb.log" 2>&1 &
pids+=($!)
for _ in $(seq 1 100); do
  mariadb --no-defaults -uroot --socket="$work/mariadb.sock" -e 'select 1' >/dev/null 2>&1 && break
  sleep 0.2
done
mariadb --no-defaults -uroot --socket="$work/mariadb.sock" -e "
  CREATE USER IF NOT EXISTS 'ocpp'@'127.0.0.1' IDENTIFIED BY 'ocpp p@ss';
  GRANT ALL PRIVILEGES ON *.* TO 'ocpp'@'127.0.0.1';
  FLUSH PRIVILEGES;"

export OCPP_TEST_MQTT_HOST=127.0.0.1 OCPP_TEST_MQTT_PORT=$mqtt_port
export OCPP_TEST_MARIADB_HOST=127.0.0.1 OCPP_TEST_MARIADB_PORT=$db_port
export OCPP_TEST_MARIADB_USER=ocpp OCPP_TEST_MARIADB_PASSWORD='ocpp p@ss'
export OCPP_TEST_NODE_MODULES="$root/node_modules"
export OCPP_CS_RESOURCE_DIR="$root/resources"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# A test that hangs is ended by ctest's time limit with nothing to show where it waited: the stacks
# of every thread of a test program running for longer than any test needs are kept and printed.
hang_seconds=${OCPP_TEST_HANG_SECONDS:-150}
keep_stacks_of_hung_tests() {
  while sleep 10; do
    for pid in $(pgrep -f "$root/build-asan/tests/test_" 2>/dev/null || true); do
      [[ -e "$work/stacks-$pid" ]] && continue
      age=$(ps -o etimes= -p "$pid" 2>/dev/null | tr -d ' ' || true)
      [[ -n "$age" && "$age" -gt "$hang_seconds" ]] || continue
      { ps -o args= -p "$pid"; gdb -p "$pid" -batch -ex 'thread apply all bt 40'; } >"$work/stacks-$pid" 2>&1 || true
    done
  done
}
keep_stacks_of_hung_tests &
pids+=($!)
print_stacks() {
  for f in "$work"/stacks-*; do
    [[ -e "$f" ]] || continue
    echo "== threads of a test program still running after ${hang_seconds} s:"
    cat "$f"
  done
}

cd build-asan
status=0
ctest --output-on-failure -j2 --timeout 300 "$@" || status=$?
print_stacks
((status == 0)) || exit "$status"

# The Debian package of the optimised build: made, installed, run once and removed.
cd "$root"
tests/package/package_test.sh build
