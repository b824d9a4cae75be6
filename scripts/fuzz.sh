#!/usr/bin/env bash
# Builds the fuzz flavour in build-fuzz (clang, libFuzzer, ASan + UBSan with float-cast-overflow)
# and fuzzes each harness for a bounded time, starting from its committed corpus. Inputs that add
# coverage collect in build-fuzz/corpus/<harness>/ (minimise and copy those worth keeping into
# fuzz/corpus/<harness>/); an input that breaks a property is written to
# build-fuzz/findings/<harness>/ (emptied at the start of its run) and ends that harness's run.
# Prints executions and coverage.
# With KEEP_GOING=1 a harness runs its whole time, keeping every failing input it meets
# (libFuzzer's fork mode), to survey the faults rather than stop at the first.
# Usage: scripts/fuzz.sh <seconds per harness> [harness...]   (default: every harness in fuzz/)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-}"
if [[ ! "$seconds" =~ ^[0-9]+$ ]]; then
  echo "usage: scripts/fuzz.sh <seconds per harness> [harness...]" >&2
  exit 2
fi
shift
harnesses=("$@")
if ((${#harnesses[@]} == 0)); then
  for f in fuzz/*.cpp; do harnesses+=("$(basename "$f" .cpp)"); done
fi

scripts/setup.sh fuzz  # clang, libFuzzer and the npm packages the build embeds

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Every target compiles with a precompiled header; without these, ccache counts such compilations
# as uncacheable and a rebuild with a warm cache compiles everything again.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
# -O1 with line tables: fast enough to fuzz, readable stacks; assertions stay on.
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -gline-tables-only" -DOCPP_FUZZ=ON -DOCPP_BUILD_TESTS=OFF \
  -DOCPP_BUILD_BENCH=OFF -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build build-fuzz --target "${harnesses[@]/#/fuzz_}"

more=()
if [[ "${KEEP_GOING:-0}" == 1 ]]; then more=(-fork=1 -ignore_crashes=1 -ignore_timeouts=1 -ignore_ooms=1); fi

status=0
for h in "${harnesses[@]}"; do
  work="build-fuzz/corpus/$h" found="build-fuzz/findings/$h" log="build-fuzz/fuzz-$h.log"
  rm -rf "$found"
  mkdir -p "$work" "$found"
  echo "== $h: ${seconds} s (log: $log)"
  if ! "build-fuzz/fuzz/fuzz_$h" "$work" "fuzz/corpus/$h" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -artifact_prefix="$found/" -print_final_stats=1 "${more[@]}" >"$log" 2>&1; then
    status=1
  fi
  if [[ -n "$(ls -A "$found")" ]]; then
    status=1
    echo "   FAILED: $(ls "$found" | wc -l) failing inputs in $found/"
    grep -a -E 'fuzz harness:|ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:' "$log" | sort | uniq -c | head -20 || true
  fi
  # The last status line: executions, coverage (cov: edges, ft: features), corpus size.
  grep -a -E '^#[0-9]+' "$log" | tail -n 1 || true
  grep -a -E 'stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log" | tr '\n' ' ' || true
  echo
  echo "   corpus: $(find "$work" "fuzz/corpus/$h" -type f | wc -l) inputs"
done
exit "$status"
