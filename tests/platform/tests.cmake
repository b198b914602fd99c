file(GLOB _suite_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*_test*.cpp)
talvor_add_test_suite(talvor_platform_tests SOURCES ${_suite_sources}
  POSIX dir_fd_test.cpp file_io_test.cpp process_test.cpp secret_test.cpp
  WIN32 file_io_test.win32.cpp platform_test.win32.cpp process_test.win32.cpp
  LIBS talvor_platform LABELS platform)

if(WIN32)
  # The process tests start this child and read back what it was given.
  add_executable(talvor_echo_args ${CMAKE_CURRENT_LIST_DIR}/echo_args.win32.cpp)
  target_link_libraries(talvor_echo_args PRIVATE talvor_platform)
  add_dependencies(talvor_platform_tests talvor_echo_args)
  target_compile_definitions(talvor_platform_tests PRIVATE
    TALVOR_ECHO_ARGS="$<TARGET_FILE:talvor_echo_args>")
  return()
endif()

# The secret store for real: each run gets a private session bus, with an
# unlocked gnome-keyring behind it, with a Secret Service that never answers,
# or with none at all.
add_executable(talvor_secret_service_stall ${CMAKE_CURRENT_LIST_DIR}/secret_service_stall.cpp)
target_link_libraries(talvor_secret_service_stall PRIVATE PkgConfig::LIBSECRET)

add_executable(talvor_secret_service_tests ${CMAKE_CURRENT_LIST_DIR}/secret_service_session.cpp)
target_link_libraries(talvor_secret_service_tests PRIVATE talvor_app talvor_test_support
  GTest::gtest_main PkgConfig::LIBSECRET)

foreach(mode keyring stalled absent)
  string(SUBSTRING ${mode} 0 1 _first)
  string(TOUPPER ${_first} _first)
  string(SUBSTRING ${mode} 1 -1 _rest)
  add_test(NAME platform_secret_service_${mode}
    COMMAND ${CMAKE_CURRENT_LIST_DIR}/run_in_bus_session.sh ${mode}
            $<TARGET_FILE:talvor_secret_service_stall>
            $<TARGET_FILE:talvor_secret_service_tests> --gtest_filter=SecretService${_first}${_rest}.*)
  set_tests_properties(platform_secret_service_${mode} PROPERTIES LABELS platform TIMEOUT 60)
endforeach()
# Under the sanitizers: one leak inside libsecret's unlock prompt is not ours
# (lsan.supp says why). Matching it needs the whole stack of each allocation,
# which the fast unwinder cannot walk through GLib.
set_tests_properties(platform_secret_service_keyring platform_secret_service_stalled
  platform_secret_service_absent PROPERTIES ENVIRONMENT
  "LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_LIST_DIR}/lsan.supp:print_suppressions=0:fast_unwind_on_malloc=0")
# A hung exchange would only end with D-Bus's own 25-second call timeout; this
# limit is below it, so a missing deadline fails the test.
set_tests_properties(platform_secret_service_stalled PROPERTIES TIMEOUT 20)
