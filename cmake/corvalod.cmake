# Project helpers.
#
#   corvalod_library(NAME corvalod_x SOURCES a.cc ... DEPS ...)
#     A static library of our own code, warnings as errors.
#   corvalod_test(NAME x_test SOURCES x_test.cc DEPS ... LABELS unit|root|e2e [tsan] [TIMEOUT s])
#     A GoogleTest executable whose tests are registered with ctest under the labels (joined into
#     one, "unit-tsan"). `tsan` marks the concurrent components that scripts/test.sh runs again
#     under ThreadSanitizer.

set(CORVALOD_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
if(CORVALOD_FUZZ_NO_WERROR)
  set(CORVALOD_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
endif()

# Build time. CI builds a clean clone on as few as two cores, through the compiler cache that
# scripts/test.sh keeps on the machine (a cold cache must still fit the time limit).
# CORVALOD_LINE_TABLES keeps only line tables as debug information (-g1): backtraces and sanitizer
# reports keep their files and lines, object files shrink to about a quarter, and a cold build
# takes about a quarter less compiler time (measured on two cores: 1330 s of CPU with -g, 1010 s
# with -g1). scripts/test.sh sets it. (Precompiled headers of protobuf, gRPC, JSON, GoogleTest
# and the API were tried as well: with GCC 12 they saved about 3% more and raised flow warnings
# from the standard headers that a build without them does not show.)
option(CORVALOD_LINE_TABLES "Reduce debug information to line tables (-g1)" OFF)
if(CORVALOD_LINE_TABLES)
  # After the build type's -g, so it wins.
  add_compile_options(-g1)
endif()

function(corvalod_library)
  cmake_parse_arguments(L "" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${L_NAME} STATIC ${L_SOURCES})
  target_include_directories(${L_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${L_NAME} PRIVATE ${CORVALOD_WARNINGS})
  target_link_libraries(${L_NAME} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
endfunction()

function(corvalod_executable)
  cmake_parse_arguments(E "" "NAME;OUTPUT_NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${E_NAME} ${E_SOURCES})
  target_include_directories(${E_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${E_NAME} PRIVATE ${CORVALOD_WARNINGS})
  target_link_libraries(${E_NAME} PRIVATE ${E_DEPS})
  if(E_OUTPUT_NAME)
    set_target_properties(${E_NAME} PROPERTIES OUTPUT_NAME ${E_OUTPUT_NAME})
  endif()
endfunction()

function(corvalod_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${T_NAME} PRIVATE ${CORVALOD_WARNINGS})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} corvalod_test_support GTest::gmock GTest::gtest_main)
  # gtest_discover_tests flattens its properties into one list, so a second label would come out
  # as a property of its own: the labels become one, joined by "-" ("unit-tsan"). `ctest -L`
  # takes a regular expression, so `-L unit` and `-L tsan` both select "unit-tsan".
  list(JOIN T_LABELS "-" labels)
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
  foreach(label IN LISTS T_LABELS)
    set_property(GLOBAL APPEND PROPERTY CORVALOD_TESTS_${label} ${T_NAME})
  endforeach()
endfunction()

# After every folder has joined: a target `tests-<label>` for each label that builds just that
# label's test executables (and what they start), so a sanitizer build compiles only the tier it
# runs: `cmake --build build-tsan --target tests-tsan && ctest -L tsan`.
function(corvalod_label_targets)
  foreach(label IN ITEMS unit root e2e tsan)
    get_property(targets GLOBAL PROPERTY CORVALOD_TESTS_${label})
    add_custom_target(tests-${label})
    if(targets)
      add_dependencies(tests-${label} ${targets})
    endif()
  endforeach()
endfunction()
