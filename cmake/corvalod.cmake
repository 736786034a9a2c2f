# Project helpers.
#
#   corvalod_library(NAME corvalod_x SOURCES a.cc ... DEPS ...)
#     A static library of our own code, warnings as errors.
#   corvalod_test(NAME x_test SOURCES x_test.cc DEPS ... LABELS unit|root|e2e [tsan] [TIMEOUT s])
#     GoogleTest sources whose tests are registered with ctest under the labels (joined into
#     one, "unit-tsan"), compiled into the executable of their folder and tier (below). `tsan`
#     marks the concurrent components that scripts/test.sh runs again under ThreadSanitizer.

set(CORVALOD_WARNINGS -Wall -Wextra -Werror -Wno-missing-field-initializers)
if(CORVALOD_FUZZ_NO_WERROR)
  set(CORVALOD_WARNINGS -Wall -Wextra -Wno-missing-field-initializers)
endif()

# Build time. CI builds a clean clone on as few as two cores, through the compiler cache that
# scripts/test.sh keeps on the machine (a cold cache must still fit the time limit).
# CORVALOD_LINE_TABLES keeps only line tables as debug information (-g1): backtraces and sanitizer
# reports keep their files and lines, object files shrink to about a quarter, and a cold build
# takes about a quarter less compiler time (measured on two cores: 1330 s of CPU with -g, 1010 s
# with -g1). scripts/test.sh sets it.
option(CORVALOD_LINE_TABLES "Reduce debug information to line tables (-g1)" OFF)
if(CORVALOD_LINE_TABLES)
  # After the build type's -g, so it wins.
  add_compile_options(-g1)
endif()

