#!/usr/bin/env bash
# Runs the whole test suite of a build folder several times while stress-ng
# keeps every core busy several times over, to find the tests that depend on
# timing a loaded machine cannot meet. Each run's time and result are printed,
# and all of them at the end; the exit status is 1 when any run failed.
#
#   bash scripts/test-loaded.sh            # 3 runs of build/, 4 busy workers per core
#   ZOR_LOAD_CPU=8 ZOR_LOAD_RUNS=1 bash scripts/test-loaded.sh
#
# Settings: BUILD_DIR (default build, built beforehand), ZOR_LOAD_RUNS (3),
# ZOR_LOAD_CPU (busy workers, default 4 per core), ZOR_TEST_JOBS (ctest -j,
# default the cores), CTEST_ARGS (more ctest arguments, e.g. "-E regex"). The
# load runs in its own process group and is ended with the script.
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD_DIR=${BUILD_DIR:-build}
runs=${ZOR_LOAD_RUNS:-3}
workers=${ZOR_LOAD_CPU:-$((4 * $(nproc)))}
jobs=${ZOR_TEST_JOBS:-$(nproc)}
read -r -a extra <<<"${CTEST_ARGS:-}"

command -v stress-ng >/dev/null || { echo "stress-ng is missing: bash scripts/install-deps.sh" >&2; exit 2; }
[ -d "$BUILD_DIR" ] || { echo "no build folder $BUILD_DIR" >&2; exit 2; }

setsid stress-ng --cpu "$workers" --quiet &
load=$!
stop_load() { kill -TERM -- "-$load" 2>/dev/null || true; wait "$load" 2>/dev/null || true; }
trap stop_load EXIT

results=()
failed=0
for i in $(seq 1 "$runs"); do
  echo "=== run $i of $runs: $workers busy workers on $(nproc) cores, ctest -j$jobs"
  start=$(date +%s)
  status=0
  ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$jobs" "${extra[@]}" || status=$?
  took=$(($(date +%s) - start))
  [ "$status" -eq 0 ] && result=green || { result="FAILED (ctest status $status)"; failed=1; }
  results+=("$(printf 'run %d: %5d s, load average %s, %s' "$i" "$took" "$(cut -d' ' -f1-3 /proc/loadavg)" "$result")")
  echo "=== ${results[-1]}"
done
echo "=== $runs runs with $workers busy workers on $(nproc) cores"
for r in "${results[@]}"; do echo "    $r"; done
exit "$failed"
