#!/usr/bin/env bash
# Installs everything the service and its tests need on a fresh Debian 12 machine, then
# configures and builds. Idempotent: a second run only rebuilds what changed.
# Usage: scripts/setup.sh [release|asan] [target...]   (default: release, every target)
set -euo pipefail
cd "$(dirname "$0")/.."

flavour="${1:-release}"
shift || true
targets=("$@")

DEB_PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config git ca-certificates
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libvalijson-dev libspdlog-dev libfmt-dev
  libsqlite3-dev libmariadb-dev libmosquitto-dev prometheus-cpp-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  mosquitto mariadb-server mariadb-client haproxy
  nodejs npm openssl curl
  chromium
)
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

if [[ ! -f node_modules/ocpp-rpc/lib/schemas/ocpp1_6.json || ! -d node_modules/@apidevtools/swagger-parser ||
      ! -d node_modules/parse-prometheus-text-format ||
      package.json -nt node_modules/.package-lock.json ]]; then
  npm install --no-audit --no-fund --loglevel=error
fi

export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}"
# Every target compiles with a precompiled header; without these, ccache counts such compilations
# as uncacheable and a rebuild with a warm cache compiles everything again.
# Paths inside the tree are hashed relative to it, so a fresh clone elsewhere still hits the cache.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(pwd)}"
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:-pch_defines,time_macros,include_file_mtime,include_file_ctime}"
case "$flavour" in
  release) dir=build; type=Release; san=OFF ;;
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
