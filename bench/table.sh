#!/bin/sh
# Runs the benchmarks of whole validations and prints one table of their
# counters, with the machine they ran on:
#   bench/table.sh [PROGRAM...]
# PROGRAM names a benchmark program (default: all five below). The programs
# are built with the CMake preset TARVEX_BENCH_PRESET (default "bench", the
# Release build with the benchmarks; a preset that leaves them out is
# configured again with TARVEX_BUILD_BENCH=ON). CMAKE_BUILD_PARALLEL_LEVEL
# bounds the build's jobs. Pinning is the caller's: for example
# `taskset -c 11-14 bench/table.sh`. Each program's JSON output stays in
# build/PRESET/bench/results/.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
preset=${TARVEX_BENCH_PRESET:-bench}
build="$root/build/$preset"
results="$build/bench/results"
programs=${*:-"bearer_validation_bench servicekey_validation_bench jwt_libraries_bench scaling_bench async_inflight_bench"}

cd "$root"
if [ ! -f "$build/build.ninja" ] || ! grep -q '^TARVEX_BUILD_BENCH:BOOL=ON' "$build/CMakeCache.txt"; then
  cmake --preset "$preset" -DTARVEX_BUILD_BENCH=ON >/dev/null
fi
# The JWT libraries' comparison is left out of builds that lack them.
if [ $# -eq 0 ] && ! cmake --build --preset "$preset" --target help | grep -q '^jwt_libraries_bench:'; then
  echo "jwt_libraries_bench is not built (libjwt-dev or libcpp-jwt-dev missing): left out" >&2
  programs=$(echo "$programs" | sed 's/ jwt_libraries_bench//')
fi
# shellcheck disable=SC2086 # one target per word
cmake --build --preset "$preset" --target $programs >/dev/null

mkdir -p "$results"
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
for program in $programs; do
  echo "running $program ..." >&2
  "$build/bench/$program" --benchmark_format=json >"$results/$program.json"
done
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

python3 - "$results" "$load_before" "$load_after" $programs <<'EOF'
import json
import os
import sys

results, load_before, load_after, programs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]

# Members of Google Benchmark's own; everything else is a user counter.
standard = {
    "name", "family_index", "per_family_instance_index", "run_name", "run_type", "repetitions",
    "repetition_index", "threads", "iterations", "real_time", "cpu_time", "time_unit", "label",
    "aggregate_name", "aggregate_unit", "error_occurred", "error_message",
}


def number(value):
    if isinstance(value, float):
        if value != 0 and (abs(value) >= 1e5 or abs(value) < 1e-2):
            return f"{value:.4g}"
        return f"{value:.3f}".rstrip("0").rstrip(".")
    return str(value)


model = "unknown"
with open("/proc/cpuinfo") as cpuinfo:
    for line in cpuinfo:
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
print(f"machine: {os.cpu_count()} cores, {model}")
print(f"cores this run may use: {len(os.sched_getaffinity(0))}")
print(f"load average (1, 5, 15 min): {load_before} before, {load_after} after")
print()

rows = []
for program in programs:
    with open(os.path.join(results, program + ".json")) as f:
        report = json.load(f)
    for run in report["benchmarks"]:
        # Repeated runs are shown by their mean only.
        if run.get("run_type") == "aggregate" and run.get("aggregate_name") != "mean":
            continue
        if run.get("run_type") == "iteration" and run.get("repetitions", 1) > 1:
            continue
        if run.get("error_occurred"):
            counters = "ERROR: " + run.get("error_message", "")
        else:
            counters = "  ".join(f"{k}={number(v)}" for k, v in sorted(run.items())
                                 if k not in standard)
        label = run.get("label", "")
        time = f"{number(float(run.get('real_time', 0)))} {run.get('time_unit', '')}"
        rows.append((program, run["name"] + (f" [{label}]" if label else ""), time, counters))

header = ("program", "benchmark", "real time", "counters")
widths = [max(len(r[i]) for r in rows + [header]) for i in range(3)]
for row in [header] + rows:
    print("  ".join(f"{row[i]:<{widths[i]}}" for i in range(3)) + "  " + row[3])
EOF
