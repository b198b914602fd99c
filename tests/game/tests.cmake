file(GLOB _suite_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test*.cpp)
talvor_add_test_suite(talvor_game_tests SOURCES ${_suite_sources} LIBS talvor_game LABELS game
  SYSTEMS linux)
# The header check reads the Windows build of the sample game.
if(TARGET talvor_game_tests AND TARGET talvor-sample-builds)
  add_dependencies(talvor_game_tests talvor-sample-builds)
  target_compile_definitions(talvor_game_tests PRIVATE
    TALVOR_TEST_SAMPLE_GAME_WIN64="${TALVOR_SAMPLE_GAME_WIN64}")
endif()
