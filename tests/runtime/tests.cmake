talvor_add_test_suite(talvor_runtime_tests
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/op_lock_test.cpp
  LABELS runtime)
