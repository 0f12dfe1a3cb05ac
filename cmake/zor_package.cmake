# zor_package(NAME <name> [SERVER_TESTS] [SERVER_SUITES <suites>...]
#             [TEST_TIMEOUT <seconds>] [RESOURCE_LOCK <name>]
#             [PUBLIC_DEPS <targets>...] [DEPS <targets>...]
#             [TEST_DEPS <targets>...] [EXCLUDE <files>...]
#             [PROGRAM <program-name> PROGRAM_SOURCES <files>...])
#
# Builds the folder's *.cpp (without *_test.cpp, *_bench.cpp, *_fuzz.cpp and
# EXCLUDE) as the static library zor_<name>, and its *_test.cpp as the test
# binary <name>_test. Include paths are relative to the repository root.
#
# Every case of the test binary is a CTest test of its own (Suite.Case),
# labelled <name>, listed when ctest runs (a sanitized binary is not run at
# build time). SERVER_TESTS: the binary's cases share private servers
# (ZooKeeper, MariaDB, slapd) that a test process starts once, which takes
# half a minute on a busy machine: each test suite is one CTest test
# (<name>.<suite>) that runs its cases in one process, side by side with the
# other suites; SERVER_SUITES names such suites of a binary whose other cases
# are tests of their own. Time-out: TEST_TIMEOUT, else 120 s, or 600 s with
# servers. Checking builds (ZOR_SANITIZE, ZOR_TSAN) take ZOR_TEST_TIME_SCALE
# times as long.
# RESOURCE_LOCK is for a suite whose cases cannot run side by side: its CMake
# file says why.
#
# PUBLIC_DEPS are the packages and libraries that the package's headers
# include: its users get them too. DEPS are those only its sources (and its
# tests) use. A folder without library sources is a header-only package, whose
# users get both. TEST_DEPS are added for the test, fuzz and bench programs.
# The test package_deps (cmake/check_package_deps.cmake) checks that every
# package lists what it includes.
#
# Fuzz targets: each <stem>_fuzz.cpp defines LLVMFuzzerTestOneInput and is
# built only with ZOR_FUZZ (which builds no test binaries), as the program
# <stem>_fuzz linked with the library and TEST_DEPS; the target zor_fuzzers
# builds them all. Its seed corpus is the folder <stem>_fuzz_corpus/ beside it
# (a crash found later is added there as a file). Each is a CTest test labelled
# "fuzz" that runs for ZOR_FUZZ_SECONDS from that corpus, writing new inputs
# and any crash into the build folder only:
#   ctest -L fuzz          # the fuzz runs
#   ctest -LE fuzz         # everything else
# The test suites (first argument of TEST, TEST_F, TEST_P) of the files.
function(zor_test_suites out)
  set(suites)
  foreach(f IN LISTS ARGN)
    file(STRINGS ${f} lines REGEX "^(TEST|TEST_F|TEST_P|TYPED_TEST)\\( *[A-Za-z0-9_]+ *,")
    foreach(l IN LISTS lines)
      string(REGEX REPLACE "^[A-Z_]+\\( *([A-Za-z0-9_]+).*" "\\1" suite "${l}")
      list(APPEND suites ${suite})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES suites)
  set(${out} ${suites} PARENT_SCOPE)
endfunction()

