# Shared build rules: warnings, sanitizers, component tests, fuzzers.

add_compile_options(-Wall -Wextra -Werror)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 reports false -Wrestrict overlaps inside std::string at -O3 (fixed in GCC 13).
  add_compile_options(-Wno-restrict)
endif()

if(SANITIZE STREQUAL "asan")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 reports false maybe-uninitialized warnings in instrumented standard headers.
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
elseif(SANITIZE STREQUAL "tsan")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT SANITIZE STREQUAL "")
  message(FATAL_ERROR "SANITIZE must be '', 'asan' or 'tsan'")
endif()

if(BUILD_FUZZERS)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "BUILD_FUZZERS needs clang (libFuzzer)")
  endif()
  if(SANITIZE STREQUAL "tsan")
    message(FATAL_ERROR "the fuzzers run under AddressSanitizer, not with SANITIZE=tsan")
  endif()
  # Every library is instrumented for coverage and checked by ASan/UBSan, so the tests and
  # the fuzzers of one build link the same objects.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

set(HEAVY_TEST_SLOTS 1 CACHE STRING "The share of CTest's -j that one test of a whole swarm, player or browser run takes (cmake/heavy_tests.cmake)")
set(TEST_CODE_OPTIONS "" CACHE STRING "Compile options of the component test programs' own sources (the libraries they test keep the build type's)")

# add_component_tests(<component> LIBS <libs...>)
# One GoogleTest executable per component from <component>/tests/*.cpp, every test
# registered with CTest under the label <component>. Helper programs that tests start
# live in tests/helpers/ and are added by the component itself.
function(add_component_tests component)
  if(NOT BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${component}_tests ${sources})
  target_compile_options(${component}_tests PRIVATE ${TEST_CODE_OPTIONS})
  target_link_libraries(${component}_tests PRIVATE ${ARG_LIBS} testing_main GTest::gtest GTest::gmock Threads::Threads)
  gtest_discover_tests(${component}_tests
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${component} TIMEOUT 300)
  weigh_heavy_tests(${component}_tests)
endfunction()

# weigh_heavy_tests(<test program>)
# Gives the whole-program tests of a GoogleTest program that gtest_discover_tests registered
# their share of CTest's -j (cmake/heavy_tests.cmake). Runs after the discovery that CTest
# does at its start, on the names it found.
function(weigh_heavy_tests target)
  set(weights ${CMAKE_CURRENT_BINARY_DIR}/${target}_weights.cmake)
  file(WRITE ${weights} "set(discovered_tests \"\${${target}_TESTS}\")\n"
                        "set(heavy_test_slots ${HEAVY_TEST_SLOTS})\n"
                        "include(${PROJECT_SOURCE_DIR}/cmake/heavy_tests.cmake)\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${weights})
endfunction()

# add_fuzzer(<name> SOURCES <files...> LIBS <libs...> [SHARES n])
# A libFuzzer target, run by CTest under the label "fuzz". The fuzzing phase has one wall
# time, FUZZ_TOTAL_SECONDS, for FUZZ_SLOTS fuzzers side by side: each fuzzer runs for its
# shares (default 1) of it, so a machine with more cores fuzzes each one longer and a small
# one stays within the same bound. Each corpus lives under FUZZ_CORPUS_ROOT: outside the
# tree it outlives a clone, and a run goes on from the coverage the runs before it reached.
set(FUZZ_TOTAL_SECONDS 240 CACHE STRING "Wall time of the whole fuzzing phase")
set(FUZZ_SLOTS 1 CACHE STRING "Fuzzers CTest runs side by side (its -j)")
set(FUZZ_MIN_SECONDS 5 CACHE STRING "The least time one fuzzer runs, however many there are")
set(FUZZ_CORPUS_ROOT "" CACHE PATH "Folder of the fuzzers' corpora (empty: the build folder)")
function(add_fuzzer name)
  if(NOT BUILD_FUZZERS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SHARES" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SHARES)
    set(ARG_SHARES 1)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  add_dependencies(fuzzers ${name})
  get_property(fuzzers GLOBAL PROPERTY PROJECT_FUZZERS)
  if(NOT fuzzers)
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _add_fuzzer_tests)
  endif()
  set_property(GLOBAL APPEND PROPERTY PROJECT_FUZZERS "${name}:${ARG_SHARES}:${CMAKE_CURRENT_BINARY_DIR}")
endfunction()

# Once every fuzzer is known: the time of one share, and a test per fuzzer.
function(_add_fuzzer_tests)
  get_property(fuzzers GLOBAL PROPERTY PROJECT_FUZZERS)
  set(shares 0)
  foreach(entry ${fuzzers})
    string(REPLACE ":" ";" fields ${entry})
    list(GET fields 1 n)
    math(EXPR shares "${shares} + ${n}")
  endforeach()
  math(EXPR share_seconds "${FUZZ_TOTAL_SECONDS} * ${FUZZ_SLOTS} / ${shares}")
  foreach(entry ${fuzzers})
    string(REPLACE ":" ";" fields ${entry})
    list(GET fields 0 name)
    list(GET fields 1 n)
    list(GET fields 2 binary_dir)
    math(EXPR seconds "${share_seconds} * ${n}")
    if(seconds LESS FUZZ_MIN_SECONDS)
      set(seconds ${FUZZ_MIN_SECONDS})
    endif()
    if(FUZZ_CORPUS_ROOT)
      set(corpus ${FUZZ_CORPUS_ROOT}/${name})
    else()
      set(corpus ${binary_dir}/${name}_corpus)
    endif()
    file(MAKE_DIRECTORY ${corpus})
    add_test(NAME ${name} COMMAND ${name} -max_total_time=${seconds} -timeout=10 -rss_limit_mb=2048 ${corpus}
             WORKING_DIRECTORY ${binary_dir})
    set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
  endforeach()
endfunction()
if(BUILD_FUZZERS AND NOT TARGET fuzzers)
  add_custom_target(fuzzers)
endif()
