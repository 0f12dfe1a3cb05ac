#!/usr/bin/env bash
# Installs what is needed, builds everything with warnings as errors and runs
# every test; then each fuzz target for a fixed time from its seed corpus. The tests start the private servers they need.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build}
cmake -S . -B "$BUILD_DIR" -DZOR_WERROR=ON
cmake --build "$BUILD_DIR" -j"$(nproc)"
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)"

# The fuzz build (clang, sanitizers on): each fuzz target runs for a fixed
# time from its seed corpus.
FUZZ_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
cmake -S . -B "$FUZZ_DIR" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DZOR_SANITIZE=ON -DZOR_FUZZ=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
cmake --build "$FUZZ_DIR" -j"$(nproc)" --target zor_fuzzers
ctest --test-dir "$FUZZ_DIR" --output-on-failure -j"$(nproc)" -L fuzz
