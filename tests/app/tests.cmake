file(GLOB _suite_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test.cpp)
if(_suite_sources AND talvor_system STREQUAL "linux")
  talvor_add_test_suite(talvor_app_tests SOURCES ${_suite_sources} LIBS talvor_cli LABELS app)

  # The end-to-end cases run the real executable against the development gate
  # server and the sample game builds, and a scripted gate of their own.
  if(TARGET talvor-launcher AND TARGET talvor-gate-server AND TARGET talvor-sample-builds)
    add_dependencies(talvor_app_tests talvor-launcher talvor-gate-server talvor-sample-builds)
    target_compile_definitions(talvor_app_tests PRIVATE
      TALVOR_TEST_LAUNCHER_BINARY="$<TARGET_FILE:talvor-launcher>"
      TALVOR_TEST_GATE_SERVER_BINARY="$<TARGET_FILE:talvor-gate-server>"
      TALVOR_TEST_SAMPLE_GAME_BINARY="$<TARGET_FILE:talvor-sample-game>"
      TALVOR_TEST_SAMPLE_GAME_WIN64="${TALVOR_SAMPLE_GAME_WIN64}"
      TALVOR_TEST_SAMPLE_BUILDS_DIR="${TALVOR_SAMPLE_BUILDS_NATIVE_DIR}")
  endif()

  # The executable's front as an installation has it, but with its installed
  # module folder in the build tree, where the module tests may fill it.
  if(COMMAND talvor_add_launcher_front)
    set(_front_modules ${CMAKE_CURRENT_BINARY_DIR}/front-test/lib/talvor-launcher/modules)
    talvor_add_launcher_front(talvor-launcher-front-test
      TALVOR_BUILD_MODULE_DIR="${CMAKE_CURRENT_BINARY_DIR}/front-test/no-build-tree"
      TALVOR_INSTALLED_MODULE_DIR="${_front_modules}")
    add_dependencies(talvor_app_tests talvor-launcher-front-test)
    target_compile_definitions(talvor_app_tests PRIVATE
      TALVOR_TEST_FRONT_BINARY="$<TARGET_FILE:talvor-launcher-front-test>"
      TALVOR_TEST_FRONT_MODULE_DIR="${_front_modules}"
      TALVOR_TEST_INSTALLED_MODULE_DIR="${CMAKE_INSTALL_PREFIX}/lib/talvor-launcher/modules")
  endif()
endif()
