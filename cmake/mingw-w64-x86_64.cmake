# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads, so
# std::thread and std::mutex exist), linked statically so the programs need no
# DLL beside them, and run under Wine for tests.
#
# TALVOR_WINDOWS_DEPS names the folder tools/windows/build-deps.sh filled with
# the cross-built static libraries (libcurl, GoogleTest, headers); it comes
# from the cache or the environment.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(_mingw x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${_mingw}-gcc-posix)
set(CMAKE_CXX_COMPILER ${_mingw}-g++-posix)
set(CMAKE_RC_COMPILER ${_mingw}-windres)
set(CMAKE_AR ${_mingw}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${_mingw}-gcc-ranlib-posix CACHE FILEPATH "")

# The environment's folder wins over the one cached: the cache folder is named
# by its contents, and a new one (another dependency, an update) replaces the
# old.
if(DEFINED ENV{TALVOR_WINDOWS_DEPS} AND NOT "$ENV{TALVOR_WINDOWS_DEPS}" STREQUAL "")
  set(TALVOR_WINDOWS_DEPS $ENV{TALVOR_WINDOWS_DEPS} CACHE PATH
      "Prefix of the cross-built static dependencies (tools/windows/build-deps.sh)" FORCE)
endif()
set(TALVOR_WINDOWS_DEPS "${TALVOR_WINDOWS_DEPS}" CACHE PATH
    "Prefix of the cross-built static dependencies (tools/windows/build-deps.sh)")
# try_compile projects re-read this file; hand the prefix on to them.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TALVOR_WINDOWS_DEPS)

set(CMAKE_FIND_ROOT_PATH /usr/${_mingw})
if(TALVOR_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${TALVOR_WINDOWS_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

# Static libgcc, libstdc++ and winpthread: with only the first two the
# programs still load libwinpthread-1.dll.
#
# Two builds of one commit give the same programs: the PE headers carry no
# link time, and no folder of the building machine enters the code (source
# locations and debug information name files relative to the source folder;
# the dependencies' headers by a fixed name).
set(_reproducible "-ffile-prefix-map=${CMAKE_SOURCE_DIR}=.")
if(TALVOR_WINDOWS_DEPS)
  string(APPEND _reproducible " -ffile-prefix-map=${TALVOR_WINDOWS_DEPS}=/windows-deps")
endif()
# Checked last-given first by the compiler: a build folder outside the
# source folder maps as well.
string(APPEND _reproducible " -ffile-prefix-map=${CMAKE_BINARY_DIR}=./build")
set(CMAKE_C_FLAGS_INIT "${_reproducible}")
set(CMAKE_CXX_FLAGS_INIT "${_reproducible}")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,--no-insert-timestamp")
set(CMAKE_SHARED_LINKER_FLAGS_INIT -Wl,--no-insert-timestamp)
set(CMAKE_MODULE_LINKER_FLAGS_INIT -Wl,--no-insert-timestamp)
# Release programs are linked without symbols (what the setup ships): strip
# afterwards would write its own time into the header.
set(CMAKE_EXE_LINKER_FLAGS_RELEASE_INIT -s)
set(CMAKE_SHARED_LINKER_FLAGS_RELEASE_INIT -s)

# pkg-config sees only the cross-built .pc files, never the host's.
if(TALVOR_WINDOWS_DEPS)
  set(ENV{PKG_CONFIG_LIBDIR} ${TALVOR_WINDOWS_DEPS}/lib/pkgconfig)
else()
  set(ENV{PKG_CONFIG_LIBDIR} /nonexistent)
endif()
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Debian's libz-mingw-w64-dev ships both libz.a and an import library for
# zlib1.dll; the static one keeps the programs free of DLLs.
set(ZLIB_INCLUDE_DIR /usr/${_mingw}/include CACHE PATH "")
set(ZLIB_LIBRARY /usr/${_mingw}/lib/libz.a CACHE FILEPATH "")

set(CMAKE_CROSSCOMPILING_EMULATOR wine)
