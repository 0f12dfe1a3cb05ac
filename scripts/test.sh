#!/usr/bin/env bash
# Installs what is needed, builds everything with warnings as errors and runs
# every test; then the same tests in a checking build (AddressSanitizer and
# UndefinedBehaviorSanitizer) and each fuzz target for a fixed time from its
# seed corpus. The tests start the private servers they need.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DZOR_WERROR=ON
cmake --build "$BUILD_DIR" -j"$(nproc)"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)"

# The checking build (g++): the same tests with AddressSanitizer and
# UndefinedBehaviorSanitizer; any finding fails its test. Sanitized frames are
# several times larger, so the soft stack limit (and with it the default
# thread stack) is raised for this run only.
SAN_DIR=${SAN_BUILD_DIR:-build-sanitize}
cmake -S . -B "$SAN_DIR" -DZOR_SANITIZE=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
cmake --build "$SAN_DIR" -j"$(nproc)"
(
  ulimit -S -s 65536 2>/dev/null || true
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
  export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
  ctest --test-dir "$SAN_DIR" --output-on-failure -j"$(nproc)"
)

# The fuzz build (clang, sanitizers on): each fuzz target runs for a fixed
# time from its seed corpus.
FUZZ_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
cmake -S . -B "$FUZZ_DIR" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DZOR_SANITIZE=ON -DZOR_FUZZ=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
cmake --build "$FUZZ_DIR" -j"$(nproc)" --target zor_fuzzers
ctest --test-dir "$FUZZ_DIR" --output-on-failure -j"$(nproc)" -L fuzz
