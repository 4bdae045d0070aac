cmake_minimum_required(VERSION 3.20)
# Configures the project with body limits that the build must refuse, and one
# it must take. cmake -DSOURCE=... -DWORK=dir -DGENERATOR=... -P body_limit_check.cmake
foreach(limit 0 -1 1048577 99999999999999999999 4k 04095 "")
  file(REMOVE_RECURSE ${WORK})
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -G ${GENERATOR}
            -DFORMSPOOL_TESTS=OFF "-DFORMSPOOL_BODY_LIMIT=${limit}"
    RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
  if(status EQUAL 0 OR NOT errors MATCHES "FORMSPOOL_BODY_LIMIT must be")
    message(FATAL_ERROR "a body limit of '${limit}' was not refused:\n${errors}")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -G ${GENERATOR}
          -DFORMSPOOL_TESTS=OFF -DFORMSPOOL_BODY_LIMIT=1048576
  RESULT_VARIABLE status OUTPUT_QUIET ERROR_VARIABLE errors)
file(READ ${WORK}/formspool_core/settings.h settings)
if(NOT status EQUAL 0 OR NOT settings MATCHES "#define FORMSPOOL_BODY_LIMIT 1048576\n")
  message(FATAL_ERROR "the largest body limit was not taken:\n${errors}")
endif()
file(REMOVE_RECURSE ${WORK})
message(STATUS "the build takes body limits from 1 to 1048576 only")
