# The executables' own choices, which need none of the modules' code.
talvor_add_test_suite(talvor_launcher_tests LABELS launcher SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/launch_choice_test.cpp)
if(WIN32)
  return()
endif()

# The build's check of the WebView2 loader it copies beside the Windows
# programs (cmake/webview2.cmake).
add_test(NAME launcher.webview2_loader_check
         COMMAND ${CMAKE_COMMAND} -DSCRIPT=${CMAKE_SOURCE_DIR}/cmake/copy_checked_loader.cmake
                 -DWORK=${CMAKE_CURRENT_BINARY_DIR}/loader-check
                 -P ${CMAKE_CURRENT_LIST_DIR}/loader_check_test.cmake)
set_tests_properties(launcher.webview2_loader_check PROPERTIES LABELS "launcher")
