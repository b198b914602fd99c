# The one executable: command-line mode and, without a subcommand, the window.
if(TARGET talvor_app AND EXISTS ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
  add_executable(talvor-launcher ${CMAKE_CURRENT_LIST_DIR}/main.cpp
                                 ${CMAKE_CURRENT_LIST_DIR}/window_main.cpp)
  target_link_libraries(talvor-launcher PRIVATE talvor_app)
  if(TARGET talvor_shell)
    target_link_libraries(talvor-launcher PRIVATE talvor_shell)
  endif()
  install(TARGETS talvor-launcher)
endif()
