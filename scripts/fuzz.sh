#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) and runs them all at once.
#   scripts/fuzz.sh            run every target for 600 seconds
#   scripts/fuzz.sh SECONDS    run every target for SECONDS seconds
#   scripts/fuzz.sh --ci       replay every committed corpus, then a short run of
#                              each target (TARVEX_FUZZ_CI_SECONDS, default 20, seed 1)
# TARVEX_FUZZ_BUILD names the build directory (default build/fuzz). New inputs
# that grow coverage are kept in <build>/corpus/<target>, never in the committed
# seeds; crashes are written to fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-600}
build=${TARVEX_FUZZ_BUILD:-build/fuzz}
case "$mode" in
  --ci) ;;
  ''|*[!0-9]*) echo "usage: $0 [SECONDS|--ci]" >&2; exit 2 ;;
esac
command -v clang++ > /dev/null || { echo "clang is missing: run scripts/setup.sh" >&2; exit 1; }

cmake --preset fuzz -B "$build" > /dev/null
cmake --build "$build" --target tarvex_fuzz > "$build/build.log" 2>&1 || { tail -40 "$build/build.log"; exit 1; }
mkdir -p fuzz/findings
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

pids=()
for bin in "$build"/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  seeds=fuzz/corpus/${name#fuzz_}
  work=$build/corpus/${name#fuzz_}
  mkdir -p "$work" "$seeds"
  common=(-timeout=10 -rss_limit_mb=2048 -artifact_prefix=fuzz/findings/"$name"-)
  if [ "$mode" = "--ci" ]; then
    # Every committed input on its own first: a regression shows which file.
    "$bin" "${common[@]}" -runs=0 "$seeds" > "$build/$name.replay.log" 2>&1 ||
      { echo "$name: replay of $seeds FAILED"; tail -40 "$build/$name.replay.log"; exit 1; }
    echo "$name: replayed $(find "$seeds" -type f | wc -l) seeds"
    run=(-seed=1 -max_total_time="${TARVEX_FUZZ_CI_SECONDS:-20}")
  else
    run=(-max_total_time="$mode" -print_final_stats=1)
  fi
  "$bin" "${common[@]}" "${run[@]}" "$work" "$seeds" > "$build/$name.log" 2>&1 &
  pids+=("$!:$name")
done
status=0
for entry in "${pids[@]}"; do
  pid=${entry%%:*}
  name=${entry#*:}
  if wait "$pid"; then
    echo "$name: $(grep -Eo 'Done [0-9]+ runs in [0-9]+ second\(s\)' "$build/$name.log" | tail -1)"
  else
    echo "$name: FAILED (log $build/$name.log)"; tail -40 "$build/$name.log"; status=1
  fi
done
exit $status
