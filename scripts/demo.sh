#!/usr/bin/env bash
# Sets everything up and runs the demonstration host.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
./build/default/examples/tarvex-demo "$@"
