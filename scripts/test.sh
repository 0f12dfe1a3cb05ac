#!/usr/bin/env bash
# Installs what is needed, checks the pinned format, builds everything with
# warnings as errors and runs every test; then the same tests in a checking
# build (AddressSanitizer and UndefinedBehaviorSanitizer), the threaded
# packages' tests in a ThreadSanitizer build, and each fuzz target for a fixed
# time from its seed corpus (a clang build, which checks the lock annotations
# too). The tests start the private servers they need. Each stage's
# time is printed when it ends, and all of them at the end. The four builds
# share one ccache (see CMakeLists.txt), which outlives the build folders.
set -euo pipefail
cd "$(dirname "$0")/.."

stages=()
stage_name=""
stage_start=$(date +%s)
run_start=$stage_start
stage() {  # ends the running stage, starts the next one
  local now
  now=$(date +%s)
  if [ -n "$stage_name" ]; then
    stages+=("$(printf '%-22s %5d s' "$stage_name" $((now - stage_start)))")
    echo "=== $stage_name: $((now - stage_start)) s"
  fi
  stage_name=${1:-}
  stage_start=$now
  [ -z "$stage_name" ] || echo "=== $stage_name"
}
summary() {
  local status=$?
  stage
  echo "=== stage times (${#stages[@]} stages, $(nproc) cores, exit status $status)"
  for s in "${stages[@]}"; do echo "    $s"; done
  echo "    $(printf '%-22s %5d s' all $(($(date +%s) - run_start)))"
  if command -v ccache >/dev/null; then ccache -s 2>/dev/null | grep -E '^ *(Hits|Misses):' || true; fi
}
trap summary EXIT

stage install
bash scripts/install-deps.sh
stage format
bash scripts/check-format.sh
BUILD_DIR=${BUILD_DIR:-build}
stage build
cmake -S . -B "$BUILD_DIR" -DZOR_WERROR=ON
cmake --build "$BUILD_DIR" -j"$(nproc)"
stage tests
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$(nproc)"

# The checking build (g++): the tests with AddressSanitizer and
# UndefinedBehaviorSanitizer; any finding fails its test. Sanitized frames are
# several times larger, so the soft stack limit (and with it the default
# thread stack) is raised for this run only. Left out, so that the run fits a
# small machine: the second and third runs of the back-end's cases in other
# orders (they look for order dependence, which the first stage covers), the
# schema set-up of the two SQL stores (statement texts sent to the database;
# their pool and row code is in sql_test: the labels pyxsql and mdb) and the
# tests of the test servers themselves, the T-SQL text check (it parses the
# texts the SQL Server cases send, which a checking build does not change) and
# the README's recipes (a sandbox's walk, no code of their own), the attack
# case that counts resident memory per handshake (the sanitizers' allocator
# keeps freed memory).
SAN_SKIP='^(common_test_shuffled|common_test_repeated|mssql_texts_parse|scripts\.recipes|ServerAttackTest\.LongClientChainsAreNotKeptAfterTheHandshake|MariaDbServer\..*|ZooKeeperServer\..*|SlapdServer\..*|TestPki\..*)$'
SAN_SKIP_LABELS='^(pyxsql|mdb)$'
SAN_DIR=${SAN_BUILD_DIR:-build-sanitize}
stage "sanitizer build"
cmake -S . -B "$SAN_DIR" -DZOR_SANITIZE=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
cmake --build "$SAN_DIR" -j"$(nproc)"
stage "sanitizer tests"
(
  ulimit -S -s 65536 2>/dev/null || true
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
  export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
  # The attack cases each bound a normal client's latency beside an attack:
  # side by side, under the sanitizers, they would measure each other. They
  # run one at a time after the others.
  ctest --test-dir "$SAN_DIR" --output-on-failure -j"$(nproc)" -E "$SAN_SKIP|^ServerAttackTest\." -LE "$SAN_SKIP_LABELS"
  ctest --test-dir "$SAN_DIR" --output-on-failure -j1 -R '^ServerAttackTest\.' -E "$SAN_SKIP"
)

# The thread-checking build (g++, ThreadSanitizer): the tests of the threaded
# packages (the HTTPS server and its threads, the ZooKeeper client, the store
# package over it, the SQL pool, the log writer), of what the handler threads
# share (the key package with the data key in memory that the full
# configuration replaces, the node settings, the token check with its key
# stores and the kept node key, the database connection and the auth store,
# the directory client and package) and of the handlers themselves (the
# routes, the configuration back-end); any report fails its test
# (scripts/tsan.supp says why each of its entries is there). Left out: two
# cases whose subject is a deadline of a few hundred milliseconds (the header
# read of a slow handler's request, the idle time of stalled downloads),
# which the sanitizer's slowdown outlasts; the first stage runs them.
TSAN_PACKAGES=(https zk zzk sql zlog crypt nodesettings zjwt zjwt_client zjwtclient dbconn adb ldap arest configrest
  common)
TSAN_SKIP='^(HttpsTest\.LongHandlerStillGetsItsAnswerOut|HttpsTest\.AStalledDownloadGivesUpItsFileAndMakesRoomAtTheCap|MariaDbServer\..*|ZooKeeperServer\..*|SlapdServer\..*|TestPki\..*)$'
TSAN_DIR=${TSAN_BUILD_DIR:-build-tsan}
stage "tsan build"
cmake -S . -B "$TSAN_DIR" -DZOR_TSAN=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON
cmake --build "$TSAN_DIR" -j"$(nproc)" --target "${TSAN_PACKAGES[@]/%/_test}"
stage "tsan tests"
(
  ulimit -S -s 65536 2>/dev/null || true
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/scripts/tsan.supp}
  labels=$(IFS='|'; echo "${TSAN_PACKAGES[*]}")
  ctest --test-dir "$TSAN_DIR" --output-on-failure -j"$(nproc)" -L "^($labels)\$" -E "$TSAN_SKIP"
)

# The fuzz build (clang, sanitizers on): each fuzz target runs for a fixed
# time from its seed corpus, sized to the cores: the targets run side by side,
# one per core.
FUZZ_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
fuzz_seconds=$((5 * $(nproc)))
[ "$fuzz_seconds" -ge 10 ] || fuzz_seconds=10
[ "$fuzz_seconds" -le 40 ] || fuzz_seconds=40
stage "fuzz build"
cmake -S . -B "$FUZZ_DIR" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
  -DZOR_SANITIZE=ON -DZOR_FUZZ=ON -DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON -DZOR_FUZZ_SECONDS="$fuzz_seconds"
cmake --build "$FUZZ_DIR" -j"$(nproc)" --target zor_fuzzers
stage "fuzz runs (${fuzz_seconds} s each)"
ctest --test-dir "$FUZZ_DIR" --output-on-failure -j"$(nproc)" -L fuzz
