# main.cpp and window_main.cpp belong to the executable (executable.cmake).
file(GLOB _module_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
list(FILTER _module_sources EXCLUDE REGEX "/(main|window_main)\\.cpp$")
list(APPEND TALVOR_APP_SOURCES ${_module_sources})