# CORVALOD_GCC_LAZY_GC makes GCC collect its own garbage less often: first when its heap reaches
# 512 MiB instead of 128 MiB, then each time it has doubled (GCC's default on a machine with a
# gigabyte or more). Collection took some 7% of a large unity batch's compile time (-ftime-report);
# such a batch's peak memory grows by about a fifth (1.0 to 1.2 GB), the largest compile of a tree
# stays about where it was (1.8 GB). scripts/test.sh sets it in every GCC tree.
option(CORVALOD_GCC_LAZY_GC "GCC collects its garbage less often (faster, a little more memory)" OFF)
if(CORVALOD_GCC_LAZY_GC AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(--param=ggc-min-expand=100 --param=ggc-min-heapsize=524288)
endif()

# CORVALOD_UNITY compiles each target's sources in batches of CORVALOD_UNITY_BATCH, one
# translation unit per batch, so the heavy headers (gRPC, protobuf, GoogleTest, JSON) are parsed
# once a batch instead of once a file. The batch files live in the build tree and include the
# sources by their path below the repository root (found through the root on the include path),
# so their text, and __FILE__ in them, is the same in every clone and the compiler cache still
# hits across clones (CMake's own UNITY_BUILD writes absolute paths). scripts/test.sh turns it on
# in every GCC tree; without it (the default) each source compiles on its own, as in a developer's
# build, which so catches a source that compiles only after another file of its batch.
# A test group's files share batches (corvalod_finish_tests): a test's own definitions wrap its
# files there as #define/#undef lines, so they reach the test's sources but not a header an
# earlier file of the batch included first; a test whose definitions a header must see takes
# NO_UNITY. In one translation unit, names with internal linkage (anonymous namespaces, static
# functions, using-declarations in an anonymous namespace) of different files of a target or a
# test group meet: a clash shows as a redefinition naming both files (and a
# class of a .cc file with a member of an anonymous-namespace type as -Wsubobject-linkage). Rename
# one, or keep a file out of the batches with
#   set_source_files_properties(x.cc PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
# before the target is declared, or a whole target with NO_UNITY in its corvalod_* call.
option(CORVALOD_UNITY "Compile each target's sources in batches (unity build)" OFF)
# Larger batches change little: few targets or test groups have more than eight sources (the
# regular tree compiles 212 batches and lone sources at 8, 206 at 16, 204 at 32 or more).
set(CORVALOD_UNITY_BATCH 8 CACHE STRING "Sources per unity batch")

# CORVALOD_TEST_OPTIMIZE: optimisation flags for the sources of the test executables alone (after
# the build type's, so they win), e.g. -Og. The libraries, daemons, fakes and helpers they drive
# keep the build type's optimisation. At -O2 most of a test file's compile time goes into
# optimising its test bodies (GoogleTest's assertions expand to a great deal of code that runs
# once); -Og compiles a test batch in about half the time. scripts/test.sh sets it in the
# regular and ThreadSanitizer trees; a developer's build leaves it empty.
set(CORVALOD_TEST_OPTIMIZE "" CACHE STRING "Optimisation flags for test sources (e.g. -Og)")

# CORVALOD_PCH precompiles the heavy headers (the standard library's, protobuf, gRPC, JSON and,
# for the test executables, GoogleTest) once per tree and flag set, and every C++ source of our
# libraries, executables and test executables starts from them (GCC's -include of the header
# whose .gch lies beside it). A precompiled header only serves compiles whose flags match those it
# was made with, so there are two: corvalod_pch_lib for the libraries and executables, and
# corvalod_pch_test, with the test sources' CORVALOD_TEST_OPTIMIZE, for the test executables.
# GCC rejects a header that does not match (-Winvalid-pch, an error with -Werror), so a mismatch
# fails the build rather than slowing it. Through ccache the .gch files are cached as well when
# its sloppiness includes pch_defines,time_macros (scripts/test.sh); with -fpch-preprocess its
# preprocessor pass names the .gch instead of expanding the headers again. Sources with options of
# their own compile without. As with the unity batches, a build without it (the default) catches
# a source that lacks an include the precompiled headers gave it.
# scripts/test.sh sets it in the sanitizer trees, whose unity batches spend much of their time
# parsing (cold on two cores: ASan 17:14 to 16:06, TSan 8:37 to 7:08; README). Not in the regular
# tree: at -O2 GCC 12 reports -Warray-bounds inside the standard headers (basic_string's memcpy)
# when they come from a precompiled header, which a build without one does not.
option(CORVALOD_PCH "Precompile the heavy headers (GCC)" OFF)
set(CORVALOD_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring> <deque>
  <expected> <filesystem> <fstream> <functional> <future> <iostream> <limits> <map> <memory>
  <mutex> <optional> <random> <regex> <set> <shared_mutex> <sstream> <string> <string_view>
  <thread> <tuple> <unordered_map> <utility> <variant> <vector>
  <nlohmann/json.hpp>
  <google/protobuf/arena.h> <google/protobuf/generated_enum_reflection.h>
  <google/protobuf/generated_message_reflection.h> <google/protobuf/message.h>
  <google/protobuf/repeated_field.h> <google/protobuf/text_format.h>
  <google/protobuf/util/json_util.h>
  <grpcpp/client_context.h> <grpcpp/completion_queue.h> <grpcpp/generic/async_generic_service.h>
  <grpcpp/impl/codegen/proto_utils.h> <grpcpp/server_context.h> <grpcpp/support/async_stream.h>
  <grpcpp/support/async_unary_call.h> <grpcpp/support/client_callback.h>
  <grpcpp/support/method_handler.h> <grpcpp/support/server_callback.h>
  <grpcpp/support/status.h> <grpcpp/support/sync_stream.h>)
if(CORVALOD_PCH)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    message(FATAL_ERROR "CORVALOD_PCH is made for GCC")
  endif()
  # -pthread (which defines _REENTRANT) reaches most targets through the libraries they link and
  # the headers' own targets: given to every C++ compile, the flags agree with the headers'.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fpch-preprocess> $<$<COMPILE_LANGUAGE:CXX>:-pthread>)
  set(pch_stub ${PROJECT_BINARY_DIR}/corvalod_pch_stub.cc)
  file(CONFIGURE OUTPUT ${pch_stub}
    CONTENT "// Carries a precompiled header that other targets reuse.\n")
  add_library(corvalod_pch_lib OBJECT ${pch_stub})
  target_compile_options(corvalod_pch_lib PRIVATE ${CORVALOD_WARNINGS})
  target_link_libraries(corvalod_pch_lib PRIVATE gRPC::grpc++ protobuf::libprotobuf
    nlohmann_json::nlohmann_json)
  target_precompile_headers(corvalod_pch_lib PRIVATE ${CORVALOD_PCH_HEADERS})
  add_library(corvalod_pch_test OBJECT ${pch_stub})
  target_compile_options(corvalod_pch_test PRIVATE ${CORVALOD_WARNINGS} ${CORVALOD_TEST_OPTIMIZE})
  target_link_libraries(corvalod_pch_test PRIVATE gRPC::grpc++ protobuf::libprotobuf
    nlohmann_json::nlohmann_json GTest::gmock GTest::gtest)
  target_precompile_headers(corvalod_pch_test PRIVATE ${CORVALOD_PCH_HEADERS}
    <gmock/gmock.h> <gtest/gtest.h>)
endif()

# corvalod_use_pch(TARGET lib|test): TARGET's C++ sources start from that precompiled header,
# but for generated ones other than the unity batches (embedded bytes, generated code): loading
# the header costs about a second and a half of compile time, more than such a source takes.
function(corvalod_use_pch target kind)
  if(NOT CORVALOD_PCH)
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM corvalod_pch_${kind})
  get_target_property(sources ${target} SOURCES)
  foreach(src IN LISTS sources)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    string(FIND "${abs}" "${PROJECT_BINARY_DIR}/" in_build)
    if(in_build EQUAL 0 AND NOT abs MATCHES "/unity/[^/]*$")
      set_source_files_properties(${src} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
endfunction()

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
  list(TRANSFORM batched PREPEND "|${PROJECT_SOURCE_DIR}/")
  corvalod_write_batches(${target} unity_files "" ${batched})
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
  corvalod_use_pch(${L_NAME} lib)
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
  corvalod_use_pch(${E_NAME} lib)
  if(E_OUTPUT_NAME)
    set_target_properties(${E_NAME} PROPERTIES OUTPUT_NAME ${E_OUTPUT_NAME})
  endif()
endfunction()

# Test executables. Each corvalod_test() call declares a test NAME, but its sources are compiled
# into one executable per package folder, label set and time limit (the group): a folder's unit
# tests link once, and in a unity build their sources share batches, so the heavy headers are
# parsed once a batch rather than once a test file. ctest still lists every test by its name with
# the labels and time limit of its call (gtest_discover_tests on the group), and runs each in a
# process of its own, as before.
#
# NAME stays a target that carries what the folder adds to the test after the call
# (target_compile_definitions, target_compile_options, target_include_directories,
# target_link_libraries, target_link_options, add_dependencies; not sources): when the folder's CMakeLists.txt has been read, the
# group takes them over (corvalod_finish_tests), the definitions, options and include folders for
# NAME's own sources only. Building NAME builds the group's executable. The executable is
# <build>/<folder>/<labels>_tests ("unit-tsan_tests", "root_600s_tests" for a time limit other
# than 300 s); <build>/test-groups.tsv maps each NAME to it.
#
# Static initialisers of every file of a group run in each test process, and names of one
# group's files meet at link time: a TEST or a namespace-scope definition that two files of a
# group share is a duplicate symbol. A file's helpers belong in an anonymous namespace (in a
# unity build, two files of one batch that both define a helper of the same name there clash
# too: rename one).
set(CORVALOD_TEST_STUB ${PROJECT_BINARY_DIR}/corvalod_test_stub.cc)
file(CONFIGURE OUTPUT ${CORVALOD_TEST_STUB}
  CONTENT "// Compiled into each test's carrier target; its tests live in the group executable.\n")
file(WRITE ${PROJECT_BINARY_DIR}/test-groups.tsv.in "")

function(corvalod_test)
  cmake_parse_arguments(T "NO_UNITY" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # gtest_discover_tests flattens its properties into one list, so a second label would come out
  # as a property of its own: the labels become one, joined by "-" ("unit-tsan"). `ctest -L`
  # takes a regular expression, so `-L unit` and `-L tsan` both select "unit-tsan".
  list(JOIN T_LABELS "-" labels)
  set(kind ${labels})
  if(NOT T_TIMEOUT EQUAL 300)
    string(APPEND kind "_${T_TIMEOUT}s")
  endif()
  file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  string(MAKE_C_IDENTIFIER "${dir}_${kind}_tests" group)

  # The carrier: NAME as a target the folder can add to. Its one source is empty.
  add_library(${T_NAME} OBJECT ${CORVALOD_TEST_STUB})
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} corvalod_test_support GTest::gmock GTest::gtest_main)

  set(sources)
  set(alone)
  foreach(src IN LISTS T_SOURCES)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND sources ${abs})
    get_source_file_property(skip ${src} SKIP_UNITY_BUILD_INCLUSION)
    if(T_NO_UNITY OR skip)
      list(APPEND alone ${abs})
    endif()
  endforeach()
  set_target_properties(${T_NAME} PROPERTIES
    CORVALOD_TEST_SOURCES "${sources}" CORVALOD_TEST_ALONE "${alone}" CORVALOD_TEST_GROUP ${group})

  get_property(groups DIRECTORY PROPERTY CORVALOD_TEST_GROUPS)
  if(NOT groups)
    cmake_language(DEFER CALL corvalod_finish_tests)
  endif()
  if(NOT group IN_LIST groups)
    set_property(DIRECTORY APPEND PROPERTY CORVALOD_TEST_GROUPS ${group})
    set_property(DIRECTORY PROPERTY CORVALOD_TEST_GROUP_${group}_KIND ${kind})
    set_property(DIRECTORY PROPERTY CORVALOD_TEST_GROUP_${group}_LABELS ${T_LABELS})
    set_property(DIRECTORY PROPERTY CORVALOD_TEST_GROUP_${group}_TIMEOUT ${T_TIMEOUT})
  endif()
  set_property(DIRECTORY APPEND PROPERTY CORVALOD_TEST_GROUP_${group}_MEMBERS ${T_NAME})
