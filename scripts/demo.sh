#!/usr/bin/env bash
# Sets everything up and runs `tarvex demo`: the stub services in process and
# the whole system walked through, each step checked.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
./build/default/tools/tarvex/tarvex demo "$@"
