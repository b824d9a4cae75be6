#!/usr/bin/env bash
# The charging-session mix against ocpp-cs in cloud mode on this machine, over loopback only: on
# SQLite and on MariaDB, each with an empty transaction store and with ROWS (1,000,000) ended
# transactions already stored, beside the local installation. N charge points (100) each run
# Authorize, StartTransaction, 10 MeterValues and StopTransaction over and over, flat out with one
# request in flight. Around the cloud-mode services: mosquitto for the history records,
# build/ocpp-fake-backend answering every backend request after DELAY ms (1), and a throwaway
# MariaDB server of this script's own (MARIADB=0 leaves it and the MariaDB rows out). The stored
# transactions are written by one INSERT ... SELECT over a recursive row generator per engine,
# before the service that measures them starts; the time it took is printed.
#
#   bench/cloud.sh     (BUILD=build N=100 DURATION=10 REPEAT=3 DELAY=1 ROWS=1000000 MARIADB=1 JSON=0)
#
# Prints, per configuration and as the median of REPEAT runs: answers per second, the service's
# CPU time per answer, p50 and p99 latency in ms, and the CPU seconds that the service, mosquitto,
# the backend, MariaDB and the load generator spent during a run; then the ratios against their
# goals (stored transactions cost at most 1.2x the empty store: CPU per answer on SQLite,
# throughput and p99 on MariaDB; cloud mode on SQLite at most 4x the local installation's CPU per
# answer) and the p99 of cloud mode on SQLite (empty store) at half its peak rate (goal 20 ms).
# JSON=1 prints one JSON object instead of the table. The five services run side by side and are
# measured in turn, round by round, so that the machine's drift falls on all of them alike. Every
# wait is bounded; the servers it starts are stopped on exit (KEEP=1 keeps their files and logs).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
BUILD=${BUILD:-build}
N=${N:-100}
DURATION=${DURATION:-10}
REPEAT=${REPEAT:-3}
DELAY=${DELAY:-1}
ROWS=${ROWS:-1000000}
MARIADB=${MARIADB:-1}
JSON=${JSON:-0}
loadgen=$root/$BUILD/ocpp-loadgen
cs=$root/$BUILD/ocpp-cs
backend=$root/$BUILD/ocpp-fake-backend
for b in "$loadgen" "$cs" "$backend"; do
  [[ -x $b ]] || { echo "missing $b (cmake --build $BUILD --target ocpp-cs ocpp-loadgen ocpp-fake-backend)" >&2; exit 2; }
done
need=(mosquitto sqlite3 jq curl python3)
[[ $MARIADB == 0 ]] || need+=(mariadbd mariadb mariadb-install-db)
for c in "${need[@]}"; do
  command -v "$c" >/dev/null || { echo "$c is not installed (scripts/setup.sh)" >&2; exit 2; }