endfunction()

# corvalod_define_lines(VAR definitions...): VAR becomes the #define lines of the definitions (as
# given to target_compile_definitions: NAME or NAME=VALUE) and UNDEF_VAR the #undef lines.
function(corvalod_define_lines var)
  set(defines "")
  set(undefs "")
  foreach(def IN LISTS ARGN)
    if(def MATCHES "^([A-Za-z_][A-Za-z0-9_]*)=(.*)$")
      string(APPEND defines "#define ${CMAKE_MATCH_1} ${CMAKE_MATCH_2}\n")
      string(APPEND undefs "#undef ${CMAKE_MATCH_1}\n")
    elseif(def MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
      string(APPEND defines "#define ${def} 1\n")
      string(APPEND undefs "#undef ${def}\n")
    else()
      message(FATAL_ERROR "test definition '${def}' is neither NAME nor NAME=VALUE")
    endif()
  endforeach()
  set(${var} "${defines}" PARENT_SCOPE)
  set(UNDEF_${var} "${undefs}" PARENT_SCOPE)
endfunction()

# corvalod_write_batches(GROUP VAR PREFIX entries...): writes the unity batch files of a group,
# CORVALOD_UNITY_BATCH sources each; an entry is "member|source" (absolute), and a test member's
# definitions (its carrier's COMPILE_DEFINITIONS) wrap its sources as #define/#undef lines; an
# entry without a member ("|source") is included as it is. VAR becomes the batch files.
function(corvalod_write_batches group var prefix)
  set(files)
  set(index 0)
  set(count 0)
  set(content "")
  foreach(entry IN LISTS ARGN)
    string(REPLACE "|" ";" parts "${entry}")
    list(GET parts 0 member)
    list(GET parts 1 abs)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    set(defs)
    if(member)
      corvalod_own_property(defs ${member} COMPILE_DEFINITIONS)
    endif()
    if(defs)
      corvalod_define_lines(lines ${defs})
      string(APPEND content "${lines}#include \"${rel}\"\n${UNDEF_lines}")
    else()
      string(APPEND content "#include \"${rel}\"\n")
    endif()
    math(EXPR count "${count} + 1")
    if(count EQUAL CORVALOD_UNITY_BATCH)
      set(out ${CMAKE_CURRENT_BINARY_DIR}/unity/${group}_${prefix}${index}.cc)
      file(GENERATE OUTPUT ${out} CONTENT "${content}")
      list(APPEND files ${out})
      math(EXPR index "${index} + 1")
      set(count 0)
      set(content "")
    endif()
  endforeach()
  if(count GREATER 0)
    set(out ${CMAKE_CURRENT_BINARY_DIR}/unity/${group}_${prefix}${index}.cc)
    file(GENERATE OUTPUT ${out} CONTENT "${content}")
    list(APPEND files ${out})
  endif()
  set(${var} ${files} PARENT_SCOPE)
endfunction()

# corvalod_own_property(VAR TARGET PROPERTY): VAR becomes the target's PROPERTY less the entries
# it took over from its folder's property of that name when it was declared.
function(corvalod_own_property var target property)
  get_target_property(values ${target} ${property})
  if(NOT values)
    set(values)
  endif()
  get_directory_property(inherited ${property})
  if(inherited)
    list(REMOVE_ITEM values ${inherited})
  endif()
  set(${var} ${values} PARENT_SCOPE)
endfunction()

# Run when a folder's CMakeLists.txt has been read: one executable for each group of the folder.
function(corvalod_finish_tests)
  get_property(groups DIRECTORY PROPERTY CORVALOD_TEST_GROUPS)
  file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  foreach(group IN LISTS groups)
    get_property(kind DIRECTORY PROPERTY CORVALOD_TEST_GROUP_${group}_KIND)
    get_property(labels DIRECTORY PROPERTY CORVALOD_TEST_GROUP_${group}_LABELS)
    get_property(timeout DIRECTORY PROPERTY CORVALOD_TEST_GROUP_${group}_TIMEOUT)
    get_property(members DIRECTORY PROPERTY CORVALOD_TEST_GROUP_${group}_MEMBERS)
    set(plain)       # batched together
    set(defined)     # batched together, each source wrapped in its test's definitions
    set(sources)     # compiled as they are
    set(seen)
    set(link)
    set(link_options)
    set(deps)
    foreach(member IN LISTS members)
      get_target_property(member_sources ${member} CORVALOD_TEST_SOURCES)
      get_target_property(alone ${member} CORVALOD_TEST_ALONE)
      # What the folder added to NAME itself; the folder's own settings reach the group anyway.
      corvalod_own_property(defs ${member} COMPILE_DEFINITIONS)
      corvalod_own_property(opts ${member} COMPILE_OPTIONS)
      corvalod_own_property(incs ${member} INCLUDE_DIRECTORIES)
      get_target_property(libs ${member} LINK_LIBRARIES)
      corvalod_own_property(lopts ${member} LINK_OPTIONS)
      if(lopts)
        list(APPEND link_options ${lopts})
      endif()
      # Sources added to NAME after the call would compile into the carrier, not the group.
      get_target_property(carried ${member} SOURCES)
      if(NOT carried STREQUAL CORVALOD_TEST_STUB)
        message(FATAL_ERROR "test ${member} in ${dir}: give its sources in corvalod_test(SOURCES ...), not through target_sources")
      endif()
      get_target_property(mdeps ${member} MANUALLY_ADDED_DEPENDENCIES)
      list(APPEND link ${libs})
      if(mdeps)
        list(APPEND deps ${mdeps})
      endif()
      foreach(abs IN LISTS member_sources)
        # A source several tests of the group list (a shared helper) is compiled once, which
        # needs the same settings for each.
        string(MD5 key "${abs}")
        set(settings "${defs}|${opts}|${incs}")
        if(abs IN_LIST seen)
          if(NOT settings STREQUAL settings_${key})
            message(FATAL_ERROR "${abs} is a source of two tests of ${dir} (${kind}) with different definitions, options or include folders")
          endif()
          continue()
        endif()
        list(APPEND seen ${abs})
        set(settings_${key} "${settings}")
        if(defs)
          set_source_files_properties(${abs} PROPERTIES COMPILE_DEFINITIONS "${defs}")
        endif()
        if(opts)
          set_source_files_properties(${abs} PROPERTIES COMPILE_OPTIONS "${opts}"
            SKIP_PRECOMPILE_HEADERS ON)
        endif()
        if(incs)
          set_source_files_properties(${abs} PROPERTIES INCLUDE_DIRECTORIES "${incs}")
        endif()
        file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
        string(FIND "${abs}" "${PROJECT_BINARY_DIR}/" in_build)
        if(NOT CORVALOD_UNITY OR abs IN_LIST alone OR opts OR incs OR NOT abs MATCHES "\\.cc$"
           OR rel MATCHES "^\\.\\." OR in_build EQUAL 0)
          list(APPEND sources ${abs})
        elseif(defs)
          list(APPEND defined "${member}|${abs}")
        else()
          list(APPEND plain "${member}|${abs}")
        endif()
      endforeach()
    endforeach()
    # A lone source gains nothing from a batch; it keeps its name in the build tree.
    foreach(part IN ITEMS plain defined)
      list(LENGTH ${part} n)
      if(n EQUAL 1)
        string(REGEX REPLACE "^[^|]*\\|" "" abs "${${part}}")
        list(APPEND sources ${abs})
        set(${part})
      endif()
    endforeach()
    corvalod_write_batches(${group} plain_batches "" ${plain})
    corvalod_write_batches(${group} defined_batches "d" ${defined})
    add_executable(${group} ${sources} ${plain_batches} ${defined_batches})
    set_target_properties(${group} PROPERTIES OUTPUT_NAME ${kind}_tests)
    target_include_directories(${group} PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_options(${group} PRIVATE ${CORVALOD_WARNINGS} ${CORVALOD_TEST_OPTIMIZE})
    corvalod_use_pch(${group} test)
    list(REMOVE_DUPLICATES link)
    target_link_libraries(${group} PRIVATE ${link})
    if(link_options)
      list(REMOVE_DUPLICATES link_options)
      target_link_options(${group} PRIVATE ${link_options})
    endif()
    if(deps)
      list(REMOVE_DUPLICATES deps)
      add_dependencies(${group} ${deps})
    endif()
    foreach(member IN LISTS members)
      add_dependencies(${member} ${group})
      file(APPEND ${PROJECT_BINARY_DIR}/test-groups.tsv.in "${dir}/${member}\t${dir}/${kind}_tests\n")
    endforeach()
    list(JOIN labels "-" joined)
    gtest_discover_tests(${group}
      PROPERTIES LABELS "${joined}" TIMEOUT ${timeout}
      DISCOVERY_TIMEOUT 60)
    foreach(label IN LISTS labels)
      set_property(GLOBAL APPEND PROPERTY CORVALOD_TESTS_${label} ${group})
    endforeach()
  endforeach()
endfunction()

# After every folder has joined: a target `tests-<label>` for each label that builds just that
# label's test executables (and what they start), so a sanitizer build compiles only the tier it
# runs: `cmake --build build-tsan --target tests-tsan && ctest -L tsan`.
function(corvalod_label_targets)
  configure_file(${PROJECT_BINARY_DIR}/test-groups.tsv.in ${PROJECT_BINARY_DIR}/test-groups.tsv COPYONLY)
  foreach(label IN ITEMS unit root e2e tsan)
    get_property(targets GLOBAL PROPERTY CORVALOD_TESTS_${label})
    add_custom_target(tests-${label})
    if(targets)
      add_dependencies(tests-${label} ${targets})
    endif()
  endforeach()
endfunction()
