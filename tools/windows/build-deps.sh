#!/bin/bash
# Cross-builds the static libraries the Windows build links, from Debian's own
# sources, into a cache folder, and prints that folder's path.
#
#   tools/windows/build-deps.sh            build if not cached, print the prefix
#
# Debian ships only zlib prebuilt for mingw-w64 (libz-mingw-w64-dev). This
# builds libcurl (Schannel for TLS, HTTP only, no CA bundle or path compiled
# in: trust comes from the Windows certificate store) and GoogleTest, and
# gathers the header-only libraries (cpp-httplib, Asio, RapidJSON) so the cross
# build never looks into the host's /usr/include.
#
# The cache folder is named by a hash of this script, the toolchain file and
# the versions of every Debian package used, so a package update or a change
# here builds afresh. TALVOR_WINDOWS_DEPS_CACHE moves it (default
# ~/.cache/talvor/windows-deps).
#
# libcurl's configure step runs some two hundred compiler checks, most of the
# cold build's time. curl-checks.cmake holds their answers for this toolchain
# and curl version and is read first; TALVOR_WINDOWS_RESEED=1 runs the checks
# instead and rewrites that file (do so after a curl or mingw-w64 update).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
toolchain=$root/cmake/mingw-w64-x86_64.cmake
cache=${TALVOR_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/talvor/windows-deps}
jobs=${TALVOR_JOBS:-2}

log() { printf '==> %s\n' "$*" >&2; }
as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

# Installed Debian packages whose contents end up in the prefix, as
# binary-package:source-package.
packages=(
  libcurl4-openssl-dev:curl
  libcpp-httplib-dev:cpp-httplib
  googletest:googletest
  libasio-dev:asio
  rapidjson-dev:rapidjson
  libz-mingw-w64-dev:zlib
  g++-mingw-w64-x86-64-posix:gcc-mingw-w64
  mingw-w64-x86-64-dev:mingw-w64
)

versions=
for entry in "${packages[@]}"; do
  pkg=${entry%%:*}
  v=$(dpkg-query -W -f='${source:Version}' "$pkg" 2>/dev/null) ||
    { echo "build-deps.sh: $pkg is not installed (run ./dev deps)" >&2; exit 1; }
  versions+="$entry=$v"$'\n'
done
key=$( (cat "${BASH_SOURCE[0]}" "$toolchain" "$root/tools/windows/curl-checks.cmake"; printf '%s' "$versions") | sha256sum | cut -c1-16)
prefix=$cache/$key

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

source_version() { # binary package -> its source version
  dpkg-query -W -f='${source:Version}' "$1"
}

work=$(mktemp -d "${TMPDIR:-/tmp}/talvor-windows-deps.XXXXXX")
src_list=/etc/apt/sources.list.d/talvor-deb-src.sources
added_src=
cleanup() {
  if [ -n "$added_src" ]; then
    as_root rm -f "$src_list"
    as_root apt-get update -qq >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Source packages, pinned to the versions installed here.
if ! apt-get source --print-uris "curl=$(source_version libcurl4-openssl-dev)" >/dev/null 2>&1; then
  log "adding a temporary deb-src entry"
  # The same archives as the binary entries, for source packages.
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      as_root tee "$src_list" >/dev/null
  else
    src_list=/etc/apt/sources.list.d/talvor-deb-src.list
    sed -n -e 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list |
      as_root tee "$src_list" >/dev/null
  fi
  added_src=1
  as_root apt-get update -qq
fi
mkdir -p "$work/src"
(
  cd "$work/src"
  for entry in libcurl4-openssl-dev:curl libcpp-httplib-dev:cpp-httplib; do
    log "fetching the ${entry#*:} source package"
    apt-get source -qq "${entry#*:}=$(source_version "${entry%%:*}")" >/dev/null
  done
)
curl_src=$(find "$work/src" -maxdepth 1 -type d -name 'curl-*' | head -1)
httplib_src=$(find "$work/src" -maxdepth 1 -type d -name 'cpp-httplib-*' | head -1)

stage=$prefix.partial
rm -rf "$stage"
mkdir -p "$stage/include" "$stage/lib/pkgconfig"

cmake_cross=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release
  -DCMAKE_INSTALL_PREFIX="$stage" -DTALVOR_WINDOWS_DEPS="$stage" -DBUILD_SHARED_LIBS=OFF)

