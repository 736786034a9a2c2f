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

# CORVALOD_UNITY compiles each target's sources in batches of CORVALOD_UNITY_BATCH, one
# translation unit per batch, so the heavy headers (gRPC, protobuf, GoogleTest, JSON) are parsed
# once a batch instead of once a file. The batch files live in the build tree and include the
# sources by their path below the repository root (found through the root on the include path),
# so their text, and __FILE__ in them, is the same in every clone and the compiler cache still
# hits across clones (CMake's own UNITY_BUILD writes absolute paths). scripts/test.sh turns it on.
# In one translation unit, names with internal linkage (anonymous namespaces, static functions)
# of different files of a target meet: a clash shows as a redefinition naming both files (and a
# class of a .cc file with a member of an anonymous-namespace type as -Wsubobject-linkage). Rename
# one, or keep a file out of the batches with
#   set_source_files_properties(x.cc PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# before the target is declared, or a whole target with NO_UNITY in its corvalod_* call.
option(CORVALOD_UNITY "Compile each target's sources in batches (unity build)" OFF)
set(CORVALOD_UNITY_BATCH 8 CACHE STRING "Sources per unity batch")

# corvalod_unity_sources(TARGET VAR sources...): VAR becomes the sources to give the target,
# the eligible ones (.cc files of the source tree) replaced by their batch files.
function(corvalod_unity_sources target var)
  set(sources ${ARGN})
  if(NOT CORVALOD_UNITY)
    set(${var} ${sources} PARENT_SCOPE)
    return()
  endif()
  set(kept)
  set(batched)
  foreach(src IN LISTS sources)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    get_source_file_property(skip ${src} SKIP_UNITY_BUILD_INCLUSION)
    string(FIND "${abs}" "${PROJECT_BINARY_DIR}/" in_build)
    if(abs MATCHES "\\.cc$" AND NOT rel MATCHES "^\\.\\." AND NOT in_build EQUAL 0
       AND EXISTS ${abs} AND NOT skip)
      list(APPEND batched ${rel})
    else()
      list(APPEND kept ${src})
    endif()
  endforeach()
  list(LENGTH batched n)
  if(n LESS 2)
    set(${var} ${sources} PARENT_SCOPE)
    return()
  endif()
  set(unity_files)
  set(index 0)
  set(count 0)
  set(content "")
  foreach(rel IN LISTS batched)
    string(APPEND content "#include \"${rel}\"\n")
    math(EXPR count "${count} + 1")
    if(count EQUAL CORVALOD_UNITY_BATCH)
      set(out ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${index}.cc)
      file(CONFIGURE OUTPUT ${out} CONTENT "${content}" @ONLY)
      list(APPEND unity_files ${out})
      math(EXPR index "${index} + 1")
      set(count 0)
      set(content "")
    endif()
  endforeach()
  if(count GREATER 0)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${index}.cc)
    file(CONFIGURE OUTPUT ${out} CONTENT "${content}" @ONLY)
    list(APPEND unity_files ${out})
  endif()
  set(${var} ${kept} ${unity_files} PARENT_SCOPE)
endfunction()

# CORVALOD_LLD links with LLVM's lld (Debian package lld): the test executables link statically
# against our libraries, and lld links them several times faster than the BFD linker.
option(CORVALOD_LLD "Link with lld" OFF)
if(CORVALOD_LLD)
  add_link_options(-fuse-ld=lld)
endif()

function(corvalod_library)
  cmake_parse_arguments(L "NO_UNITY" "NAME" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  if(NOT L_NO_UNITY)
    corvalod_unity_sources(${L_NAME} L_SOURCES ${L_SOURCES})
  endif()
  add_library(${L_NAME} STATIC ${L_SOURCES})
  target_include_directories(${L_NAME} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${L_NAME} PRIVATE ${CORVALOD_WARNINGS})
  target_link_libraries(${L_NAME} PUBLIC ${L_DEPS} PRIVATE ${L_PRIVATE_DEPS})
endfunction()

function(corvalod_executable)
  cmake_parse_arguments(E "NO_UNITY" "NAME;OUTPUT_NAME" "SOURCES;DEPS" ${ARGN})
  if(NOT E_NO_UNITY)
    corvalod_unity_sources(${E_NAME} E_SOURCES ${E_SOURCES})
  endif()
  add_executable(${E_NAME} ${E_SOURCES})
  target_include_directories(${E_NAME} PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_options(${E_NAME} PRIVATE ${CORVALOD_WARNINGS})
  target_link_libraries(${E_NAME} PRIVATE ${E_DEPS})
  if(E_OUTPUT_NAME)
    set_target_properties(${E_NAME} PROPERTIES OUTPUT_NAME ${E_OUTPUT_NAME})
  endif()
endfunction()

function(corvalod_test)
  cmake_parse_arguments(T "NO_UNITY" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  if(NOT T_NO_UNITY)
    corvalod_unity_sources(${T_NAME} T_SOURCES ${T_SOURCES})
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
