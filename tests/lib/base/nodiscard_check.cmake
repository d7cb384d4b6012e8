# cmake -DCXX=... -DSOURCE_DIR=... -P nodiscard_check.cmake
# A dropped base::Result fails to build; a used or (void) one builds.
set(compile ${CXX} -std=c++23 -fsyntax-only -Wall -Wextra -Werror -I${SOURCE_DIR}/src
    ${SOURCE_DIR}/tests/lib/base/dropped_result.cpp)
execute_process(COMMAND ${compile} RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "results used or cast to void should build:\n${err}")
endif()
execute_process(COMMAND ${compile} -DDROP RESULT_VARIABLE rc ERROR_VARIABLE err)
string(REGEX MATCHALL "declared with attribute 'nodiscard'|declared with attribute ‘nodiscard’" found "${err}")
list(LENGTH found n)
if(rc EQUAL 0 OR NOT n EQUAL 4)
  message(FATAL_ERROR "each of the four dropped results should be an error (${n} found):\n${err}")
endif()
