# Build information fixed at configure time: Version from the nearest v-tag when
# it is a valid version, else the project version; SHA the first nine hex digits
# of HEAD, or nine zeros outside git.
set(VUSK_VERSION "v${PROJECT_VERSION}")
set(VUSK_SHA "000000000")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} describe --tags --match "v[0-9]*"
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE _describe
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(_rc EQUAL 0 AND _describe MATCHES "^v(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)(-[0-9A-Za-z.-]+)?$")
    set(VUSK_VERSION "${_describe}")
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE _head
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc)
  if(_rc EQUAL 0 AND _head MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${_head}" 0 9 VUSK_SHA)
  endif()
endif()
message(STATUS "vusk build info: ${VUSK_VERSION} ${VUSK_SHA}")
