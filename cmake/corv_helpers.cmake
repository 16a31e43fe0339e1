# Shared build settings for the project's own targets.

# Warnings are errors in our code (not in third-party headers, which come in as SYSTEM).
function(corv_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
endfunction()

# corv_library(name SOURCES ... DEPS ...): a static library whose public headers are found from the
# repository root ("core/json/write.h").
function(corv_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  corv_warnings(${name})
endfunction()

# corv_test(name SOURCES ... DEPS ...): a GoogleTest executable registered with CTest.
function(corv_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} corv_test_support GTest::gtest GTest::gtest_main)
  corv_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "CORV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
