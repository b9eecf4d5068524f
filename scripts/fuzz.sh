#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) and runs them, at most
# TARVEX_FUZZ_JOBS (default 2) at a time.
#   scripts/fuzz.sh [TARGET...]          run each target for 600 seconds
#   scripts/fuzz.sh SECONDS [TARGET...]  run each target for SECONDS seconds
#   scripts/fuzz.sh --ci                 replay every committed corpus, then a short
#                                        run of each target (TARVEX_FUZZ_CI_SECONDS,
#                                        default 20, seed 1)
#   scripts/fuzz.sh --merge [TARGET...]  add the inputs of earlier runs that reach
#                                        new code to the committed seeds
# A TARGET is a name without "fuzz_" (claims, flow, ...); none means all.
# TARVEX_FUZZ_BUILD names the build directory (default build/fuzz). New inputs
# that grow coverage are kept in <build>/corpus/<target>, never in the committed
# seeds until --merge; crashes are written to fuzz/findings/. Each run's
# executions and time are in <build>/<target>.log.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-600}
case "$mode" in
  --ci|--merge) shift ;;
  ''|*[!0-9]*) mode=600 ;;
  *) shift ;;
esac
build=${TARVEX_FUZZ_BUILD:-build/fuzz}
jobs=${TARVEX_FUZZ_JOBS:-2}
command -v clang++ > /dev/null || { echo "clang is missing: run scripts/setup.sh" >&2; exit 1; }

cmake --preset fuzz -B "$build" > /dev/null
cmake --build "$build" --target tarvex_fuzz > "$build/build.log" 2>&1 || { tail -40 "$build/build.log"; exit 1; }
mkdir -p fuzz/findings
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

targets=()
if [ $# -gt 0 ]; then
  for name in "$@"; do targets+=("$build/fuzz/fuzz_$name"); done
else
  for bin in "$build"/fuzz/fuzz_*; do [ -x "$bin" ] && targets+=("$bin"); done
fi

# One target from start to end; its outcome on one line.
run_one() {
  local bin=$1 name seeds work
  name=$(basename "$bin")
  seeds=fuzz/corpus/${name#fuzz_}
  work=$build/corpus/${name#fuzz_}
  mkdir -p "$work" "$seeds"
  local common=(-timeout=10 -rss_limit_mb=2048 -artifact_prefix=fuzz/findings/"$name"-)
  if [ "$mode" = "--merge" ]; then
    local before
    before=$(find "$seeds" -type f | wc -l)
    # Edges only, not hit counts: an input joins the seeds when it reaches code
    # that none of them reaches, which keeps the committed corpora small.
    "$bin" "${common[@]}" -merge=1 -use_counters=0 "$seeds" "$work" > "$build/$name.merge.log" 2>&1 ||
      { echo "$name: merge FAILED"; tail -40 "$build/$name.merge.log"; return 1; }
    echo "$name: $before seeds, $(find "$seeds" -type f | wc -l) after the merge"
    return 0
  fi
  local run
  if [ "$mode" = "--ci" ]; then
    # Every committed input on its own first: a regression shows which file.
    "$bin" "${common[@]}" -runs=0 "$seeds" > "$build/$name.replay.log" 2>&1 ||
      { echo "$name: replay of $seeds FAILED"; tail -40 "$build/$name.replay.log"; return 1; }
    echo "$name: replayed $(find "$seeds" -type f | wc -l) seeds"
    run=(-seed=1 -max_total_time="${TARVEX_FUZZ_CI_SECONDS:-20}")
  else
    run=(-max_total_time="$mode")
  fi
  if "$bin" "${common[@]}" "${run[@]}" -print_final_stats=1 "$work" "$seeds" > "$build/$name.log" 2>&1; then
    echo "$name: $(grep -Eo 'Done [0-9]+ runs in [0-9]+ second\(s\)' "$build/$name.log" | tail -1)"
  else
    echo "$name: FAILED (log $build/$name.log)"; tail -40 "$build/$name.log"; return 1
  fi
}

status=0
running=0
for bin in "${targets[@]}"; do
  [ -x "$bin" ] || { echo "$bin: no such target" >&2; status=1; continue; }
  if [ "$running" -ge "$jobs" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  run_one "$bin" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit $status
