# Finding the installed game and starting it: directly, or on Linux a Windows
# build through Wine.
file(GLOB _module_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
talvor_add_module(game SOURCES ${_module_sources}
  LINUX game_start.linux.cpp wine_launch.linux.cpp
  WIN32 game_start.win32.cpp
  USES platform)
