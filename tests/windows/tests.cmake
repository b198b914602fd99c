# The Windows programs' own tests, run under Wine: the loader and the
# resources beside the programs, the command line, the two programs and the
# window end to end.
if(NOT WIN32)
  return()
endif()

# The WebView2 loader copied beside the programs, opened as the window opens
# it.
if(TARGET talvor_webview2_sdk)
  talvor_add_test_suite(talvor_webview2_loader_tests LIBS talvor_webview2_sdk talvor_platform ole32
    LABELS launcher SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/windows/webview2_loader_test.cpp)
  add_dependencies(talvor_webview2_loader_tests talvor_webview2_loader)
endif()

# The launcher's resources in a test executable that reads them back.
talvor_add_test_suite(talvor_resource_tests LIBS talvor_module_base LABELS resources SOURCES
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
add_test(NAME windows.command_line COMMAND ${TALVOR_PYTHON3} -m unittest -v cli_test
         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/windows)
set_tests_properties(windows.command_line PROPERTIES LABELS "windows;app" TIMEOUT 600
  ENVIRONMENT "TALVOR_LAUNCHER_EXE=$<TARGET_FILE:talvor-launcher-console>;TALVOR_SAMPLE_GAME_EXE=$<TARGET_FILE:talvor_sample_game>;TALVOR_SEAL_KEY_EXE=$<TARGET_FILE:talvor_seal_key>;TALVOR_GATE_SERVER=${TALVOR_HOST_BUILD_DIR}/tools/gate_server/talvor-gate-server;PYTHONDONTWRITEBYTECODE=1")

# The GUI program and its console twin: which of the two does what.
add_test(NAME windows.programs COMMAND ${TALVOR_PYTHON3} -m unittest -v programs_test
         WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/windows)
set_tests_properties(windows.programs PROPERTIES LABELS "windows;launcher" TIMEOUT 600
  ENVIRONMENT "TALVOR_LAUNCHER_EXE=$<TARGET_FILE:talvor-launcher-console>;TALVOR_LAUNCHER_GUI_EXE=$<TARGET_FILE:talvor-launcher>;TALVOR_DIALOG_PROBE_EXE=$<TARGET_FILE:talvor_dialog_probe>;TALVOR_WINDOW_BACKEND=${TALVOR_WINDOW_BACKEND};PYTHONDONTWRITEBYTECODE=1")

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
