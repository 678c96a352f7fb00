# Proves that the build refuses a member declared after a service's
# BackgroundRunner, and a service that is not final (ZEDIREVE_RUNNER_IS_LAST,
# src/app/BackgroundRunner.h).
# Run by CTest, one entry for each header under src/ that declares a runner:
#   cmake -DCXX=<compiler> -DSOURCE_DIR=<repo>/src -DHEADER=<header> -DWORK=<folder> -P RunnerIsLast.cmake
# The header as it stands must compile alone; the same header with one
# member added right after its runner must not, and for that reason; nor the
# header with its owner no longer final, which a class could derive from.

foreach(var CXX SOURCE_DIR HEADER WORK)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "RunnerIsLast: ${var} is not set")
  endif()
endforeach()

file(RELATIVE_PATH relative "${SOURCE_DIR}" "${HEADER}")
file(READ "${HEADER}" text)
# (The matches leave out the semicolon, which would split CMake's list.)
string(REGEX MATCHALL "\n +BackgroundRunner<[^\n]*> runner" runner_lines "${text}")
list(LENGTH runner_lines count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "RunnerIsLast: ${relative} declares ${count} runners named `runner`, not one")
endif()
string(REGEX REPLACE "(\n +BackgroundRunner<[^\n]*> runner;\n)" "\\1    char member_after_runner = 0;\n"
       changed "${text}")
if(changed STREQUAL text)
  message(FATAL_ERROR "RunnerIsLast: the runner of ${relative} is not declared on a line of its own")
endif()

string(REGEX REPLACE "\nclass ([A-Za-z]+) final( |\n)" "\nclass \\1\\2" open_to_derive "${text}")
if(open_to_derive STREQUAL text)
  message(FATAL_ERROR "RunnerIsLast: ${relative} declares no class `final` that owns the runner")
endif()

file(REMOVE_RECURSE "${WORK}")
file(WRITE "${WORK}/overlay/${relative}" "${changed}")
file(WRITE "${WORK}/not_final/${relative}" "${open_to_derive}")
file(WRITE "${WORK}/unit.cpp" "#include \"${relative}\"\n")

function(compile label out_rc out_text)
  execute_process(
    COMMAND "${CXX}" -std=c++20 -fsyntax-only ${ARGN} -I "${SOURCE_DIR}" "${WORK}/unit.cpp"
    RESULT_VARIABLE rc OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${out_rc} "${rc}" PARENT_SCOPE)
  set(${out_text} "${output}" PARENT_SCOPE)
endfunction()

compile(as_it_stands rc output)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "RunnerIsLast: ${relative} as it stands does not compile alone:\n${output}")
endif()

compile(member_after rc output -I "${WORK}/overlay")
if(rc EQUAL 0)
  message(FATAL_ERROR "RunnerIsLast: ${relative} with a member after its runner compiled; "
                      "the class needs ZEDIREVE_RUNNER_IS_LAST after it")
endif()
if(NOT output MATCHES "declares a member after its BackgroundRunner")
  message(FATAL_ERROR "RunnerIsLast: ${relative} with a member after its runner failed, "
                      "but not at ZEDIREVE_RUNNER_IS_LAST:\n${output}")
endif()

compile(not_final rc output -I "${WORK}/not_final")
if(rc EQUAL 0)
  message(FATAL_ERROR "RunnerIsLast: ${relative} with its owner not final compiled; "
                      "ZEDIREVE_RUNNER_IS_LAST must refuse it")
endif()
if(NOT output MATCHES "can be derived from; it must be final")
  message(FATAL_ERROR "RunnerIsLast: ${relative} with its owner not final failed, "
                      "but not at ZEDIREVE_RUNNER_IS_LAST:\n${output}")
endif()
message(STATUS "RunnerIsLast: ${relative}: a member after the runner and an owner not final are refused")
