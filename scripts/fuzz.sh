#!/usr/bin/env bash
# Builds the libFuzzer targets (ASan+UBSan) and runs each one.
#   scripts/fuzz.sh            run every target for 600 seconds, all at once
#   scripts/fuzz.sh SECONDS    run every target for SECONDS seconds
#   scripts/fuzz.sh --ci       replay the corpora, then a short fixed run of each
# New inputs that grow coverage are kept in build/fuzz/corpus/<target>; crashes
# are written to fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-600}
seconds=$mode
[ "$mode" = "--ci" ] && seconds=${TARVEX_FUZZ_CI_SECONDS:-15}

TARVEX_PRESET=fuzz bash scripts/setup.sh > /dev/null
mkdir -p fuzz/findings
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

pids=()
for bin in build/fuzz/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  seeds=fuzz/corpus/${name#fuzz_}
  work=build/fuzz/corpus/${name#fuzz_}
  mkdir -p "$work" "$seeds"
  if [ "$mode" = "--ci" ]; then
    echo "replaying $seeds with $name"
    "$bin" -runs=0 "$seeds" > "build/fuzz/$name.replay.log" 2>&1 ||
      { cat "build/fuzz/$name.replay.log"; exit 1; }
  fi
  "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -artifact_prefix=fuzz/findings/"$name"- \
    "$work" "$seeds" > "build/fuzz/$name.log" 2>&1 &
  pids+=("$!:$name")
done
status=0
for entry in "${pids[@]}"; do
  pid=${entry%%:*}
  name=${entry#*:}
  if wait "$pid"; then
    echo "$name: $(grep -Eo 'Done [0-9]+ runs in [0-9]+ second\(s\)' "build/fuzz/$name.log" | tail -1)"
  else
    echo "$name: FAILED"; tail -40 "build/fuzz/$name.log"; status=1
  fi
done
exit $status
