# One command name, two parts: the executable holds the command-line mode and
# loads the window (GTK and WebKit) from a module only when a window is
# wanted, so `talvor-launcher --version` and the subcommands start without the
# toolkit's libraries. The module takes the app and core code it calls from
# the executable, which exports every symbol of those libraries for it.
#
# On Windows there is no window backend yet: the executable is the
# command-line mode with the launcher's resources (version, icon, manifest).
if(WIN32 AND TARGET talvor_app)
  add_executable(talvor-launcher ${CMAKE_CURRENT_LIST_DIR}/win32.main.cpp ${TALVOR_WINDOWS_RESOURCES})
  target_link_libraries(talvor-launcher PRIVATE talvor_app)
  install(TARGETS talvor-launcher)
elseif(TARGET talvor_app AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
  add_executable(talvor-launcher ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
  target_link_libraries(talvor-launcher PRIVATE talvor_app ${CMAKE_DL_LIBS})
  set_target_properties(talvor-launcher PROPERTIES ENABLE_EXPORTS ON)
  foreach(module text platform runtime http gate install app)
    set_target_properties(talvor-launcher PROPERTIES LINK_LIBRARY_OVERRIDE_talvor_${module}
                                                     WHOLE_ARCHIVE)
  endforeach()
  install(TARGETS talvor-launcher)

  if(TARGET talvor_shell)
    # Found by the executable in lib/talvor-launcher/modules/ beside its bin/
    # folder once installed, and next to it in the build tree. A folder of
    # its own below lib/talvor-launcher keeps this private module out of the
    # linker cache's business (no ldconfig run on install).
    add_library(talvor-launcher-window MODULE ${CMAKE_CURRENT_LIST_DIR}/window_main.cpp)
    set_target_properties(talvor-launcher-window PROPERTIES PREFIX "" OUTPUT_NAME talvor-launcher-window
                          LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR})
    target_link_libraries(talvor-launcher-window PRIVATE talvor_shell)
    target_compile_definitions(talvor-launcher PRIVATE TALVOR_HAS_WINDOW=1)
    # Building the command builds the whole program.
    add_dependencies(talvor-launcher talvor-launcher-window)
    install(TARGETS talvor-launcher-window LIBRARY DESTINATION lib/talvor-launcher/modules)
  endif()
endif()
