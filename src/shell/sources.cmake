# The window: beside app, it uses only the modules below app, and the
# window's front end (src/window) joins the two. Its files of one backend carry
# the backend's name last (application.gtk_webkit.cpp); TALVOR_WINDOW_BACKEND
# picks the backend, and docs/porting.md says what a new one provides.
set(TALVOR_WINDOW_BACKENDS gtk-webkit win32-webview2)
if(NOT TALVOR_WINDOW_BACKEND STREQUAL "none")
  file(GLOB TALVOR_SHELL_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
  # The engine-neutral files are globbed; each backend names its own.
  foreach(_backend ${TALVOR_WINDOW_BACKENDS})
    string(REPLACE "-" "_" _suffix ${_backend})
    list(FILTER TALVOR_SHELL_SOURCES EXCLUDE REGEX "\\.${_suffix}\\.cpp$")
  endforeach()
  if(TALVOR_WINDOW_BACKEND STREQUAL "gtk-webkit")
    # GTK 3 and WebKitGTK, with fontconfig for the page's font stacks.
    pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1 gtk+-3.0)
    pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
    set(_backend_sources application.gtk_webkit.cpp font_stacks.gtk_webkit.cpp
                         single_instance.gtk_webkit.cpp)
    set(_backend_libs PkgConfig::WEBKIT PkgConfig::FONTCONFIG)
    include(${CMAKE_SOURCE_DIR}/cmake/desktop.cmake)
  elseif(TALVOR_WINDOW_BACKEND STREQUAL "win32-webview2")
    # Win32 and WebView2: the SDK's header (talvor_webview2_sdk); the loader
    # is opened at run time.
    set(_backend_sources application.win32_webview2.cpp bridge_frontend.win32_webview2.cpp
                         runtime_loader.win32_webview2.cpp single_instance.win32_webview2.cpp
                         web_view.win32_webview2.cpp web_view_settings.win32_webview2.cpp
                         window.win32_webview2.cpp)
    set(_backend_libs talvor_webview2_sdk ole32 uuid shlwapi shell32 user32)
  endif()
  list(TRANSFORM _backend_sources PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
  list(APPEND TALVOR_SHELL_SOURCES ${_backend_sources})
  # Adds the embedded page and icons to TALVOR_SHELL_SOURCES.
  include(${CMAKE_SOURCE_DIR}/cmake/web.cmake)
  talvor_add_module(shell SOURCES ${TALVOR_SHELL_SOURCES}
    POSIX context_thread.posix.cpp
    WIN32 context_thread.win32.cpp
    USES platform LIBS ${_backend_libs} PkgConfig::BROTLI)
endif()
