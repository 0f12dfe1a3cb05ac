#!/usr/bin/env bash
# Runs one libFuzzer target for a fixed time from its seed corpus:
#   fuzz-run.sh <fuzz binary> <seed corpus folder> <seconds>
# New inputs go to $ZOR_FUZZ_WORK/corpus and a crash to $ZOR_FUZZ_WORK/crash-*,
# never into the seed folder of the repository. A crash fails the run; add its
# input to the seed folder when fixing it.
set -euo pipefail
bin=$1
seeds=$2
seconds=$3
work=${ZOR_FUZZ_WORK:-$(mktemp -d)}
mkdir -p "$work/corpus"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/lib/llvm-14/bin/llvm-symbolizer}
status=0
"$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$work/" "$work/corpus" "$seeds" || status=$?
if [ "$status" -ne 0 ]; then
  for f in "$work"/crash-* "$work"/leak-* "$work"/timeout-* "$work"/oom-*; do
    [ -e "$f" ] || continue
    echo "fuzz input that failed: $f ($(wc -c < "$f") bytes), base64:"
    head -c 4096 "$f" | base64 -w 0
    echo
  done
fi
exit "$status"
