file(GLOB _suite_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test*.cpp)
talvor_add_test_suite(talvor_install_tests SOURCES ${_suite_sources}
  POSIX current_install_test.cpp digest_test.cpp download_test.cpp install_archive_test.cpp
        version_names_test.cpp
  WIN32 record_switch_test.win32.cpp store_test.win32.cpp
  LIBS talvor_install LABELS install)
