#!/usr/bin/env bash
# Builds the Debian package from the optimised build, installs it, runs the installed service on
# free loopback ports with its state in a temporary folder, checks that it answers, and removes
# the package again. Needs root (dpkg) on Debian 12; scripts/test.sh runs it after its tests.
# Usage: tests/package/package_test.sh [build dir]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."
build="${1:-build}"
started=$SECONDS

fail() { echo "package test: FAILED: $*" >&2; exit 1; }
[[ $(id -u) == 0 ]] || fail "needs root to install the package"
[[ -x "$build/ocpp-cs" ]] || fail "$build/ocpp-cs not built (scripts/setup.sh release ocpp-cs)"
if dpkg-query -W -f='${Status}' ocpp-cs 2>/dev/null | grep -q "install ok installed"; then
  fail "ocpp-cs is installed on this machine already; not touching it"
fi

work=$(mktemp -d /tmp/ocpp-cs-package.XXXXXX)
service_pid=""
broker_pid=""
installed=""
cleanup() {
  local status=$?
  if [[ -n "$broker_pid" ]]; then kill "$broker_pid" 2>/dev/null || true; wait "$broker_pid" 2>/dev/null || true; fi
  if [[ -n "$service_pid" ]] && kill -0 "$service_pid" 2>/dev/null; then
    kill -KILL "$service_pid" 2>/dev/null || true
    wait "$service_pid" 2>/dev/null || true
  fi
  if [[ -n "$installed" ]]; then dpkg -P ocpp-cs >/dev/null 2>&1 || echo "package test: could not remove ocpp-cs" >&2; fi
  if ((status != 0)) && [[ -f "$work/service.log" ]]; then
    echo "--- service log" >&2; tail -n 30 "$work/service.log" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM  # an interrupted run cleans up too

# Running, not a zombie waiting to be reaped (kill -0 succeeds on those).
alive() { [[ -r /proc/$1/stat && "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" != Z ]]; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# --- the package and its contents
(cd "$build" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack"; }
deb=$(ls "$work"/pkg/ocpp-cs_*.deb 2>/dev/null | head -n 1)
[[ -n "$deb" ]] || fail "cpack made no ocpp-cs_*.deb"
dpkg-deb -c "$deb" | awk '{print $NF}' | sed 's|^\./|/|' >"$work/contents"
for f in /usr/bin/ocpp-cs /usr/share/ocpp-cs/logging.conf /usr/share/ocpp-cs/VERSION \
         /usr/share/ocpp-cs/swagger-ui/swagger-ui-bundle.js /usr/lib/systemd/system/ocpp-cs.service \
         /etc/default/ocpp-cs; do
  grep -qx "$f" "$work/contents" || fail "package lacks $f"
done
# The service alone: no test programs, benchmarks or other executables.
bins=$(grep -c '^/usr/bin/.' "$work/contents" || true)
[[ "$bins" == 1 ]] || fail "package holds $bins programs in /usr/bin, expected only ocpp-cs"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libspdlog libfmt libsqlite3 libmariadb libmosquitto libssl; do
  [[ "$depends" == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done
[[ "$(dpkg-deb -I "$deb" conffiles)" == "/etc/default/ocpp-cs" ]] || fail "/etc/default/ocpp-cs is no conffile"

# --- installed
dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i"; }
installed=1
grep -q '^OCPP_CS_TDB_PATH=////var/lib/ocpp-cs/' /etc/default/ocpp-cs ||
  fail "/etc/default/ocpp-cs does not put the database into the state directory"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify /usr/lib/systemd/system/ocpp-cs.service >"$work/verify.log" 2>&1 ||
    { cat "$work/verify.log" >&2; fail "systemd-analyze verify"; }
  echo "package test: unit verified"
else
  echo "package test: systemd-analyze not found; the unit is not verified"
fi

# The installed program finds the installed resources by itself.
echo "0.0.0-package-test" >/usr/share/ocpp-cs/VERSION
version=$(env -i /usr/bin/ocpp-cs --version)
[[ "$version" == "0.0.0-package-test" ]] || fail "installed ocpp-cs reads its resources elsewhere (version $version)"

# Starts the installed service in a clean environment with its state in $work/state, waits until
# /health answers, checks the documentation files, and stops it with SIGTERM as systemd does.
run_service() {
  local ws_port http_port
  ws_port=$(free_port) http_port=$(free_port)
  mkdir -p "$work/state"
  (cd "$work/state" && exec env -i PATH=/usr/bin:/bin \
     OCPP_CS_WEBSOCKETS_HOST=127.0.0.1 OCPP_CS_WEBSOCKETS_PORT="$ws_port" \
     OCPP_CS_HTTP_HOST=127.0.0.1 OCPP_CS_HTTP_PORT="$http_port" \
     OCPP_CS_TDB_PATH="///$work/state/transactions.db" "$@" /usr/bin/ocpp-cs $OCPP_CS_ARGS) \
    >"$work/service.log" 2>&1 &
  service_pid=$!
  local ok=""
  for _ in $(seq 1 150); do
    alive "$service_pid" || fail "the service ended at start"
    if curl -fsS --max-time 2 "http://127.0.0.1:$http_port/health" >"$work/health" 2>/dev/null; then ok=1; break; fi
    sleep 0.1
  done
  [[ -n "$ok" ]] || fail "/health did not answer within 15 s"
  curl -fsS --max-time 5 -o /dev/null "http://127.0.0.1:$http_port/docs/static/swagger-ui.css" ||
    fail "the documentation files are not served"
  kill -TERM "$service_pid"
  for _ in $(seq 1 100); do alive "$service_pid" || break; sleep 0.1; done
  alive "$service_pid" && fail "the service did not stop within 10 s of SIGTERM"
  wait "$service_pid" 2>/dev/null || true
  service_pid=""
}

# As the unit starts it by default: a local installation.
OCPP_CS_ARGS="" run_service
echo "package test: local installation answered: $(cat "$work/health")"
# Cloud mode keeps its transactions in the database given by the state path. Its HTTP API starts
# once the broker is connected; the backend may be away (a free port).
if command -v mosquitto >/dev/null; then
  mqtt_port=$(free_port)
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' "$mqtt_port" >"$work/mosquitto.conf"
  mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
  broker_pid=$!
  for _ in $(seq 1 50); do (exec 3<>"/dev/tcp/127.0.0.1/$mqtt_port") 2>/dev/null && break; sleep 0.1; done
  OCPP_CS_ARGS="--no-startup-profile" run_service \
    OCPP_CS_OCPP2HTTP_HOST=127.0.0.1 OCPP_CS_OCPP2HTTP_PORT="$(free_port)" MQTT_HOST=127.0.0.1 MQTT_PORT="$mqtt_port"
  [[ -f "$work/state/transactions.db" ]] || fail "cloud mode made no database at the state path"
  echo "package test: cloud mode answered: $(cat "$work/health")"
else
  echo "package test: mosquitto not found; cloud mode is not run"
fi

dpkg -r ocpp-cs >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -r"; }
installed=""
[[ ! -e /usr/bin/ocpp-cs && ! -e /usr/share/ocpp-cs/VERSION ]] || fail "dpkg -r left the program or its resources"
[[ -e /etc/default/ocpp-cs ]] || fail "dpkg -r removed the environment file (a conffile stays until purged)"
dpkg -P ocpp-cs >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -P"; }
[[ ! -e /etc/default/ocpp-cs ]] || fail "dpkg -P left /etc/default/ocpp-cs"
echo "package test: passed in $((SECONDS - started)) s"
