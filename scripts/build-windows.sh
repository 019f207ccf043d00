#!/usr/bin/env bash
# Cross-builds zorv-pkg and zorv-unpack for Windows x86-64 with Debian's
# mingw-w64, and the unit tests, which run under Wine.
#
#   scripts/build-windows.sh [BUILD_DIR]      default: build-windows/
#
# Debian ships no OpenSSL, nghttp2, libcurl or GoogleTest built for mingw-w64,
# so this script builds static ones from Debian's own source packages
# (`apt-get source`, after adding a deb-src entry for the archive this machine
# already uses; see zorv_add_deb_src in scripts/lib.sh). They are cached
# under ZORV_MINGW_CACHE (default
# /var/cache/zorv-mingw), keyed by the source versions and the compiler, so a
# second run skips them. Installs only the Debian packages it is missing.
#
# Environment: ZORV_MINGW_CACHE, ZORV_WERROR (ON/OFF, default ON),
# ZORV_BUILD_TYPE (default Release).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${1:-$root/build-windows}
cache_root=${ZORV_MINGW_CACHE:-/var/cache/zorv-mingw}
jobs=$(nproc 2>/dev/null || echo 2)
triplet=x86_64-w64-mingw32

step() { printf '\n==> %s\n' "$*"; }

zorv_me=build-windows
. "$root/scripts/lib.sh"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi

# --- Debian packages and source packages -----------------------------------
# The deb-src entries first, so that one apt-get update reads both kinds of
# index when packages are missing too.
zorv_add_deb_src
zorv_install_packages "${zorv_packages_windows[@]}"

# Every version of a source package the archives offer, newest first. The
# newest is not always downloadable (an index may list a security update its
# mirror does not have yet), so fetching falls back to the next.
source_versions() {
  apt-cache showsrc "$1" | sed -n 's/^Version: //p' | sort -u |
    sort -rV
}
if [ -z "$(source_versions openssl)" ]; then zorv_apt_update; fi
v_gtest=$(dpkg-query -W -f='${Version}' googletest)
v_gcc=$($triplet-g++-posix -dumpfullversion)
# Bump the recipe number whenever the way the libraries are built changes.
recipe=1
offered=$(for p in openssl nghttp2 curl; do echo "$p $(source_versions "$p" | tr '\n' ' ')"; done)
digest=$(printf '%s\n' "r$recipe" "$v_gcc" "$v_gtest" "$offered" | sha256sum | cut -c1-16)
cache="$cache_root/gcc$v_gcc-$digest"
prefix="$cache/prefix"
src="$cache/src"
$sudo mkdir -p "$cache_root"
if [ -n "$sudo" ]; then $sudo chown "$(id -u):$(id -g)" "$cache_root"; fi
mkdir -p "$prefix" "$src"

# fetch PACKAGE: unpacks the newest source version that downloads into $src
# and prints its tree; the version used is recorded in $cache/versions.
fetch() {
  local dir version
  dir=$(find "$src" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n1)
  if [ -n "$dir" ]; then echo "$dir"; return; fi
  for version in $(source_versions "$1"); do
    if (cd "$src" && apt-get source --download-only "$1=$version" >&2); then
      (cd "$src" && dpkg-source --no-check -x "${1}_${version#*:}.dsc" >&2)
      echo "$1 $version" >>"$cache/versions"
      find "$src" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -n1
      return
    fi
    echo "build-windows: $1 $version could not be fetched; trying an older one" >&2
  done
  echo "build-windows: no source of $1 could be fetched" >&2
  return 1
}

# Each library is built once; its stamp marks a complete install.
deps_start=$(date +%s)
built_any=0

cross_cmake=(
  -DCMAKE_SYSTEM_NAME=Windows -DCMAKE_SYSTEM_PROCESSOR=x86_64
  -DCMAKE_C_COMPILER=$triplet-gcc-posix -DCMAKE_CXX_COMPILER=$triplet-g++-posix
  -DCMAKE_RC_COMPILER=$triplet-windres
  -DCMAKE_FIND_ROOT_PATH="$prefix;/usr/$triplet"
  -DCMAKE_FIND_ROOT_PATH_MODE_PROGRAM=NEVER
  -DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY
  -DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY
  -DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY
  -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib
  -DCMAKE_BUILD_TYPE=Release
)

