# cmake -DCHECK=<check_package_deps.cmake> -DWORK=<empty folder> -P check_package_deps_test.cmake
#
# Runs the package check over small trees made here: one that keeps the graph
# passes, and each that breaks it fails, naming the file or list at fault.
cmake_minimum_required(VERSION 3.25)
if(NOT CHECK OR NOT WORK)
  message(FATAL_ERROR "usage: cmake -DCHECK=<check script> -DWORK=<folder> -P check_package_deps_test.cmake")
endif()

# A tree of three packages: platform/low, testsupport, zor/app, each with one
# header; files is a list of "path|text" entries written on top of it.
function(make_tree root files)
  file(REMOVE_RECURSE ${root})
  file(WRITE ${root}/platform/low/CMakeLists.txt "zor_package(NAME low)\n")
  file(WRITE ${root}/platform/low/low.h "#pragma once\n")
  file(WRITE ${root}/testsupport/CMakeLists.txt "zor_package(NAME testsupport DEPS zor_low)\n")
  file(WRITE ${root}/testsupport/testsupport.h "#pragma once\n#include \"platform/low/low.h\"\n")
  file(WRITE ${root}/zor/app/CMakeLists.txt "zor_package(NAME app DEPS zor_low TEST_DEPS zor_testsupport)\n")
  file(WRITE ${root}/zor/app/app.h "#pragma once\n")
  file(WRITE ${root}/zor/app/app.cpp "#include \"zor/app/app.h\"\n#include \"platform/low/low.h\"\n")
  file(WRITE ${root}/zor/app/app_test.cpp "#include \"testsupport/testsupport.h\"\n")
  foreach(entry IN LISTS files)
    string(FIND "${entry}" "|" bar)
    string(SUBSTRING "${entry}" 0 ${bar} path)
    math(EXPR from "${bar} + 1")
    string(SUBSTRING "${entry}" ${from} -1 text)
    file(WRITE ${root}/${path} "${text}\n")
  endforeach()
endfunction()

set(failed 0)
# name, the files changed, and the text the check must print ("" = it passes).
function(expect name files want)
  set(root ${WORK}/${name})
  make_tree(${root} "${files}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DROOT=${root} -P ${CHECK}
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(want STREQUAL "")
    if(NOT rc EQUAL 0)
      message("${name}: the check failed a sound tree:\n${out}")
      math(EXPR failed "${failed} + 1")
      set(failed ${failed} PARENT_SCOPE)
    endif()
  else()
    string(FIND "${out}" "${want}" at)
    if(rc EQUAL 0 OR at EQUAL -1)
      message("${name}: want a failure naming \"${want}\", got (exit ${rc}):\n${out}")
      math(EXPR failed "${failed} + 1")
      set(failed ${failed} PARENT_SCOPE)
    endif()
  endif()
endfunction()

expect(sound "" "")
expect(unlisted_include "zor/app/app.cpp|#include \"testsupport/testsupport.h\""
  "zor/app/app.cpp includes testsupport/testsupport.h: zor_testsupport is missing from DEPS or PUBLIC_DEPS of zor/app")
# Listing the product does not make its headers a test-support include.
expect(testsupport_includes_product
  "testsupport/CMakeLists.txt|zor_package(NAME testsupport DEPS zor_low zor_app);testsupport/testsupport.h|#include \"zor/app/app.h\""
  "testsupport/testsupport.h includes zor/app/app.h: testsupport sits below the product")
expect(testsupport_lists_product "testsupport/CMakeLists.txt|zor_package(NAME testsupport DEPS zor_low zor_app)"
  "testsupport lists zor_app: testsupport sits below the product")
expect(platform_includes_product "platform/low/low.h|#include \"zor/app/app.h\""
  "platform/low/low.h includes zor/app/app.h: platform/low sits below the product")

if(failed GREATER 0)
  message(FATAL_ERROR "${failed} of the package check's cases went wrong")
endif()
message("the package check passes the sound tree and names each fault")
