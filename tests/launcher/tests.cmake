# The executables' own choices, which need none of the modules' code.
talvor_add_test_suite(talvor_launcher_tests LABELS launcher SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/launch_choice_test.cpp)
