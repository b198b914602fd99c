file(GLOB _suite_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
if(_suite_sources)
  talvor_add_test_suite(talvor_text_tests SOURCES ${_suite_sources} LIBS talvor_text LABELS text
    SYSTEMS linux)
endif()
# The committed table of printable code points against the installed ICU.
if(TARGET PkgConfig::ICU)
  talvor_add_test_suite(talvor_printable_ranges_tests
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/printable_ranges_icu.cpp LIBS talvor_text PkgConfig::ICU
    LABELS text)
  # The rule the generator writes the table from.
  target_include_directories(talvor_printable_ranges_tests PRIVATE ${CMAKE_SOURCE_DIR}/tools/printable_table)
endif()