# The compile options of every test binary (and of the precompiled header
# they share, which must be built with the same ones). Test code keeps line
# tables only (-g1): a third of a test file's compile time and two thirds of
# its object went to full debug information, which only a debugger reads;
# sanitizer reports and backtraces still name file and line.
option(ZOR_TEST_FULL_DEBUG "Full debug information in the test code, for a debugger" OFF)
function(zor_test_options target)
  if(NOT ZOR_TEST_FULL_DEBUG)
    target_compile_options(${target} PRIVATE $<$<CONFIG:Debug,RelWithDebInfo>:-g1>)
  endif()
  if(ZOR_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # g++ 12 at -O2 checks the dynamic type through a wrong object when a
    # range-for over member-function pointers binds the results (a false
    # report that ends the test); the libraries keep the check.
    target_compile_options(${target} PRIVATE -fno-sanitize=vptr)
  endif()
endfunction()

# The test binaries share one precompiled header of the third-party and
# standard headers nearly every test file includes (gtest, gmock,
# nlohmann-json: some 115k lines after preprocessing, most of a test file).
# It is built once, with the test binaries' flags, by the small program
# zor_test_pch; every test binary reuses it. Fuzz builds make no test binaries.
# With it, g++ 12 reports some string copies of the standard library inlined
# into a test file as out of bounds (a false -Warray-bounds it does not report
# without the precompiled header): such a file is compiled without it
# (SKIP_PRECOMPILE_HEADERS in its folder's CMakeLists.txt).
# Off by default: a cold build of the whole tree on two cores did not come out
# faster with it (one file saved 38%, another nothing).
option(ZOR_TEST_PCH "Precompile the test binaries' common headers once" OFF)
if(ZOR_TEST_PCH AND NOT ZOR_FUZZ)
  add_executable(zor_test_pch EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/cmake/test_pch.cpp)
  target_link_libraries(zor_test_pch PRIVATE GTest::gmock GTest::gtest_main nlohmann_json::nlohmann_json
                                             Threads::Threads)
  target_precompile_headers(zor_test_pch PRIVATE
    <gmock/gmock.h> <gtest/gtest.h> <nlohmann/json.hpp>
    <algorithm> <atomic> <chrono> <condition_variable> <cstdint> <cstdlib> <filesystem> <functional> <future>
    <map> <memory> <mutex> <optional> <set> <sstream> <string> <thread> <utility> <vector>)
  zor_test_options(zor_test_pch)
endif()

# Registers the cases of the test binary target (see above): one CTest test
# per case, but for the suites named in together: one each, running its cases
# in one process.
function(zor_discover_tests target label server timeout lock together)
  if(NOT timeout)
    if(server)
      set(timeout 600)
    else()
      set(timeout 120)
    endif()
  endif()
  math(EXPR timeout "${timeout} * ${ZOR_TEST_TIME_SCALE}")
  # A case counts as skipped only for a GTEST_SKIP() with its reason
  # ("file:line: Skipped" and the reason below it); a set-up of the suite that
  # failed (a server that did not start) also marks its cases skipped, with no
  # reason, and fails.
  set(skip "[0-9]: Skipped\n[^\n]")
  set(props TIMEOUT ${timeout} LABELS "${label}")
  if(lock)
    list(APPEND props RESOURCE_LOCK ${lock})
  endif()
  set(filter)
  foreach(suite IN LISTS together)
    add_test(NAME ${label}.${suite} COMMAND ${target} --gtest_filter=${suite}.*:*/${suite}.*)
    set_tests_properties(${label}.${suite} PROPERTIES ${props} SKIP_REGULAR_EXPRESSION "${skip}")
    string(APPEND filter ":${suite}.*:*/${suite}.*")
  endforeach()
  if(filter)
    string(SUBSTRING "${filter}" 1 -1 filter)
    set(filter TEST_FILTER "-${filter}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120 ${filter}
                       PROPERTIES ${props} SKIP_REGULAR_EXPRESSION "${skip}")
endfunction()

function(zor_package)
  cmake_parse_arguments(P "SERVER_TESTS" "NAME;PROGRAM;TEST_TIMEOUT;RESOURCE_LOCK"
                        "PUBLIC_DEPS;DEPS;TEST_DEPS;EXCLUDE;PROGRAM_SOURCES;SERVER_SUITES" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  file(GLOB benches CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_bench.cpp)
  file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_fuzz.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(benches)
    list(REMOVE_ITEM srcs ${benches})
  endif()
  if(fuzzers)
    list(REMOVE_ITEM srcs ${fuzzers})
  endif()
  foreach(x IN LISTS P_EXCLUDE P_PROGRAM_SOURCES)
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${x})
  endforeach()
  set(lib zor_${P_NAME})
  if(srcs)
    add_library(${lib} STATIC ${srcs})
    target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${lib} PUBLIC ${P_PUBLIC_DEPS} Threads::Threads PRIVATE ${P_DEPS})
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${lib} INTERFACE ${P_PUBLIC_DEPS} ${P_DEPS} Threads::Threads)
  endif()
  if(P_PROGRAM)
    set(psrcs)
    foreach(x IN LISTS P_PROGRAM_SOURCES)
      list(APPEND psrcs ${CMAKE_CURRENT_SOURCE_DIR}/${x})
    endforeach()
    add_executable(${P_PROGRAM} ${psrcs})
    target_link_libraries(${P_PROGRAM} PRIVATE ${lib} ${P_DEPS})
  endif()
  if(tests AND NOT ZOR_FUZZ)
    add_executable(${P_NAME}_test ${tests})
    target_link_libraries(${P_NAME}_test PRIVATE ${lib} ${P_DEPS} ${P_TEST_DEPS} GTest::gmock GTest::gtest_main)
    zor_test_options(${P_NAME}_test)
    if(TARGET zor_test_pch)
      target_precompile_headers(${P_NAME}_test REUSE_FROM zor_test_pch)
    endif()
    set(together ${P_SERVER_SUITES})
    if(P_SERVER_TESTS)
      zor_test_suites(together ${tests})
    endif()
    set(server OFF)
    if(P_SERVER_TESTS OR P_SERVER_SUITES)
      set(server ON)
    endif()
    zor_discover_tests(${P_NAME}_test ${P_NAME} ${server} "${P_TEST_TIMEOUT}" "${P_RESOURCE_LOCK}" "${together}")
  endif()
  if(fuzzers AND ZOR_FUZZ)
    foreach(f IN LISTS fuzzers)
      get_filename_component(stem ${f} NAME_WE)
      add_executable(${stem} ${f})
      target_link_libraries(${stem} PRIVATE ${lib} ${P_DEPS} ${P_TEST_DEPS})
      target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
      add_dependencies(zor_fuzzers ${stem})
      set(work ${CMAKE_BINARY_DIR}/fuzz/${stem})
      add_test(NAME ${stem}
        COMMAND ${CMAKE_COMMAND} -E env ZOR_FUZZ_WORK=${work}
          ${CMAKE_SOURCE_DIR}/scripts/fuzz-run.sh $<TARGET_FILE:${stem}> ${CMAKE_CURRENT_SOURCE_DIR}/${stem}_corpus
          ${ZOR_FUZZ_SECONDS})
      set_tests_properties(${stem} PROPERTIES LABELS fuzz TIMEOUT 600)
    endforeach()
  endif()
  if(benches AND benchmark_FOUND)
    add_executable(${P_NAME}_bench ${benches})
    target_link_libraries(${P_NAME}_bench PRIVATE ${lib} ${P_DEPS} ${P_TEST_DEPS} benchmark::benchmark_main)
  endif()
endfunction()
