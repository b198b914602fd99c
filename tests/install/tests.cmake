file(GLOB _suite_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
if(_suite_sources)
  talvor_add_test_suite(talvor_install_tests SOURCES ${_suite_sources} LIBS talvor_install LABELS install)
endif()
