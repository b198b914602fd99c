#!/bin/bash
# Cross-builds the static libraries the Windows build links, from Debian's own
# sources, into a cache folder, and prints that folder's path.
#
#   tools/windows/build-deps.sh            build if not cached, print the prefix
#   tools/windows/build-deps.sh webview2   fetch the WebView2 SDK if not cached,
#                                          print its package root (exit 3, saying
#                                          nothing, when there is no NuGet
#                                          client, dotnet)
#
# Debian ships only zlib prebuilt for mingw-w64 (libz-mingw-w64-dev). This
# builds libcurl (Schannel for TLS, HTTP only, no CA bundle or path compiled
# in: trust comes from the Windows certificate store), Brotli (the window's
# page files are stored compressed) and GoogleTest, and gathers the
# header-only libraries (cpp-httplib, Asio, RapidJSON) so the cross build
# never looks into the host's /usr/include.
#
# The WebView2 SDK is the NuGet package of tools/windows/webview2-sdk: restored
# by `dotnet restore` in locked mode, so the package's content hash must be the
# one in its packages.lock.json, and the x64 WebView2Loader.dll must have the
# SHA-256 of its loader.sha256. It goes into a folder of the cache named by
# those files; a failed check leaves nothing there.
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

# The WebView2 SDK: its own folder of the cache, independent of the libraries.
if [ "${1:-}" = webview2 ]; then
  project=$root/tools/windows/webview2-sdk
  version=$(sed -n 's/.*Include="Microsoft.Web.WebView2" Version="\[\([^]]*\)\]".*/\1/p' \
    "$project/webview2-sdk.csproj")
  [ -n "$version" ] || { echo "build-deps.sh: no pinned version in $project/webview2-sdk.csproj" >&2; exit 1; }
  key=$(cat "$project/webview2-sdk.csproj" "$project/packages.lock.json" "$project/loader.sha256" |
    sha256sum | cut -c1-16)
  sdk_dir=$cache/webview2-sdk-$key
  package_root=$sdk_dir/microsoft.web.webview2/$version
  if [ -f "$sdk_dir/.complete" ]; then
    echo "$package_root"
    exit 0
  fi
  command -v dotnet >/dev/null || exit 3
  work=$(mktemp -d "${TMPDIR:-/tmp}/talvor-webview2-sdk.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  # The project is restored from a copy, so its obj folder stays out of the
  # source tree; the packages go to a staging folder that becomes the cache's
  # only once every check has passed.
  cp "$project/webview2-sdk.csproj" "$project/packages.lock.json" "$work/"
  mkdir -p "$cache"
  stage=$(mktemp -d "$sdk_dir.partial.XXXXXX")
  trap 'rm -rf "$work" "$stage"' EXIT
  log "fetching the WebView2 SDK $version (dotnet restore, locked)"
  if ! DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
    dotnet restore "$work/webview2-sdk.csproj" --locked-mode --packages "$stage" \
    >"$work/restore.log" 2>&1; then
    cat "$work/restore.log" >&2
    exit 1
  fi
  if ! (cd "$stage/microsoft.web.webview2/$version" && sha256sum --quiet -c "$project/loader.sha256") >&2; then
    echo "build-deps.sh: the package's WebView2Loader.dll is not the one loader.sha256 names" >&2
    exit 1
  fi
  touch "$stage/.complete"
  # A run beside this one may have finished first; its folder is as good.
  if [ ! -f "$sdk_dir/.complete" ]; then
    rm -rf "$sdk_dir"
    mv -T "$stage" "$sdk_dir"
  fi
  log "WebView2 SDK ready in $package_root"
  echo "$package_root"
  exit 0
fi

# Installed Debian packages whose contents end up in the prefix, as
# binary-package:source-package.
packages=(
  libcurl4-openssl-dev:curl
  libbrotli-dev:brotli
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
trap 'rm -rf "$work"' EXIT

# Source packages, pinned to the versions installed here, from the archives of
# the binary entries through an APT configuration of this run's own: the
# system's sources and package lists stay as they are (and need no root), so
# runs side by side cannot take each other's entries away.
apt_dir=$work/apt
mkdir -p "$apt_dir/sources" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
if [ -f /etc/apt/sources.list.d/debian.sources ]; then
  sed -e 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
    >"$apt_dir/sources/deb-src.sources"
fi
if [ -f /etc/apt/sources.list ]; then
  sed -n -e 's/^deb \(.*\)/deb-src \1/p' /etc/apt/sources.list >"$apt_dir/sources/deb-src.list"
fi
apt_source=(-o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$apt_dir/sources"
  -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache" -o APT::Sandbox::User=root)
log "reading the source package lists"
apt-get "${apt_source[@]}" update -qq >"$work/apt.log" 2>&1 || { cat "$work/apt.log" >&2; exit 1; }
mkdir -p "$work/src"
(
  cd "$work/src"
  for entry in libcurl4-openssl-dev:curl libbrotli-dev:brotli libcpp-httplib-dev:cpp-httplib; do
    log "fetching the ${entry#*:} source package"
    apt-get "${apt_source[@]}" source -qq "${entry#*:}=$(source_version "${entry%%:*}")" >/dev/null
  done
)
curl_src=$(find "$work/src" -maxdepth 1 -type d -name 'curl-*' | head -1)
httplib_src=$(find "$work/src" -maxdepth 1 -type d -name 'cpp-httplib-*' | head -1)
brotli_src=$(find "$work/src" -maxdepth 1 -type d -name 'brotli-*' | head -1)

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

# Brotli's own build makes shared and static libraries and installs the
# shared ones; the static ones are taken under the usual names, with .pc files
# that name the common library after the others (a static link needs it).
log "building Brotli"
cmake -S "$brotli_src" -B "$work/brotli" "${cmake_cross[@]}" -DBROTLI_DISABLE_TESTS=ON \
  >"$work/brotli.log" 2>&1 || { cat "$work/brotli.log" >&2; exit 1; }
cmake --build "$work/brotli" -j"$jobs" --target brotlicommon-static brotlidec-static brotlienc-static \
  >>"$work/brotli.log" 2>&1 || { tail -50 "$work/brotli.log" >&2; exit 1; }
cp -r "$brotli_src/c/include/brotli" "$stage/include/"
brotli_version=$(source_version libbrotli-dev | sed 's/[-+].*//')
for lib in common dec enc; do
  cp "$work/brotli/libbrotli$lib-static.a" "$stage/lib/libbrotli$lib.a"
  requires=
  [ "$lib" = common ] || requires="Requires: libbrotlicommon"
  cat >"$stage/lib/pkgconfig/libbrotli$lib.pc" <<PC
prefix=$stage
libdir=\${prefix}/lib
includedir=\${prefix}/include

Name: libbrotli$lib
Description: Brotli $lib library (static)
Version: $brotli_version
$requires
Libs: -L\${libdir} -lbrotli$lib
Cflags: -I\${includedir}
PC
done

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
