# Compiler settings shared by every target, and the two helpers that declare a
# component library and its unit tests.

# ccache unless the developer chose another launcher (-DCMAKE_CXX_COMPILER_LAUNCHER=).
find_program(CCACHE_PROGRAM ccache)
if(CCACHE_PROGRAM AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${CCACHE_PROGRAM})
endif()

# ccache shares results between checkouts in different folders through
# CCACHE_BASEDIR and CCACHE_NOHASHDIR (set by the Makefile); no option here may
# name the checkout's path, or every clone would compile anew.

add_compile_options(-Wall -Wextra -Wpedantic)

if(VORLANE_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# libFuzzer guides itself by the coverage of the code under test: every library is
# instrumented, and only the fuzz programs link libFuzzer's own main.
if(VORLANE_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VORLANE_FUZZ needs clang (the fuzz preset uses clang++-16; scripts/install-deps --fuzz)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  # clang 16 implements what libstdc++ 12's <expected> needs (conditionally trivial
  # special members) but still announces the older concepts level, which hides
  # std::expected; it is announced by hand.
  if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    add_compile_options(-Wno-macro-redefined -D__cpp_concepts=202002L)
  endif()
endif()

# vorlane_component(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...] [HEAVY_SOURCES ...])
# Declares the static library vorlane_<name>. Public headers live in the folder's
# include/ directory when it has one (included as "vorlane/<name>/x.hpp"); a server
# component keeps them beside its sources, included as "<name>/x.hpp".
# HEAVY_SOURCES are compiled without UndefinedBehaviorSanitizer: Beast translation
# units take ten minutes under it (AddressSanitizer stays on).
function(vorlane_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS;HEAVY_SOURCES" ${ARGN})
  set(target vorlane_${name})
  add_library(${target} STATIC ${ARG_SOURCES} ${ARG_HEAVY_SOURCES})
  add_library(vorlane::${name} ALIAS ${target})
  if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  else()
    cmake_path(GET CMAKE_CURRENT_SOURCE_DIR PARENT_PATH parent)
    target_include_directories(${target} PUBLIC ${parent})
  endif()
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  if(VORLANE_SANITIZE AND ARG_HEAVY_SOURCES)
    set_source_files_properties(${ARG_HEAVY_SOURCES} TARGET_DIRECTORY ${target}
      PROPERTIES COMPILE_OPTIONS "-fno-sanitize=undefined")
  endif()
endfunction()

# A test program's own code runs once per test case, so its speed does not matter,
# while under the sanitizers the optimiser takes most of its compile time (a hub
# test file: 48 s of CPU at -O1, 22 s at -O0). Test sources are therefore built
# without it; the libraries they test keep the build type's flags. The sanitizers
# stay on: AddressSanitizer checks every access at -O0.
set(VORLANE_TEST_CODE_OPTIONS -O0 CACHE STRING "Compile options added to test programs' own sources")

# A test program's files share their fixtures and the heavy headers behind them
# (Asio, the hub, GoogleTest): parsing those and instantiating the fixtures'
# templates once per file was most of a test file's compile time (the hub's nine
# test files: 33 s of CPU together, 140 s one by one). So a test program's
# sources are compiled as one unit; editing one test file rebuilds its program's
# unit. Names local to a test file must therefore be unique within its program
# (the compiler reports a clash at once).
set(VORLANE_TEST_UNITY_BATCH 0 CACHE STRING "Test sources compiled together in one unit (0: all of a program's)")

# vorlane_test(<name> SOURCES ... DEPS ... [LABELS ...])
# One GoogleTest executable; each test case becomes a CTest test.
function(vorlane_test name)
  if(NOT VORLANE_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_options(${name} PRIVATE ${VORLANE_TEST_CODE_OPTIONS})
  set_target_properties(${name} PROPERTIES
    UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${VORLANE_TEST_UNITY_BATCH})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${ARG_LABELS}")
endfunction()
