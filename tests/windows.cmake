# The test suites of the code the Windows build holds, run under Wine through
# CMAKE_CROSSCOMPILING_EMULATOR. The shared test support needs OpenSSL and
# POSIX calls, so these suites link GoogleTest directly. Test cases are listed
# when ctest runs, so building needs no Wine.
find_package(GTest CONFIG REQUIRED)
include(GoogleTest)

function(talvor_add_windows_suite name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    TALVOR_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    TALVOR_BINARY_DIR="${CMAKE_BINARY_DIR}"
    TALVOR_TESTDATA_DIR="${CMAKE_SOURCE_DIR}/tests/data")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    PROPERTIES LABELS "${ARG_LABELS};windows")
endfunction()

talvor_add_windows_suite(talvor_runtime_tests LIBS talvor_runtime LABELS runtime SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/runtime/op_lock_test.cpp)
talvor_add_windows_suite(talvor_http_tests LIBS talvor_http talvor_gate LABELS http SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/windows/http_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/http/response_head_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/http/transfer_failure_test.cpp)
talvor_add_windows_suite(talvor_gate_tests LIBS talvor_gate LABELS gate SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/gate/records_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/gate/version_tag_test.cpp)
talvor_add_windows_suite(talvor_install_tests LIBS talvor_install LABELS install SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/install/zip_names_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/install/sha256_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/windows/record_switch_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/windows/store_test.cpp)

# The process tests start this child and read back what it was given.
add_executable(talvor_echo_args ${CMAKE_CURRENT_SOURCE_DIR}/windows/echo_args.cpp)
target_link_libraries(talvor_echo_args PRIVATE talvor_platform)
talvor_add_windows_suite(talvor_platform_tests LIBS talvor_platform LABELS platform SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/windows/platform_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/windows/process_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/windows/file_io_test.cpp)
add_dependencies(talvor_platform_tests talvor_echo_args)
target_compile_definitions(talvor_platform_tests PRIVATE
  TALVOR_ECHO_ARGS="$<TARGET_FILE:talvor_echo_args>")

talvor_add_windows_suite(talvor_launcher_tests LIBS talvor_module_base LABELS launcher SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/launcher/launch_choice_test.cpp)

# The WebView2 loader copied beside the programs, opened as the window opens
# it.
if(TARGET talvor_webview2_sdk)
  talvor_add_windows_suite(talvor_webview2_loader_tests LIBS talvor_webview2_sdk talvor_platform ole32
    LABELS launcher SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/windows/webview2_loader_test.cpp)
  add_dependencies(talvor_webview2_loader_tests talvor_webview2_loader)
endif()

# The launcher's resources in a test executable that reads them back.
talvor_add_windows_suite(talvor_resource_tests LIBS talvor_module_base LABELS resources SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/windows/resources_test.cpp ${TALVOR_WINDOWS_RESOURCES})
target_link_libraries(talvor_resource_tests PRIVATE version)

# The launcher's command-line mode end to end under Wine, against the
# development gate server of the Linux build (./dev builds it first), with
# builds of the Windows sample game packed by the test itself.
add_executable(talvor_sample_game WIN32 ${CMAKE_SOURCE_DIR}/tools/sample_game/win64_main.cpp)
target_link_options(talvor_sample_game PRIVATE -municode)
target_link_libraries(talvor_sample_game PRIVATE shell32)
set_target_properties(talvor_sample_game PROPERTIES OUTPUT_NAME Talvor
                      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/sample-game)
set(TALVOR_HOST_BUILD_DIR ${CMAKE_SOURCE_DIR}/build/dev CACHE PATH
    "Linux build whose development gate server the Windows launcher test talks to")
# Stores and opens invite key files with the system's calls alone.
add_executable(talvor_seal_key ${CMAKE_CURRENT_SOURCE_DIR}/windows/seal_key.cpp)
target_link_options(talvor_seal_key PRIVATE -municode)
target_link_libraries(talvor_seal_key PRIVATE crypt32)
# Reads and presses the dialog boxes the launcher shows.
add_executable(talvor_dialog_probe ${CMAKE_CURRENT_SOURCE_DIR}/windows/dialog_probe.cpp)
target_link_options(talvor_dialog_probe PRIVATE -municode)
find_program(TALVOR_PYTHON3 python3 REQUIRED)
add_test(NAME windows.command_line COMMAND ${TALVOR_PYTHON3} -m unittest -v cli_test
         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/windows)
