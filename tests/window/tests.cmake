file(GLOB _suite_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test*.cpp)
if(TARGET talvor_window)
  talvor_add_test_suite(talvor_window_tests SOURCES ${_suite_sources} LIBS talvor_window
    LABELS window)
endif()
