file(GLOB _suite_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test*.cpp)
talvor_add_test_suite(talvor_gate_tests SOURCES ${_suite_sources}
  POSIX gate_client_test.cpp
  LIBS talvor_gate LABELS gate)