if [ ! -f "$cache/openssl.done" ]; then
  built_any=1
  step "OpenSSL for $triplet (static)"
  dir=$(fetch openssl)
  rm -rf "$cache/openssl-build" && mkdir -p "$cache/openssl-build"
  # Only the libraries and headers: no tests, no manual pages, no engines or
  # loadable modules.
  (cd "$cache/openssl-build" &&
    "$dir/Configure" mingw64 --cross-compile-prefix=$triplet- \
      no-shared no-tests no-module no-engine no-dso \
      --prefix="$prefix" --libdir=lib >/dev/null &&
    make -j "$jobs" build_libs >/dev/null &&
    make install_dev >/dev/null)
  touch "$cache/openssl.done"
fi

if [ ! -f "$cache/nghttp2.done" ]; then
  built_any=1
  step "nghttp2 for $triplet (static library only)"
  # winpthreads has clock_gettime, and with it nghttp2 1.52 calls a helper it
  # compiles only when GetTickCount64 is missing; Windows' own clock it is.
  dir=$(fetch nghttp2)
  rm -rf "$cache/nghttp2-build"
  cmake -S "$dir" -B "$cache/nghttp2-build" "${cross_cmake[@]}" \
    -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
    -DENABLE_DOC=OFF -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF \
    -DHAVE_CLOCK_GETTIME=OFF >/dev/null
  cmake --build "$cache/nghttp2-build" -j "$jobs" >/dev/null
  cmake --install "$cache/nghttp2-build" >/dev/null
  touch "$cache/nghttp2.done"
fi

if [ ! -f "$cache/curl.done" ]; then
  built_any=1
  step "curl for $triplet (static; HTTP and HTTPS over OpenSSL and nghttp2)"
  dir=$(fetch curl)
  rm -rf "$cache/curl-build"
  cmake -S "$dir" -B "$cache/curl-build" "${cross_cmake[@]}" \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
    -DCURL_USE_OPENSSL=ON -DCURL_USE_SCHANNEL=OFF -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBSSH=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=ON -DUSE_WIN32_IDN=OFF \
    -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DCURL_USE_GSSAPI=OFF \
    -DENABLE_UNIX_SOCKETS=OFF -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
    -DOPENSSL_ROOT_DIR="$prefix" -DOPENSSL_USE_STATIC_LIBS=ON \
    -DNGHTTP2_INCLUDE_DIR="$prefix/include" -DNGHTTP2_LIBRARY="$prefix/lib/libnghttp2.a" \
    -DCMAKE_C_FLAGS=-DNGHTTP2_STATICLIB >/dev/null
  cmake --build "$cache/curl-build" -j "$jobs" >/dev/null
  cmake --install "$cache/curl-build" >/dev/null
  touch "$cache/curl.done"
fi

if [ ! -f "$cache/gtest.done" ]; then
  built_any=1
  step "GoogleTest $v_gtest for $triplet (static)"
  rm -rf "$cache/gtest-build"
  cmake -S /usr/src/googletest -B "$cache/gtest-build" "${cross_cmake[@]}" \
    -DBUILD_GMOCK=OFF -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$cache/gtest-build" -j "$jobs" >/dev/null
  cmake --install "$cache/gtest-build" >/dev/null
  touch "$cache/gtest.done"
fi

if ((built_any)); then
  # The sources and build trees are no longer needed once installed.
  rm -rf "$src" "$cache"/*-build
  echo "Dependencies built in $(($(date +%s) - deps_start)) s, cached in $cache"
else
  echo "Dependencies from the cache: $cache"
fi

# --- The cross build ----------------------------------------------------------
step "Cross-building the library, zorv-pkg.exe, zorv-unpack.exe and the tests into $build_dir"
cmake -S "$root" -B "$build_dir" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DZORV_MINGW_PREFIX="$prefix" \
  -DCMAKE_BUILD_TYPE="${ZORV_BUILD_TYPE:-Release}" \
  -DZORV_WERROR="${ZORV_WERROR:-ON}" >/dev/null
cmake --build "$build_dir" -j "$jobs"
echo "Built: $build_dir/tools/zorv-pkg/zorv-pkg.exe $build_dir/tools/zorv-unpack/zorv-unpack.exe"
echo "Tests: ctest --test-dir $build_dir (under Wine)"
