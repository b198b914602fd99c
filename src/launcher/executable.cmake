# One command name, three parts on Linux: a small executable that works out
# from the arguments which mode is wanted, and one module per mode that it
# opens (launcher/modules.h says why). `talvor-launcher --version` and the
# subcommands load the command-line module and never the window toolkit; the
# window module holds the app code as well, so each module stands alone.
#
# On Windows there are two programs from one source, both with the
# launcher's resources (version, icon, manifest): talvor-launcher.exe of the
# GUI subsystem, which opens the window (and, given a command, says where the
# commands are), and its console twin talvor-launcher.com, which runs the
# commands (and, without one, starts the GUI program). Without a window
# backend the GUI program says the build has no window.
if(WIN32 AND TARGET talvor_cli)
  add_executable(talvor-launcher WIN32 ${CMAKE_CURRENT_LIST_DIR}/main.win32.cpp
                                       ${TALVOR_WINDOWS_RESOURCES})
  target_link_libraries(talvor-launcher PRIVATE talvor_cli)
  if(TARGET talvor_window)
    target_link_libraries(talvor-launcher PRIVATE talvor_window)
    target_compile_definitions(talvor-launcher PRIVATE TALVOR_HAS_WINDOW)
  endif()
  if(TARGET talvor_webview2_loader)
    add_dependencies(talvor-launcher talvor_webview2_loader)
  endif()

  add_executable(talvor-launcher-console ${CMAKE_CURRENT_LIST_DIR}/main.win32.cpp
                                         ${TALVOR_WINDOWS_RESOURCES})
  target_link_libraries(talvor-launcher-console PRIVATE talvor_cli)
  target_compile_definitions(talvor-launcher-console PRIVATE TALVOR_CONSOLE_TWIN)
  set_target_properties(talvor-launcher-console PROPERTIES OUTPUT_NAME talvor-launcher SUFFIX .com)
  # Building the GUI program builds its twin: the one starts the other.
  add_dependencies(talvor-launcher talvor-launcher-console)

  install(TARGETS talvor-launcher talvor-launcher-console)
  if(TALVOR_WEBVIEW2_LOADER)
    install(FILES ${TALVOR_WEBVIEW2_LOADER} ${CMAKE_BINARY_DIR}/WebView2Loader.LICENSE.txt
                  ${CMAKE_BINARY_DIR}/WebView2Loader.NOTICE.txt TYPE BIN)
  endif()
elseif(TARGET talvor_cli AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/main.linux.cpp)
  # The modules' folder once installed, fixed at configure time by the
  # installation prefix (./dev package configures /usr, as the package
  # installs there). A folder of its own below lib/talvor-launcher keeps these
  # private modules out of the linker cache's business (no ldconfig run on
  # install).
  set(TALVOR_MODULE_INSTALL_DIR lib/talvor-launcher/modules)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_PREFIX}")
    set(_installed_modules "${CMAKE_INSTALL_PREFIX}/${TALVOR_MODULE_INSTALL_DIR}")
  else()
    message(FATAL_ERROR "CMAKE_INSTALL_PREFIX must be an absolute path: the launcher finds its modules there")
  endif()

  # The executable takes its modules from two places fixed here and nowhere
  # else: beside itself when it runs from the build tree, the installed
  # folder otherwise (never a folder found from where a copy of it lies).
  function(talvor_add_launcher_front name)
    add_executable(${name} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/main.linux.cpp)
    target_link_libraries(${name} PRIVATE talvor_module_base ${CMAKE_DL_LIBS})
    target_compile_definitions(${name} PRIVATE ${ARGN})
  endfunction()
  talvor_add_launcher_front(talvor-launcher TALVOR_BUILD_MODULE_DIR="${CMAKE_BINARY_DIR}"
                            TALVOR_INSTALLED_MODULE_DIR="${_installed_modules}")
  # What is installed is the same front built without the build folder: an
  # installed program names no folder of the machine it was built on, and has
  # no second place to take code from.
  talvor_add_launcher_front(talvor-launcher-installed
                            TALVOR_INSTALLED_MODULE_DIR="${_installed_modules}")
  set_target_properties(talvor-launcher-installed PROPERTIES OUTPUT_NAME talvor-launcher
                        RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/installed-front)
  add_dependencies(talvor-launcher talvor-launcher-installed)
  install(TARGETS talvor-launcher-installed)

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
    install(TARGETS talvor-launcher-${name} LIBRARY DESTINATION ${TALVOR_MODULE_INSTALL_DIR})
  endfunction()

  talvor_add_launcher_module(cli cli_entry.linux.cpp talvor_cli)
  if(TARGET talvor_window)
    talvor_add_launcher_module(window window_entry.linux.cpp talvor_window)
    # The network and crypto libraries are opened when first used: with
    # every function the module calls defined in late_libraries.linux.cpp,
    # --as-needed leaves them out of its dependencies.
    target_sources(talvor-launcher-window PRIVATE ${CMAKE_CURRENT_LIST_DIR}/late_libraries.linux.cpp)
    target_link_options(talvor-launcher-window PRIVATE LINKER:--as-needed)
  endif()
endif()
