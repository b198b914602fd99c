# Windows builds started through Wine. The first play of the setup test
# creates the one prefix of the run (under the build tree); every other test
# that starts Wine uses it and needs the fixture `wine_prefix`. They share its
# Wine server, one at a time (RESOURCE_LOCK), and the last step stops it.

# Built and run on Linux.
if(NOT talvor_system STREQUAL "linux")
  return()
endif()

find_program(TALVOR_PYTHON3 python3)
find_program(TALVOR_WINE_PROGRAM wine)
if(TALVOR_PYTHON3 AND TARGET talvor-launcher AND TARGET talvor-gate-server)
  if(NOT TALVOR_WINE_PROGRAM)
    message(FATAL_ERROR "wine not found: the Wine tests need the wine package (./dev deps)")
  endif()
  set(_wine_env "TALVOR_BUILD_DIR=${CMAKE_BINARY_DIR}" "PYTHONDONTWRITEBYTECODE=1")
  function(talvor_add_wine_test name)
    add_test(NAME ${name} COMMAND ${TALVOR_PYTHON3} ${ARGN}
             WORKING_DIRECTORY ${CMAKE_CURRENT_LIST_DIR})
    set_tests_properties(${name} PROPERTIES LABELS "wine" ENVIRONMENT "${_wine_env}"
                         RESOURCE_LOCK wine_prefix TIMEOUT 300)
  endfunction()

  talvor_add_wine_test(wine.prefix_setup -m unittest -v prefix_setup_test)
  talvor_add_wine_test(wine.play -m unittest -v wine_play_test)
  talvor_add_wine_test(wine.prefix_stop stop_prefix.py)
  set_tests_properties(wine.prefix_setup PROPERTIES FIXTURES_SETUP wine_prefix)
  set_tests_properties(wine.play PROPERTIES FIXTURES_REQUIRED wine_prefix)
  set_tests_properties(wine.prefix_stop PROPERTIES FIXTURES_CLEANUP wine_prefix)
endif()
