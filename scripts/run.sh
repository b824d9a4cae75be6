#!/usr/bin/env bash
# Sets up, builds and runs the service as a local installation (the built-in start-up profile).
set -euo pipefail
cd "$(dirname "$0")/.."
# Only the service: the tests and benchmarks are built by the test command and by hand.
scripts/setup.sh release ocpp-cs
exec build/ocpp-cs "$@"