done
[[ $ROWS =~ ^[1-9][0-9]*$ ]] || { echo "ROWS must be a whole number above 0" >&2; exit 2; }
fds=$((N * 4 + 1000))
(($(ulimit -n) >= fds)) || ulimit -n "$fds" 2>/dev/null || ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d /tmp/ocpp-cloud.XXXXXX)
pids=()
# stop_pid pid: TERM, up to 15 s to end, then KILL.
stop_pid() {
  kill "$1" 2>/dev/null || return 0
  for _ in $(seq 150); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  for p in "${pids[@]}"; do stop_pid "$p"; done
  [[ -n ${KEEP:-} ]] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { echo "$@" >&2; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {  # port: up to 15 s for something to listen
  for _ in $(seq 150); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  say "nothing listens on port $1"
  return 1
}
# CPU seconds a process has used so far (user + system).
cpu_of() { awk -v t="$(getconf CLK_TCK)" '{ printf "%.2f", ($14 + $15) / t }' "/proc/$1/stat" 2>/dev/null || echo 0; }
since() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a - b }'; }
now() { date +%s.%N; }
with_commas() { sed ':a;s/\B[0-9]\{3\}\>/,&/;ta' <<<"$1"; }
rows_text=$(with_commas "$ROWS")

# ---- the servers around the service ------------------------------------------------------------

mqtt_port=$(free_port)
printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\nmax_queued_messages 100000\n' \
  "$mqtt_port" >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
mqtt_pid=$!
pids+=("$mqtt_pid")
backend_port=$(free_port)
"$backend" "$backend_port" "$DELAY" >"$work/backend.json" 2>"$work/backend.log" &
backend_pid=$!
pids+=("$backend_pid")
wait_port "$mqtt_port"
wait_port "$backend_port"

db_pid=
db_port=
db_pass=bench
maria() { mariadb --no-defaults -uroot --socket="$work/mariadb.sock" "$@"; }
if [[ $MARIADB != 0 ]]; then
  say "starting MariaDB on a throwaway data directory"
  db_port=$(free_port)
  mkdir -p "$work/mariadb"
  mariadb-install-db --no-defaults --datadir="$work/mariadb" --auth-root-authentication-method=normal \
    --user=root >"$work/mariadb-install.log" 2>&1 ||
    { say "mariadb-install-db failed (see $work/mariadb-install.log)"; KEEP=1; exit 1; }
  # The buffer pool holds the seeded table and its indexes whole, as a production server sized
  # for its store would; durability stays at its default (a log flush per commit).
  mariadbd --no-defaults --datadir="$work/mariadb" --user=root --bind-address=127.0.0.1 --port="$db_port" \
    --socket="$work/mariadb.sock" --skip-name-resolve --innodb-buffer-pool-size=1G \
    --innodb-log-file-size=512M >"$work/mariadb.log" 2>&1 &
  db_pid=$!
  pids+=("$db_pid")
  for _ in $(seq 150); do
    maria -e 'SELECT 1' >/dev/null 2>&1 && break
    kill -0 "$db_pid" 2>/dev/null || break
    sleep 0.2
  done
  maria -e 'SELECT 1' >/dev/null 2>&1 || { say "MariaDB did not start (see $work/mariadb.log)"; KEEP=1; exit 1; }
  maria -e "
    CREATE DATABASE cs_empty; CREATE DATABASE cs_seeded;
    CREATE USER 'ocpp'@'127.0.0.1' IDENTIFIED BY '$db_pass';
    GRANT ALL PRIVILEGES ON cs_empty.* TO 'ocpp'@'127.0.0.1';
    GRANT ALL PRIVILEGES ON cs_seeded.* TO 'ocpp'@'127.0.0.1';"
fi

# ---- the services --------------------------------------------------------------------------------

configs=(local sqlite_empty sqlite_seeded)
[[ $MARIADB == 0 ]] || configs+=(mariadb_empty mariadb_seeded)
declare -A label=(
  [local]="local installation"
  [sqlite_empty]="cloud, SQLite, empty store"
  [sqlite_seeded]="cloud, SQLite, $rows_text stored"
  [mariadb_empty]="cloud, MariaDB, empty store"
  [mariadb_seeded]="cloud, MariaDB, $rows_text stored"
)
declare -A short=([local]=L [sqlite_empty]=SE [sqlite_seeded]=SS [mariadb_empty]=ME [mariadb_seeded]=MS)
store_path() {  # config -> OCPP_CS_TDB_ENGINE and OCPP_CS_TDB_PATH
  case $1 in
    sqlite_empty) echo "sqlite ///$work/empty.db" ;;
    sqlite_seeded) echo "sqlite ///$work/seeded.db" ;;
    mariadb_empty) echo "mariadb //ocpp:$db_pass@127.0.0.1:$db_port/cs_empty" ;;
    mariadb_seeded) echo "mariadb //ocpp:$db_pass@127.0.0.1:$db_port/cs_seeded" ;;
    *) echo "sqlite ///$work/local.db" ;;
  esac
}

declare -A CS_PID WS_URL
# start_cs config: starts its service and waits until it says it is ready (in cloud mode: the
# store's tables and indexes made, broker and store reachable), at most 300 s.
start_cs() {
  local cfg=$1 ws http engine path
  ws=$(free_port)
  http=$(free_port)
  read -r engine path < <(store_path "$cfg")
  local -a env=(OCPP_CS_WEBSOCKETS_HOST=127.0.0.1 OCPP_CS_WEBSOCKETS_PORT="$ws" OCPP_CS_HTTP_HOST=127.0.0.1
    OCPP_CS_HTTP_PORT="$http" OCPP_CS_SHUTDOWN_TIMEOUT=5 OCPP_CS_TDB_ENGINE="$engine" OCPP_CS_TDB_PATH="$path"
    OCPP_CS_PASSWORDS_PATH="///$work/passwords.db")
  local -a args=()
  if [[ $cfg != local ]]; then
    env+=(OCPP_CS_LOCAL_INSTALLATION=false OCPP_CS_OCPP2HTTP_HOST=127.0.0.1 OCPP_CS_OCPP2HTTP_PORT="$backend_port"
      MQTT_HOST=127.0.0.1 MQTT_PORT="$mqtt_port" MQTT_TOPICS="[]")
    args=(--no-startup-profile)
  fi
  # From the scratch folder: nothing the service writes lands in the repository.
  (cd "$work" && exec env "${env[@]}" "$cs" "${args[@]}") >>"$work/cs-$cfg.log" 2>&1 &
  CS_PID[$cfg]=$!
  pids+=("${CS_PID[$cfg]}")
  WS_URL[$cfg]="ws://127.0.0.1:$ws/ocpp/"
  local deadline=$((SECONDS + 300))
  for _ in $(seq 1500); do
    [[ $(curl -s -o /dev/null -w '%{http_code}' --max-time 3 "http://127.0.0.1:$http/ready" || true) == 200 ]] && return 0
    kill -0 "${CS_PID[$cfg]}" 2>/dev/null || break
    ((SECONDS < deadline)) || break
    sleep 0.2
  done
  say "the service for ${label[$cfg]} did not get ready; the end of its log:"
  tail -n 20 "$work/cs-$cfg.log" >&2
  KEEP=1
  exit 1
}

