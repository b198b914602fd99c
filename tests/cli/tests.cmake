file(GLOB _suite_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test*.cpp)
talvor_add_test_suite(talvor_cli_tests SOURCES ${_suite_sources} LIBS talvor_cli LABELS cli
  SYSTEMS linux)
