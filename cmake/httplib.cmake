# cpp-httplib, as the target httplib::httplib: Debian's libcpp-httplib, or, with
# HTTPLIB_SOURCE_DIR, Debian's own source of that package compiled here as a static library
# with this build's flags. The ThreadSanitizer build of scripts/test takes the second: the
# packaged library is not instrumented, so races between its code and our route handlers
# could not be told apart from its own. The source is split into header and implementation
# as Debian's build does, and built with the options Debian's build gives it.
set(HTTPLIB_SOURCE_DIR "" CACHE PATH
    "Unpacked Debian source of the installed libcpp-httplib-dev, built here instead of linking its library")

pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET GLOBAL cpp-httplib)
if(NOT HTTPLIB_SOURCE_DIR)
  if(SANITIZE STREQUAL "tsan")
    message(WARNING "cpp-httplib: the packaged library is not instrumented; scripts/test --tsan "
                    "builds its source (HTTPLIB_SOURCE_DIR)")
  endif()
  add_library(httplib::httplib ALIAS PkgConfig::CPP_HTTPLIB)
  return()
endif()

set(httplib_split_dir ${PROJECT_BINARY_DIR}/cpp-httplib)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${HTTPLIB_SOURCE_DIR}/httplib.h ${HTTPLIB_SOURCE_DIR}/split.py)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
execute_process(COMMAND ${Python3_EXECUTABLE} ${HTTPLIB_SOURCE_DIR}/split.py --out ${httplib_split_dir}
                OUTPUT_QUIET RESULT_VARIABLE split_result)
if(NOT split_result EQUAL 0)
  message(FATAL_ERROR "cpp-httplib: split.py of ${HTTPLIB_SOURCE_DIR} failed")
endif()
# Our code compiles against the packaged header either way: the source must be the one it
# came from.
pkg_get_variable(httplib_include_dir cpp-httplib includedir)
file(SHA256 ${httplib_split_dir}/httplib.h split_header_digest)
file(SHA256 ${httplib_include_dir}/httplib.h packaged_header_digest)
if(NOT split_header_digest STREQUAL packaged_header_digest)
  message(FATAL_ERROR "cpp-httplib: ${HTTPLIB_SOURCE_DIR} is not the source of the installed "
                      "${httplib_include_dir}/httplib.h")
endif()

find_package(ZLIB REQUIRED)
pkg_check_modules(HTTPLIB_BROTLI REQUIRED IMPORTED_TARGET libbrotlicommon libbrotlidec libbrotlienc)
add_library(cpp_httplib STATIC ${httplib_split_dir}/httplib.cc)
add_library(httplib::httplib ALIAS cpp_httplib)
target_include_directories(cpp_httplib SYSTEM PUBLIC ${httplib_split_dir})
# The package's public definitions (its pkg-config file's), then those of Debian's build.
target_compile_definitions(cpp_httplib PUBLIC ${CPP_HTTPLIB_CFLAGS_OTHER}
                           PRIVATE CPPHTTPLIB_USE_POLL NDEBUG)
set_target_properties(cpp_httplib PROPERTIES CXX_STANDARD 11)
# Not our code: its warnings are reported, not fatal.
target_compile_options(cpp_httplib PRIVATE -Wno-error)
target_link_libraries(cpp_httplib PUBLIC OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB PkgConfig::HTTPLIB_BROTLI
                      Threads::Threads)
