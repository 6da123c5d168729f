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
  target_link_libraries(${component}_tests PRIVATE ${ARG_LIBS} testing_main GTest::gtest GTest::gmock Threads::Threads)
  gtest_discover_tests(${component}_tests
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${component} TIMEOUT 300)
endfunction()

# add_fuzzer(<name> SOURCES <files...> LIBS <libs...> [SECONDS n])
# A libFuzzer target, run by CTest for a bounded time under the label "fuzz".
set(FUZZ_SECONDS 20 CACHE STRING "How long CTest runs each fuzzer that names no time of its own")
function(add_fuzzer name)
  if(NOT BUILD_FUZZERS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "SECONDS" "SOURCES;LIBS" ${ARGN})
  if(NOT ARG_SECONDS)
    set(ARG_SECONDS ${FUZZ_SECONDS})
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  add_dependencies(fuzzers ${name})
  set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
  file(MAKE_DIRECTORY ${corpus})
  add_test(NAME ${name} COMMAND ${name} -max_total_time=${ARG_SECONDS} -timeout=10 -rss_limit_mb=2048 ${corpus})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()
if(BUILD_FUZZERS AND NOT TARGET fuzzers)
  add_custom_target(fuzzers)
endif()
