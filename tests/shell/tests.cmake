file(GLOB _suite_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)

# On Windows, the window's engine-neutral rules, built from their own
# sources: they hold no engine, so they run in a build without a window too.
talvor_add_test_suite(talvor_window_core_tests SYSTEMS windows LIBS talvor_module_base
  LABELS shell SOURCES
  ${CMAKE_SOURCE_DIR}/src/shell/window_core.cpp ${CMAKE_SOURCE_DIR}/src/shell/webview2_channel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/window_core_test.cpp ${CMAKE_CURRENT_LIST_DIR}/webview2_channel_test.cpp
  WIN32 ../../src/shell/context_thread.win32.cpp context_thread_test.win32.cpp)

if(TARGET talvor_shell AND talvor_system STREQUAL "linux")
  if(_suite_sources)
    talvor_add_test_suite(talvor_shell_tests SOURCES ${_suite_sources}
      LIBS talvor_shell PkgConfig::OPENSSL LABELS shell)
    target_compile_definitions(talvor_shell_tests PRIVATE
      TALVOR_PAGE_INPUT_DIR="${TALVOR_PAGE_INPUT_DIR}"
      TALVOR_ICONS_DIR="${CMAKE_SOURCE_DIR}/icons")
  endif()

  # The shell with its test page and test commands, driven by tests/e2e.
  set(_test_page_source ${CMAKE_BINARY_DIR}/generated/shell/test_page_files.cpp)
  file(GLOB_RECURSE _test_page CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/page/*)
  talvor_embed_files(${_test_page_source} test_page_files ${CMAKE_CURRENT_LIST_DIR}/page
    DEPENDS ${_test_page})
  add_executable(talvor-shell-testapp ${CMAKE_CURRENT_LIST_DIR}/testapp.cpp ${_test_page_source})
  target_link_libraries(talvor-shell-testapp PRIVATE talvor_shell)
endif()
