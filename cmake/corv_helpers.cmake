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

# corv_test(name [COST seconds] SOURCES ... DEPS ...): a GoogleTest executable registered with CTest.
# COST is a rough figure of the seconds its cases take, for a binary whose cases take minutes: CTest
# starts the costliest tests first, and on a run without timing history (a fresh clone) it has only
# this figure to tell them from the many cases that take a second.
function(corv_test name)
  cmake_parse_arguments(ARG "" "COST" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} corv_test_support GTest::gtest GTest::gtest_main)
  corv_warnings(${name})
  set(properties ENVIRONMENT "CORV_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(ARG_COST)
    list(APPEND properties COST ${ARG_COST})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# A test whose code under test runs in a child process (the headless driver, built as it ships):
# its own sources only build requests and compare answers, so they are compiled without optimisation,
# which takes a third less time for these large files of JSON literals and assertions.
function(corv_unoptimised_test_sources target)
  target_compile_options(${target} PRIVATE -O0)
endfunction()
