enable_testing()
include(GoogleTest)

# vusk_test(NAME SOURCES... LIBS... [ENV K=V]) builds one gtest binary and
# registers each of its cases with ctest, so that ctest -j spreads them; each
# case is labelled NAME, so that ctest -L picks the cases of chosen binaries.
function(vusk_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})  # for tests/fixtures/shell.h
  target_compile_definitions(${name} PRIVATE
    VUSK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VUSK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # An empty ENVIRONMENT value would vanish and shift the pairs after it.
  set(props TIMEOUT 300 LABELS ${name})
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()

# Adds every immediate subdirectory of DIR that has a CMakeLists.txt.
function(vusk_add_subdirectories dir)
  file(GLOB children LIST_DIRECTORIES true "${dir}/*")
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY "${child}" AND EXISTS "${child}/CMakeLists.txt")
      add_subdirectory("${child}")
    endif()
  endforeach()
endfunction()
