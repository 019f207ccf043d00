# Dependencies of the Windows cross build (cmake/mingw-w64-x86_64.cmake).
#
# OpenSSL, nghttp2, libcurl and GoogleTest are the static libraries that
# scripts/build-windows.sh builds into ZORV_MINGW_PREFIX. The header-only
# libraries (nlohmann-json, CLI11, cpp-httplib) are the build machine's own
# Debian headers: only their folders are made visible, never /usr/include as
# a whole, whose C library headers are Linux's.

if(NOT ZORV_MINGW_PREFIX OR NOT EXISTS "${ZORV_MINGW_PREFIX}/lib/libcurl.a")
  message(FATAL_ERROR "ZORV_MINGW_PREFIX must name the libraries that "
                      "scripts/build-windows.sh builds (use that script)")
endif()

set(OPENSSL_ROOT_DIR ${ZORV_MINGW_PREFIX})
set(OPENSSL_USE_STATIC_LIBS ON)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto SSL)
# What static libcrypto needs from Windows itself.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt advapi32 user32)

find_library(ZORV_NGHTTP2_LIB NAMES libnghttp2.a PATHS ${ZORV_MINGW_PREFIX}/lib NO_DEFAULT_PATH REQUIRED)
find_library(ZORV_CURL_LIB NAMES libcurl.a PATHS ${ZORV_MINGW_PREFIX}/lib NO_DEFAULT_PATH REQUIRED)
# The same target name as the pkg-config one on Linux, so the rest of the
# build does not care.
# An imported static library (not a bare list of files), so that CMake knows
# libcurl needs libssl after it wherever else libssl is named.
add_library(PkgConfig::CURL STATIC IMPORTED)
set_target_properties(PkgConfig::CURL PROPERTIES IMPORTED_LOCATION ${ZORV_CURL_LIB})
target_include_directories(PkgConfig::CURL INTERFACE ${ZORV_MINGW_PREFIX}/include)
target_compile_definitions(PkgConfig::CURL INTERFACE CURL_STATICLIB)
target_link_libraries(PkgConfig::CURL INTERFACE
  ${ZORV_NGHTTP2_LIB} OpenSSL::SSL OpenSSL::Crypto ws2_32 crypt32 bcrypt iphlpapi)

set(ZORV_HOST_HEADERS ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${ZORV_HOST_HEADERS})
foreach(entry nlohmann CLI httplib.h)
  if(NOT EXISTS /usr/include/${entry})
    message(FATAL_ERROR "/usr/include/${entry} missing: install Debian's nlohmann-json3-dev, "
                        "libcli11-dev and libcpp-httplib-dev")
  endif()
  file(CREATE_LINK /usr/include/${entry} ${ZORV_HOST_HEADERS}/${entry} SYMBOLIC)
endforeach()

add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${ZORV_HOST_HEADERS})
add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${ZORV_HOST_HEADERS})
# Only its declarations are reachable here (Debian builds cpp-httplib as a
# Linux library), so no test on Windows serves with it; it needs Windows Vista's
# socket calls and Winsock.
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
target_include_directories(PkgConfig::HTTPLIB SYSTEM INTERFACE ${ZORV_HOST_HEADERS})
target_compile_definitions(PkgConfig::HTTPLIB INTERFACE _WIN32_WINNT=0x0A00)
target_link_libraries(PkgConfig::HTTPLIB INTERFACE ws2_32 crypt32)

find_package(Threads REQUIRED)
if(ZORV_BUILD_TESTS)
  set(GTest_DIR ${ZORV_MINGW_PREFIX}/lib/cmake/GTest)
endif()

