# What a Linux installation holds besides what the targets install (the
# executable, its .desktop entry and icons): the manual page, the AppStream
# metadata and the documents Debian expects. Then the Debian package, built by
# CPack from exactly what `cmake --install` installs, so a file added to the
# installation is in the package without a change here.
#
#   cpack --config build/release/CPackConfig.cmake    (./dev package does it)
#
# The version is the project's; nothing here repeats it.
# The Windows build has its own setup program (packaging/windows, ./dev
# package windows); none of this applies to it.
if(WIN32)
  return()
endif()
include(GNUInstallDirs)

set(TALVOR_PACKAGE_NAME talvor-launcher)
set(TALVOR_PACKAGE_MAINTAINER "Kestrel Works <launcher@kestrelworks.com>" CACHE STRING
    "Maintainer named in the Debian package and its changelog")
set(TALVOR_PACKAGE_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/${TALVOR_PACKAGE_NAME})

# The release date in the manual page, the AppStream release and the
# changelog. string(TIMESTAMP) follows SOURCE_DATE_EPOCH, which ./dev package
# sets to the time of the last commit, so two builds of one commit agree.
string(TIMESTAMP TALVOR_RELEASE_DATE "%Y-%m-%d" UTC)
string(TIMESTAMP TALVOR_RELEASE_TIME "%a, %d %b %Y %H:%M:%S +0000" UTC)

set(_packaging_dir ${CMAKE_CURRENT_LIST_DIR})
set(_generated ${CMAKE_BINARY_DIR}/generated/packaging)
configure_file(${_packaging_dir}/talvor-launcher.1.in ${_generated}/talvor-launcher.1 @ONLY)
configure_file(${_packaging_dir}/${TALVOR_APP_ID}.metainfo.xml.in
               ${_generated}/${TALVOR_APP_ID}.metainfo.xml @ONLY)
configure_file(${_packaging_dir}/changelog.in ${_generated}/changelog @ONLY)
# The maintainer script run when the package is removed or purged.
configure_file(${_packaging_dir}/postrm.in ${_generated}/postrm @ONLY)

# Debian ships manual pages and changelogs compressed, without the gzip
# timestamp (which would make every build differ).
set(_compressed)
foreach(document talvor-launcher.1 changelog)
  add_custom_command(OUTPUT ${_generated}/${document}.gz
    COMMAND sh -c "gzip -9nc '${_generated}/${document}' > '${_generated}/${document}.gz'"
    DEPENDS ${_generated}/${document}
    VERBATIM)
  list(APPEND _compressed ${_generated}/${document}.gz)
endforeach()
add_custom_target(talvor-packaging-documents ALL DEPENDS ${_compressed})

install(FILES ${_generated}/talvor-launcher.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${_generated}/${TALVOR_APP_ID}.metainfo.xml
        DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
install(FILES ${_packaging_dir}/copyright ${_generated}/changelog.gz
        DESTINATION ${TALVOR_PACKAGE_DOCDIR})

# Everything the installation holds, and nothing more (no tests, no
# benchmarks): the targets of the top directory, which are the launcher and
# the libraries and modules it is made of, and the documents above. ./dev
# package builds this; an installed file whose target is not built here
# makes the install step, and so the package, fail rather than come out
# incomplete.
get_property(_top_targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
add_custom_target(talvor-installation)
foreach(target ${_top_targets})
  get_target_property(_type ${target} TYPE)
  if(NOT _type STREQUAL "INTERFACE_LIBRARY")
    add_dependencies(talvor-installation ${target})
  endif()
endforeach()
# Release builds get the hardening Debian gives its own packages: a stack
# protector, the checked variants of libc's string and memory functions, and
# relocations resolved at start-up and then made read-only. (The compiler
# already makes position-independent executables.) Debug builds keep their
# flags: the checked functions need optimisation.
if(CMAKE_BUILD_TYPE STREQUAL "Release")
  foreach(target ${_top_targets})
    get_target_property(_type ${target} TYPE)
    if(_type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      target_compile_options(${target} PRIVATE -fstack-protector-strong)
      target_compile_definitions(${target} PRIVATE _FORTIFY_SOURCE=2)
    endif()
    if(_type MATCHES "^(SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$")
      target_link_options(${target} PRIVATE -Wl,-z,relro -Wl,-z,now)
    endif()
  endforeach()
endif()

# CPack installs without building everything first; the build above is its
# input.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${TALVOR_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "Kestrel Works")
set(CPACK_PACKAGE_CONTACT "${TALVOR_PACKAGE_MAINTAINER}")
# The package installs where the build was configured to be installed: the
# executable finds its modules by that absolute path (./dev package
# configures /usr).
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
# Installed programs and libraries lose their symbols; no -dbgsym package.
# (Lintian's one remaining note, binary-has-unneeded-section .comment, is an
# information only: plain strip keeps the compiler's version note.)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_NAME ${TALVOR_PACKAGE_NAME})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${TALVOR_PACKAGE_MAINTAINER}")
# Not "games": Debian keeps that section for packages whose programs are in
# /usr/games, and this one is a program players run from /usr/bin.
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "launcher of the Talvor alpha\n\
Asks once for the player's invite key, shows the installed and the latest\n\
game version with the release notes, downloads the granted build with live\n\
progress, checks its digest, unpacks it, switches versions in one atomic\n\
step and starts the game.\n\
\n\
The same program works without a window: talvor-launcher status, update and\n\
play.")
# Library dependencies come from dpkg-shlibdeps on what is installed.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# TLS to the gate server is verified against the system's certificate
# authorities, which libcurl only recommends; the game's Windows builds play
# through Wine. The launcher itself runs without either.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates, wine")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${_generated}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