# ---- the stored transactions ---------------------------------------------------------------------
# Ended 1 to 30 days ago, in the order of their ids, at charge points the load generator never
# uses (SEED<n>*, 10,000 of them); one in 200 not yet accepted by the backend, none open.

seed_sqlite() {  # file
  local steps=$((ROWS / 10 + 100))
  sqlite3 "$1" <<SQL
PRAGMA cache_size = -1000000;
PRAGMA synchronous = OFF;
PRAGMA temp_store = MEMORY;
BEGIN;
-- Formatting a time is the dear part of a row here: ten rows share each of these.
CREATE TEMP TABLE seed_time (k INTEGER PRIMARY KEY, t TEXT NOT NULL);
WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k < $steps)
INSERT INTO seed_time
SELECT k, strftime('%Y-%m-%d %H:%M:%S', strftime('%s', 'now') - 86400 - ($steps - k) * 2505600 / $steps,
                   'unixepoch') || '.000000'
FROM n;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $ROWS)
INSERT INTO ocpp_transaction (id, infra_id, connector_id, start_time, end_time, charging_start_time,
  charging_end_time, meter_start, meter_stop, last_meter_update, rfid, service_provider, dispatched)
SELECT i, 'SEED' || (i % 10000) || '*', 1 + i % 2, s.t, e.t, c.t, u.t,
  i % 100000, i % 100000 + 5000 + i % 40000, u.t, 'SEEDTAG' || (i % 5000), 0, i % 200 <> 0
FROM n
JOIN seed_time s ON s.k = i / 10
JOIN seed_time c ON c.k = i / 10 + 2
JOIN seed_time u ON u.k = i / 10 + 78
JOIN seed_time e ON e.k = i / 10 + 80;
COMMIT;
SQL
}

seed_mariadb() {  # database
  # A cross join of a short recursive sequence with itself: the server's recursion limit (1000 by
  # default) stays untouched, and the ids come out in order, so the rows append to the table.
  local side
  side=$(awk -v n="$ROWS" 'BEGIN { s = int(sqrt(n)); while (s * s < n) s++; print s }')
  maria "$1" -e "
    SET SESSION max_recursive_iterations = GREATEST(@@max_recursive_iterations, $side + 1);
    INSERT INTO ocpp_transaction (id, infra_id, connector_id, start_time, end_time, charging_start_time,
      charging_end_time, meter_start, meter_stop, last_meter_update, rfid, service_provider, dispatched)
    WITH RECURSIVE d(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM d WHERE i < $side - 1),
    n(i) AS (SELECT b.i * $side + a.i + 1 FROM d a CROSS JOIN d b),
    r(i, e) AS (SELECT i, UTC_TIMESTAMP(6) - INTERVAL 1 DAY - INTERVAL (($ROWS - i) * 2505600 DIV $ROWS) SECOND
                FROM n WHERE i <= $ROWS)
    SELECT i, CONCAT('SEED', i % 10000, '*'), 1 + i % 2, e - INTERVAL 2000 SECOND, e, e - INTERVAL 1950 SECOND,
      e - INTERVAL 50 SECOND, i % 100000, i % 100000 + 5000 + i % 40000, e - INTERVAL 50 SECOND,
      CONCAT('SEEDTAG', i % 5000), 0, i % 200 <> 0
    FROM r;"
}

