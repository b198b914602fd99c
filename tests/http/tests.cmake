file(GLOB _suite_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test*.cpp)
talvor_add_test_suite(talvor_http_tests SOURCES ${_suite_sources}
  POSIX client_test.cpp proxy_test.cpp streaming_test.cpp
  WIN32 http_test.win32.cpp
  LIBS talvor_http talvor_gate LABELS http)
