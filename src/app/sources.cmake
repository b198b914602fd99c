# The context, the command dispatcher and the four commands the page and the
# command line share.
file(GLOB _module_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
talvor_add_module(app SOURCES ${_module_sources}
  POSIX disk_usage.posix.cpp
  WIN32 disk_usage.win32.cpp
  USES text platform runtime http gate install game)
