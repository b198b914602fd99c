# The window's front end: the commands (app) behind the window (shell). There
# is none in a build without a window backend.
if(NOT TALVOR_WINDOW_BACKEND STREQUAL "none")
  file(GLOB _module_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
  talvor_add_module(window SOURCES ${_module_sources} USES app cli shell)
endif()
