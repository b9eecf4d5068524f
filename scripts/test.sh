#!/usr/bin/env bash
# Sets everything up and runs the whole test suite of the default build.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
ctest --preset default "$@"
