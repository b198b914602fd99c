file(GLOB _suite_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
if(TARGET talvor_shell)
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
