# The window: beside app, it uses only the modules below app, and the
# executable's window module joins the two.
if(TALVOR_BUILD_SHELL AND NOT WIN32)
  pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
  pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
  file(GLOB TALVOR_SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
  # Adds the embedded page and icons to TALVOR_SHELL_SOURCES.
  include(${CMAKE_SOURCE_DIR}/cmake/web.cmake)
  include(${CMAKE_SOURCE_DIR}/cmake/desktop.cmake)
  talvor_add_module(shell SOURCES ${TALVOR_SHELL_SOURCES} POSIX context_thread.posix.cpp LIBS PkgConfig::WEBKIT PkgConfig::FONTCONFIG PkgConfig::BROTLI)
endif()
