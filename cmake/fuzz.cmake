# Compiler settings of a fuzz build (CORVALOD_FUZZ): every object carries libFuzzer's coverage
# counters and the address and undefined-behaviour checks; only the fuzz executables link the
# libFuzzer driver (corvalod_fuzz_target in test/fuzz).

# libstdc++ 12 offers std::expected only when __cpp_concepts says 202002L. Clang before 19 says
# 201907L although from clang 16 on it implements what <expected> relies on (conditionally
# trivial special members), so the value is raised for such a compiler. Clang 14 and 15 cannot
# compile <expected> at all and are refused.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "CORVALOD_FUZZ needs clang 16 or newer for std::expected (found ${CMAKE_CXX_COMPILER_VERSION})")
endif()
include(CheckCXXSourceCompiles)
set(CMAKE_REQUIRED_FLAGS "-std=c++2b")
check_cxx_source_compiles("#include <expected>
int main() { std::expected<int, int> e = 1; return *e - 1; }" CORVALOD_HAS_EXPECTED)
unset(CMAKE_REQUIRED_FLAGS)
if(NOT CORVALOD_HAS_EXPECTED)
  add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L)
endif()

add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
  -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
# The tree is another compiler's: its warnings are shown but do not stop the fuzz build.
set(CORVALOD_FUZZ_NO_WERROR ON)
