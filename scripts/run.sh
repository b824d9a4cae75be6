#!/usr/bin/env bash
# Sets up, builds and runs the service as a local installation (the built-in start-up profile).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh release
exec build/ocpp-cs "$@"
