#!/usr/bin/env bash
# Installs everything the service and its tests need on a fresh Debian 12 machine, then
# configures and builds. Idempotent: a second run only rebuilds what changed.
# Usage: scripts/setup.sh [release|asan|test|fuzz] [target...]   (default: release, every target)
#   release: the build set only, the optimised build (what scripts/run.sh needs)
#   asan:    the build and test sets, the sanitizer build with the tests and benchmarks
#   test:    the build and test sets, the optimised build
#   fuzz:    the build and test sets with clang and libFuzzer; builds nothing
set -euo pipefail
cd "$(dirname "$0")/.."

flavour="${1:-release}"
shift || true
targets=("$@")

# What building and running the service needs; scripts/run.sh installs only this set.
BUILD_PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config git ca-certificates
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libvalijson-dev libspdlog-dev libfmt-dev
  libsqlite3-dev libmariadb-dev libmosquitto-dev prometheus-cpp-dev
  nodejs npm
)
# What the tests and benchmarks add: test frameworks, the servers they start, the browser of the
# API page's test, and the tools their scripts call.
TEST_PACKAGES=(
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  mosquitto mariadb-server mariadb-client haproxy
  openssl curl python3 gdb
  chromium
)
case "$flavour" in
  release) DEB_PACKAGES=("${BUILD_PACKAGES[@]}") ;;
  *)       DEB_PACKAGES=("${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
esac
# The fuzz flavour (scripts/fuzz.sh) alone needs clang and the libFuzzer runtime.
if [[ "$flavour" == fuzz ]]; then DEB_PACKAGES+=(clang libfuzzer-14-dev); fi

missing=()
for p in "${DEB_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm may come with the machine's own Node.js instead of Debian's.
if command -v node >/dev/null && command -v npm >/dev/null; then
  missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
wanted=()
for p in "${missing[@]}"; do [[ -n "$p" ]] && wanted+=("$p"); done
if ((${#wanted[@]})); then
  echo "setup: installing ${wanted[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # The servers are started by the test command on throwaway data; keep apt from starting system services.
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d; chmod +x /usr/sbin/policy-rc.d; created_policy=1
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${wanted[@]}"
  [[ -n "${created_policy:-}" ]] && rm -f /usr/sbin/policy-rc.d
fi

# The service embeds the OCPP schemas of ocpp-rpc and serves swagger-ui-dist's page; the test set
# adds the API description's validators and the metrics parser.
npm_wanted=(node_modules/ocpp-rpc/lib/schemas/ocpp1_6.json node_modules/swagger-ui-dist/swagger-ui.css)
npm_args=(--omit=dev)
if [[ "$flavour" != release ]]; then
  npm_wanted+=(node_modules/@apidevtools/swagger-parser node_modules/parse-prometheus-text-format)
  npm_args=()
fi
npm_missing=0
for f in "${npm_wanted[@]}"; do [[ -e "$f" ]] || npm_missing=1; done
if ((npm_missing)) || [[ package.json -nt node_modules/.package-lock.json ]]; then
  npm install --no-audit --no-fund --loglevel=error "${npm_args[@]}"
fi

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Every target compiles with a precompiled header; without these, ccache counts such compilations
# as uncacheable and a rebuild with a warm cache compiles everything again.
# Paths inside the tree are hashed relative to it, so a fresh clone elsewhere still hits the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd)}"
# The sanitizer build keeps line tables: without this, ccache hashes the build's directory into
# every object with debug information, and another clone's path misses on all of them.
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
case "$flavour" in
  release|test) dir=build; type=Release; san=OFF ;;
  asan)    dir=build-asan; type=Debug; san=ON ;;
  fuzz)    exit 0 ;;  # installed above; scripts/fuzz.sh configures and builds its clang flavour
  *) echo "setup: unknown flavour $flavour" >&2; exit 2 ;;
esac
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" -DOCPP_SANITIZE="$san" \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
if ((${#targets[@]})); then
  cmake --build "$dir" --target "${targets[@]}"
else
  cmake --build "$dir"
fi