declare -A SEED_S RESTART_S
# prepare_seeded engine: the service makes the table and its indexes on a fresh store and is
# stopped, the rows go in, and the measured service starts on the full store.
prepare_seeded() {
  local engine=$1 cfg=${1}_seeded t0 n
  start_cs "$cfg"
  stop_pid "${CS_PID[$cfg]}"
  say "seeding $rows_text stored transactions into $engine"
  t0=$(now)
  if [[ $engine == sqlite ]]; then
    seed_sqlite "$work/seeded.db"
    n=$(sqlite3 "$work/seeded.db" 'SELECT COUNT(*) FROM ocpp_transaction')
  else
    seed_mariadb cs_seeded
    n=$(maria -N cs_seeded -e 'SELECT COUNT(*) FROM ocpp_transaction')
  fi
  SEED_S[$engine]=$(since "$(now)" "$t0")
  say "  $n rows in ${SEED_S[$engine]} s"
  [[ $n == "$ROWS" ]] || { say "expected $ROWS rows in the $engine store, found $n"; KEEP=1; exit 1; }
  t0=$(now)
  start_cs "$cfg"
  RESTART_S[$engine]=$(since "$(now)" "$t0")
}

for cfg in "${configs[@]}"; do
  case $cfg in
    sqlite_seeded) prepare_seeded sqlite ;;
    mariadb_seeded) prepare_seeded mariadb ;;
    *) start_cs "$cfg" ;;
  esac
done

# ---- the runs ------------------------------------------------------------------------------------

declare -A V  # V[config,key] = the figures of the runs, space-separated
lg_args=(--scenario session -n "$N" --ramp 2000 --duration "$DURATION" --json --quiet)
# run_lg key config prefix extra-loadgen-arguments...: one run against the config's service; its
# figures are added to V under the key.
run_lg() {
  local key=$1 cfg=$2 prefix=$3 out=$work/run.json
  local pid=${CS_PID[$cfg]}
  shift 3
  local cs0 mqtt0 be0 db0=0 lg
  cs0=$(cpu_of "$pid") mqtt0=$(cpu_of "$mqtt_pid") be0=$(cpu_of "$backend_pid")
  [[ -z $db_pid ]] || db0=$(cpu_of "$db_pid")
  rm -f "$out"
  local TIMEFORMAT=%U+%S
  lg=$( { time timeout $((DURATION + 120)) "$loadgen" --url "${WS_URL[$cfg]}" --pid "$pid" "${lg_args[@]}" \
    --prefix "$prefix" "$@" >"$out" 2>>"$work/loadgen.log" || true; } 2>&1)
  V[$key,cs_s]+=" $(since "$(cpu_of "$pid")" "$cs0")"
  V[$key,mqtt_s]+=" $(since "$(cpu_of "$mqtt_pid")" "$mqtt0")"
  V[$key,backend_s]+=" $(since "$(cpu_of "$backend_pid")" "$be0")"
  [[ -z $db_pid ]] || V[$key,db_s]+=" $(since "$(cpu_of "$db_pid")" "$db0")"
  V[$key,lg_s]+=" $(awk -F+ '{ printf "%.2f", $1 + $2 }' <<<"$lg")"
  local line thr cpu p50 p99 errors lost
  line=$(jq -r '[.throughput, .server_cpu_us_per_answer, .latency_ms.p50, .latency_ms.p99, .callerrors,
      (.connections_failed + .dropped)] | map(. // "-") | @tsv' "$out" 2>/dev/null || true)
  if [[ -z $line ]]; then
    say "  the load generator gave no result for ${label[$cfg]} (see $work/loadgen.log)"
    return 0
  fi
  read -r thr cpu p50 p99 errors lost <<<"$line"
  for k in thr cpu p50 p99 errors lost; do
    [[ ${!k} == - ]] || V[$key,$k]+=" ${!k}"
  done
}

median() { tr ' ' '\n' | awk 'NF' | sort -g | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)] }'; }
total() { tr ' ' '\n' | awk 'NF { s += $1; n++ } END { if (n) print s }'; }

say "session mix, $N charge points, ${DURATION} s per run, $REPEAT rounds over: ${configs[*]}"
for ((r = 1; r <= REPEAT; r++)); do
  for cfg in "${configs[@]}"; do
    say "  round $r: ${label[$cfg]}"
    run_lg "$cfg" "$cfg" "R${r}${short[$cfg]}x"
  done
done

