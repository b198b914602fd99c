# One command name, three parts on Linux: a small executable that works out
# from the arguments which mode is wanted, and one module per mode that it
# opens (launcher/modules.h says why). `talvor-launcher --version` and the
# subcommands load the command-line module and never the window toolkit; the
# window module holds the app code as well, so each module stands alone.
#
# On Windows there is no window backend yet: the executable is the
# command-line mode with the launcher's resources (version, icon, manifest).
if(WIN32 AND TARGET talvor_app)
  add_executable(talvor-launcher ${CMAKE_CURRENT_LIST_DIR}/win32.main.cpp ${TALVOR_WINDOWS_RESOURCES})
  target_link_libraries(talvor-launcher PRIVATE talvor_app)
  install(TARGETS talvor-launcher)
elseif(TARGET talvor_app AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
  add_executable(talvor-launcher ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
  target_link_libraries(talvor-launcher PRIVATE talvor_module_base ${CMAKE_DL_LIBS})
  install(TARGETS talvor-launcher)

  # Found by the executable in lib/talvor-launcher/modules/ beside its bin/
  # folder once installed, and next to it in the build tree. A folder of its
  # own below lib/talvor-launcher keeps these private modules out of the
  # linker cache's business (no ldconfig run on install).
  function(talvor_add_launcher_module name source)
    add_library(talvor-launcher-${name} MODULE ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/${source})
    set_target_properties(talvor-launcher-${name} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY
                                                                        ${CMAKE_BINARY_DIR})
    target_link_libraries(talvor-launcher-${name} PRIVATE ${ARGN})
    target_compile_options(talvor-launcher-${name} PRIVATE -fvisibility=hidden
                                                           -fvisibility-inlines-hidden)
    # Every symbol is resolved inside the module, and only its entry point is
    # exported: the code from our static libraries binds to itself when the
    # module is loaded, without a symbol lookup per reference.
    target_link_options(talvor-launcher-${name} PRIVATE LINKER:-z,defs LINKER:--exclude-libs,ALL)
    # Building the command builds the whole program.
    add_dependencies(talvor-launcher talvor-launcher-${name})
    install(TARGETS talvor-launcher-${name} LIBRARY DESTINATION lib/talvor-launcher/modules)
  endfunction()

  talvor_add_launcher_module(cli cli_main.cpp talvor_app)
  if(TARGET talvor_shell)
    talvor_add_launcher_module(window window_main.cpp talvor_shell talvor_app)
  endif()
endif()
