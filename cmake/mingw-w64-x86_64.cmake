# Cross-compiling for Windows x86-64 with Debian's mingw-w64 (posix thread
# model, so std::thread and std::mutex work). The static OpenSSL, nghttp2,
# libcurl and GoogleTest built by scripts/build-windows.sh live under
# ZORV_MINGW_PREFIX; nlohmann-json is header-only and comes from the build
# machine's own headers.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZORV_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZORV_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZORV_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ZORV_MINGW_TRIPLET}-windres)
set(CMAKE_ASM_COMPILER ${ZORV_MINGW_TRIPLET}-gcc-posix)

# Try-compiles see the prefix too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZORV_MINGW_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/${ZORV_MINGW_TRIPLET})
if(ZORV_MINGW_PREFIX)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${ZORV_MINGW_PREFIX})
  # pkg-config answers for the cross-built libraries only.
  set(ENV{PKG_CONFIG_LIBDIR} "${ZORV_MINGW_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# No DLLs beside the programs: the C and C++ runtimes and winpthreads are
# linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# CTest runs the test programs under Wine (quiet, no display, a prefix
# outside the checkout).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh)