seeds=$root/tools/windows/curl-checks.cmake
curl_seed=(-C "$seeds")
[ "${TALVOR_WINDOWS_RESEED:-}" = 1 ] && curl_seed=()
log "building libcurl"
cmake "${curl_seed[@]}" -S "$curl_src" -B "$work/curl" "${cmake_cross[@]}" \
  -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF -DCURL_LTO=OFF \
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DCURL_USE_MBEDTLS=OFF \
  -DCURL_USE_WOLFSSL=OFF -DCURL_USE_BEARSSL=OFF -DCURL_USE_NSS=OFF \
  -DHTTP_ONLY=ON -DCURL_DISABLE_LDAP=ON -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none \
  -DCURL_ZLIB=ON -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DUSE_LIBIDN2=OFF \
  -DCURL_USE_LIBSSH2=OFF -DCURL_USE_LIBSSH=OFF -DCURL_USE_GSSAPI=OFF -DENABLE_UNICODE=ON \
  >"$work/curl.log" 2>&1 || { cat "$work/curl.log" >&2; exit 1; }
if [ "${TALVOR_WINDOWS_RESEED:-}" = 1 ]; then
  {
    echo "# Results of libcurl's configure checks for mingw-w64 (posix threads),"
    echo "# written by TALVOR_WINDOWS_RESEED=1 tools/windows/build-deps.sh for"
    echo "# curl $(source_version libcurl4-openssl-dev) and gcc-mingw-w64 $(source_version g++-mingw-w64-x86-64-posix)."
    grep -E '^(HAVE_[A-Za-z0-9_]*|SIZEOF_[A-Za-z0-9_]*|OPT[A-Za-z0-9_]*|USE_WINCRYPT|CMAKE_HAVE_LIBC_PTHREAD):INTERNAL=' \
      "$work/curl/CMakeCache.txt" | sed -E 's/^([^:]+):INTERNAL=(.*)$/set(\1 "\2" CACHE INTERNAL "")/'
  } >"$seeds"
  log "wrote $seeds"
fi
cmake --build "$work/curl" -j"$jobs" >>"$work/curl.log" 2>&1 || { tail -50 "$work/curl.log" >&2; exit 1; }
cmake --install "$work/curl" >/dev/null

log "building GoogleTest"
cmake -S /usr/src/googletest -B "$work/gtest" "${cmake_cross[@]}" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON \
  >"$work/gtest.log" 2>&1 || { cat "$work/gtest.log" >&2; exit 1; }
cmake --build "$work/gtest" -j"$jobs" >>"$work/gtest.log" 2>&1 || { tail -50 "$work/gtest.log" >&2; exit 1; }
cmake --install "$work/gtest" >/dev/null

log "gathering the header-only libraries"
cp "$httplib_src/httplib.h" "$stage/include/"
cat >"$stage/lib/pkgconfig/cpp-httplib.pc" <<PC
prefix=$stage
includedir=\${prefix}/include

Name: cpp-httplib
Description: A C++ HTTP/HTTPS server and client library (header only)
Version: $(source_version libcpp-httplib-dev | sed 's/[-+].*//')
Cflags: -I\${includedir}
Libs: -lws2_32
PC
cp -r /usr/include/asio /usr/include/asio.hpp /usr/include/rapidjson "$stage/include/"

# The prefix is named by content: the .pc files and CMake packages refer to
# the final path, so rewrite the staging path before moving it in place.
grep -rlF "$stage" "$stage/lib" | while read -r f; do
  sed -i "s|$stage|$prefix|g" "$f"
done
rm -rf "$prefix"
mv "$stage" "$prefix"
printf '%s' "$versions" >"$prefix/.complete"
log "Windows dependencies ready in $prefix"
echo "$prefix"