declare -A M  # M[config,key] = median (a sum for errors and lost connections)
keys=(thr cpu p50 p99 cs_s mqtt_s backend_s db_s lg_s)
for cfg in "${configs[@]}"; do
  for k in "${keys[@]}"; do M[$cfg,$k]=$(median <<<"${V[$cfg,$k]:-}"); done
  M[$cfg,errors]=$(total <<<"${V[$cfg,errors]:-}")
  M[$cfg,lost]=$(total <<<"${V[$cfg,lost]:-}")
done

# At half the peak the answers should come as soon as the service and the backend allow: what
# remains in the p99 is queueing the service adds.
half=$(awk -v t="${M[sqlite_empty,thr]:-0}" 'BEGIN { printf "%d", t / 2 }')
if ((half > 0)); then
  for ((r = 1; r <= REPEAT; r++)); do
    say "  round $r: ${label[sqlite_empty]} at $half requests/s"
    run_lg half sqlite_empty "H${r}SEx" --rate "$half"
  done
fi
half_p99=$(median <<<"${V[half,p99]:-}")
half_thr=$(median <<<"${V[half,thr]:-}")
half_p50=$(median <<<"${V[half,p50]:-}")

# ---- the report ----------------------------------------------------------------------------------

ratio() {  # a b -> a/b
  awk -v a="${1:-}" -v b="${2:-}" 'BEGIN { if (a == "" || b == "" || b == 0) print ""; else printf "%.2f", a / b }'
}
verdict() {  # value goal -> met/missed
  awk -v v="${1:-}" -v g="$2" 'BEGIN { if (v == "") print "n/a"; else print (v <= g ? "met" : "missed") }'
}
r_sqlite_cpu=$(ratio "${M[sqlite_seeded,cpu]:-}" "${M[sqlite_empty,cpu]:-}")
r_maria_thr=$(ratio "${M[mariadb_empty,thr]:-}" "${M[mariadb_seeded,thr]:-}")
r_maria_p99=$(ratio "${M[mariadb_seeded,p99]:-}" "${M[mariadb_empty,p99]:-}")
r_cloud_local=$(ratio "${M[sqlite_empty,cpu]:-}" "${M[local,cpu]:-}")

if [[ $JSON == 1 ]]; then
  num() { [[ -n ${1:-} ]] && echo "$1" || echo null; }
  rows_json=()
  for cfg in "${configs[@]}"; do
    rows_json+=("$(jq -n --arg name "$cfg" --arg lbl "${label[$cfg]}" \
      --argjson thr "$(num "${M[$cfg,thr]}")" --argjson cpu "$(num "${M[$cfg,cpu]}")" \
      --argjson p50 "$(num "${M[$cfg,p50]}")" --argjson p99 "$(num "${M[$cfg,p99]}")" \
      --argjson cs "$(num "${M[$cfg,cs_s]}")" --argjson mqtt "$(num "${M[$cfg,mqtt_s]}")" \
      --argjson be "$(num "${M[$cfg,backend_s]}")" --argjson db "$(num "${M[$cfg,db_s]}")" \
      --argjson lg "$(num "${M[$cfg,lg_s]}")" --argjson errors "$(num "${M[$cfg,errors]}")" \
      --argjson lost "$(num "${M[$cfg,lost]}")" '
      { ($name): { "label": $lbl, answers_per_s: $thr, server_cpu_us_per_answer: $cpu, p50_ms: $p50, p99_ms: $p99,
          cpu_seconds: { service: $cs, mosquitto: $mqtt, backend: $be, mariadb: $db, loadgen: $lg },
          callerrors: $errors, connections_lost: $lost } }')")
  done
  goal() {  # name value limit
    jq -n --arg name "$1" --argjson v "$(num "$2")" --argjson g "$3" \
      '{ ($name): { value: $v, goal_at_most: $g, met: (if $v == null then null else $v <= $g end) } }'
  }
  jq -n --argjson n "$N" --argjson duration "$DURATION" --argjson repeat "$REPEAT" --argjson delay "$DELAY" \
    --argjson rows "$ROWS" \
    --argjson seed_sqlite "$(num "${SEED_S[sqlite]:-}")" --argjson seed_mariadb "$(num "${SEED_S[mariadb]:-}")" \
    --argjson restart_sqlite "$(num "${RESTART_S[sqlite]:-}")" \
    --argjson restart_mariadb "$(num "${RESTART_S[mariadb]:-}")" \
    --argjson half "$half" --argjson half_thr "$(num "$half_thr")" --argjson half_p50 "$(num "$half_p50")" \
    --argjson configs "$(printf '%s\n' "${rows_json[@]}" | jq -s 'add')" \
    --argjson goals "$( {
      goal sqlite_cpu_per_answer_stored_over_empty "$r_sqlite_cpu" 1.2
      [[ $MARIADB == 0 ]] || goal mariadb_throughput_empty_over_stored "$r_maria_thr" 1.2
      [[ $MARIADB == 0 ]] || goal mariadb_p99_stored_over_empty "$r_maria_p99" 1.2
      goal cloud_sqlite_cpu_per_answer_over_local "$r_cloud_local" 4
      goal p99_ms_at_half_peak "$half_p99" 20
    } | jq -s 'add')" '
    { charge_points: $n, duration_s: $duration, repeat: $repeat, backend_delay_ms: $delay,
      stored_transactions: $rows,
      seed_seconds: { sqlite: $seed_sqlite, mariadb: $seed_mariadb },
      restart_seconds_on_seeded_store: { sqlite: $restart_sqlite, mariadb: $restart_mariadb },
      configurations: $configs,
      half_peak: { rate: $half, answers_per_s: $half_thr, p50_ms: $half_p50 },
      goals: $goals }'
  exit 0
