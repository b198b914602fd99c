# Real-engine tests: Python (standard library only) driving WebKitWebDriver
# under an Xvfb display of their own. Each module is one CTest test.

# Built and run on Linux.
if(NOT talvor_system STREQUAL "linux")
  return()
endif()

find_program(TALVOR_PYTHON3 python3)
if(TARGET talvor_shell AND TALVOR_PYTHON3)
  function(talvor_add_e2e_test name module)
    cmake_parse_arguments(ARG "" "" "LABELS" ${ARGN})
    add_test(NAME ${name} COMMAND ${TALVOR_PYTHON3} -m unittest -v ${module}
             WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
    set(environment "TALVOR_BUILD_DIR=${CMAKE_BINARY_DIR}" "PYTHONDONTWRITEBYTECODE=1")
    if(TALVOR_SANITIZE)
      # The dev script's options plus one suppression for the web engine (see the file).
      list(APPEND environment
        "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:suppressions=${CMAKE_CURRENT_LIST_DIR}/ubsan.supp")
    endif()
    set_tests_properties(${name} PROPERTIES
      LABELS "e2e;${ARG_LABELS}" ENVIRONMENT "${environment}" TIMEOUT 600)
  endfunction()

  talvor_add_e2e_test(e2e.shell shell_test LABELS shell)
  if(TARGET talvor-launcher)
    talvor_add_e2e_test(e2e.launcher launcher_test LABELS launcher)
    talvor_add_e2e_test(e2e.page page_test LABELS page)
    # One case plays the Windows build in the run's Wine prefix (tests/wine).
    set_tests_properties(e2e.launcher PROPERTIES FIXTURES_REQUIRED wine_prefix
                         RESOURCE_LOCK wine_prefix)
  endif()
endif()
