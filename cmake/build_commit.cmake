# Writes the build text of zorconfiguration ("<version> (commit <hash>)") as a
# header at every build, touching the file only when the text changes, so
# that a build after a pull names the commit built and an unchanged tree
# rebuilds nothing.
#
#   cmake -DSOURCE_DIR=<repository> -DVERSION=<version> -DOUT=<header> -P build_commit.cmake
execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
                OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT commit)
  set(commit "unknown")
endif()
set(text "#define ZORCONFIGURATION_VERSION \"${VERSION} (commit ${commit})\"\n")
set(old "")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