set_tests_properties(windows.command_line PROPERTIES LABELS "windows;app" TIMEOUT 600
  ENVIRONMENT "TALVOR_LAUNCHER_EXE=$<TARGET_FILE:talvor-launcher-console>;TALVOR_SAMPLE_GAME_EXE=$<TARGET_FILE:talvor_sample_game>;TALVOR_SEAL_KEY_EXE=$<TARGET_FILE:talvor_seal_key>;TALVOR_GATE_SERVER=${TALVOR_HOST_BUILD_DIR}/tools/gate_server/talvor-gate-server;PYTHONDONTWRITEBYTECODE=1")

# The GUI program and its console twin: which of the two does what.
add_test(NAME windows.programs COMMAND ${TALVOR_PYTHON3} -m unittest -v programs_test
         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/windows)
set_tests_properties(windows.programs PROPERTIES LABELS "windows;launcher" TIMEOUT 600
  ENVIRONMENT "TALVOR_LAUNCHER_EXE=$<TARGET_FILE:talvor-launcher-console>;TALVOR_LAUNCHER_GUI_EXE=$<TARGET_FILE:talvor-launcher>;TALVOR_DIALOG_PROBE_EXE=$<TARGET_FILE:talvor_dialog_probe>;TALVOR_WINDOW_BACKEND=${TALVOR_WINDOW_BACKEND};PYTHONDONTWRITEBYTECODE=1")

# The window's engine-neutral rules, built from their own sources.
talvor_add_windows_suite(talvor_window_core_tests LIBS talvor_module_base LABELS shell SOURCES
  ${CMAKE_SOURCE_DIR}/src/shell/window_core.cpp ${CMAKE_SOURCE_DIR}/src/shell/webview2_channel.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/context_thread.win32.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/shell/context_thread_test.win32.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/shell/window_core_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/shell/webview2_channel_test.cpp)

# The window under Wine (webview2/window_test.py): with the SDK's loader,
# which finds no runtime there, and with a stand-in for the loader and the
# runtime (test only, never installed) that plays the page against the real
# backend. Without a window in this build the test says so and skips.
set(_window_env "TALVOR_LAUNCHER_EXE=$<TARGET_FILE:talvor-launcher>"
    "TALVOR_GATE_SERVER=${TALVOR_HOST_BUILD_DIR}/tools/gate_server/talvor-gate-server"
    "TALVOR_SAMPLE_GAME_EXE=$<TARGET_FILE:talvor_sample_game>" "PYTHONDONTWRITEBYTECODE=1")
if(TARGET talvor_shell AND TARGET talvor_webview2_sdk)
  add_library(talvor_webview2_stub SHARED ${CMAKE_CURRENT_SOURCE_DIR}/windows/webview2/stub_loader.cpp
                                          ${CMAKE_CURRENT_SOURCE_DIR}/windows/webview2/stub_loader.def)
  set_target_properties(talvor_webview2_stub PROPERTIES PREFIX "" OUTPUT_NAME WebView2Loader
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/webview2-stub)
  target_link_libraries(talvor_webview2_stub PRIVATE talvor_webview2_sdk talvor_thirdparty bcrypt
                                                     ole32 uuid)
  target_link_options(talvor_webview2_stub PRIVATE -static)
  add_executable(talvor_window_probe ${CMAKE_CURRENT_SOURCE_DIR}/windows/webview2/window_probe.cpp)
  target_link_options(talvor_window_probe PRIVATE -municode)
  target_link_libraries(talvor_window_probe PRIVATE shell32 ole32 uuid)
  # A development build keeps the browser's developer tools and their keys.
  list(APPEND _window_env "TALVOR_HAS_WINDOW=1" "TALVOR_DEVELOPER_TOOLS=${TALVOR_DEVELOPER_TOOLS}"
       "TALVOR_WEBVIEW2_STUB_DLL=$<TARGET_FILE:talvor_webview2_stub>"
       "TALVOR_WEBVIEW2_LOADER=${TALVOR_WEBVIEW2_LOADER}"
       "TALVOR_WINDOW_PROBE_EXE=$<TARGET_FILE:talvor_window_probe>")
endif()
add_test(NAME windows.window COMMAND ${TALVOR_PYTHON3} -m unittest -v window_test
         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/windows/webview2)
set_tests_properties(windows.window PROPERTIES LABELS "windows;app" TIMEOUT 900
  ENVIRONMENT "${_window_env}" SKIP_REGULAR_EXPRESSION "window tests skipped:")
