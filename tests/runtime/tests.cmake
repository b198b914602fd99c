file(GLOB _suite_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test*.cpp)
talvor_add_test_suite(talvor_runtime_tests SOURCES ${_suite_sources}
  POSIX wakeup_test.cpp
  LIBS talvor_runtime LABELS runtime)
