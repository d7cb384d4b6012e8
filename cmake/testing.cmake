enable_testing()
include(GoogleTest)

# vusk_test(NAME SOURCES... LIBS... [ENV K=V] UNIT | E2E [SUITE...]) builds one
# gtest binary and registers each of its cases with ctest as NAME.Suite.Case, so
# that ctest -j spreads them and ctest -R '^NAME\.' picks one binary. Every case
# is labelled NAME and either `unit` (runs alone: no registry, no stand-in, no
# kubectl, no other program started) or `e2e`: UNIT for the whole binary, E2E
# alone for the whole binary, E2E with suites for those suites only (the rest
# being unit). There is no default, so that a new binary says which it is.
function(vusk_test name)
  cmake_parse_arguments(T "UNIT" "" "SOURCES;LIBS;ENV;E2E" ${ARGN})
  if("E2E" IN_LIST T_KEYWORDS_MISSING_VALUES)
    set(kind e2e)
  elseif(DEFINED T_E2E)
    set(kind mixed)
  endif()
  if(T_UNIT AND NOT DEFINED kind)
    set(kind unit)
  elseif(T_UNIT OR NOT DEFINED kind)
    message(FATAL_ERROR "vusk_test(${name}): say UNIT or E2E [SUITE...]")
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})  # for tests/fixtures/shell.h
  target_compile_definitions(${name} PRIVATE
    VUSK_SOURCE_DIR="${PROJECT_SOURCE_DIR}" VUSK_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # An empty ENVIRONMENT value would vanish and shift the pairs after it.
  set(props TIMEOUT 300)
  if(T_ENV)
    list(APPEND props ENVIRONMENT "${T_ENV}")
  endif()
  set(discover ${name} TEST_PREFIX "${name}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
  if(kind STREQUAL "mixed")
    # Suite.* and, for parameterised suites, Prefix/Suite.*
    set(filter "")
    foreach(suite IN LISTS T_E2E)
      list(APPEND filter "${suite}.*" "*/${suite}.*")
    endforeach()
    string(JOIN ":" filter ${filter})
    gtest_discover_tests(${discover} TEST_FILTER "${filter}" TEST_LIST ${name}_e2e)
    gtest_discover_tests(${discover} TEST_FILTER "-${filter}" TEST_LIST ${name}_unit)
  else()
    gtest_discover_tests(${discover} TEST_LIST ${name}_${kind})
  endif()
  # Labels are set once the cases are known (a list value cannot pass through
  # PROPERTIES); an unbuilt binary has none.
  set(labels "")
  foreach(k unit e2e)
    string(APPEND labels "if(${name}_${k})\n  set_tests_properties(\${${name}_${k}} PROPERTIES LABELS \"${k};${name}\")\nendif()\n")
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake CONTENT "${labels}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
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
