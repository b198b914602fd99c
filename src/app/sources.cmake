# main.cpp and window_main.cpp belong to the executable (executable.cmake).
file(GLOB _module_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
list(FILTER _module_sources EXCLUDE REGEX "/(main|window_main)\\.cpp$")
talvor_add_module(app SOURCES ${_module_sources} USES text platform runtime http gate install)