fi

fmt() { [[ -n ${1:-} ]] && printf "%.${2:-1}f" "$1" || printf 'n/a'; }
row() { printf '%-32s %10s %9s %8s %8s %8s %9s %8s %8s %8s %7s\n' "$@"; }
echo
echo "session mix (Authorize, StartTransaction, 10 MeterValues, StopTransaction): $N charge points, flat out,"
echo "backend delay $DELAY ms, ${DURATION} s per run, median of $REPEAT; CPU seconds are over a whole run (ramp-up included)"
echo
row "configuration" "answers/s" "us/answer" "p50 ms" "p99 ms" "service" "mosquitto" "backend" "mariadbd" "loadgen" "errors"
for cfg in "${configs[@]}"; do
  row "${label[$cfg]}" "$(fmt "${M[$cfg,thr]}")" "$(fmt "${M[$cfg,cpu]}")" "$(fmt "${M[$cfg,p50]}" 2)" \
    "$(fmt "${M[$cfg,p99]}" 2)" "$(fmt "${M[$cfg,cs_s]}" 2)" "$(fmt "${M[$cfg,mqtt_s]}" 2)" \
    "$(fmt "${M[$cfg,backend_s]}" 2)" "$(fmt "${M[$cfg,db_s]}" 2)" "$(fmt "${M[$cfg,lg_s]}" 2)" \
    "$(( ${M[$cfg,errors]:-0} + ${M[$cfg,lost]:-0} ))"
done
echo
echo "  us/answer: the service's CPU time per answer in the measurement; errors: CALLERRORs and lost"
echo "  connections over all runs. Stored transactions written in: SQLite $(fmt "${SEED_S[sqlite]:-}") s$(
  [[ $MARIADB == 0 ]] || echo ", MariaDB $(fmt "${SEED_S[mariadb]:-}") s"); the service's start on them: SQLite $(
  fmt "${RESTART_S[sqlite]:-}") s$([[ $MARIADB == 0 ]] || echo ", MariaDB $(fmt "${RESTART_S[mariadb]:-}") s")."
echo
gline() { printf '%-64s %8s %8s  %s\n' "$@"; }
gline "ratio" "value" "goal" ""
gline "SQLite CPU per answer, $rows_text stored / empty" "$(fmt "$r_sqlite_cpu" 2)" "<= 1.2" "$(verdict "$r_sqlite_cpu" 1.2)"
if [[ $MARIADB != 0 ]]; then
  gline "MariaDB throughput, empty / $rows_text stored" "$(fmt "$r_maria_thr" 2)" "<= 1.2" "$(verdict "$r_maria_thr" 1.2)"
  gline "MariaDB p99, $rows_text stored / empty" "$(fmt "$r_maria_p99" 2)" "<= 1.2" "$(verdict "$r_maria_p99" 1.2)"
fi
gline "cloud SQLite (empty) CPU per answer / local installation" "$(fmt "$r_cloud_local" 2)" "<= 4" "$(verdict "$r_cloud_local" 4)"
gline "p99 ms at $half requests/s (half the peak, cloud SQLite, empty)" "$(fmt "$half_p99" 2)" "<= 20" "$(verdict "$half_p99" 20)"
echo "  at half the peak: $half requests/s asked, $(fmt "$half_thr") answers/s, p50 $(fmt "$half_p50" 2) ms"
exit 0
