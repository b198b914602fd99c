file(GLOB _module_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
list(FILTER _module_sources EXCLUDE REGEX "/win32\\.[^/]*$")
list(APPEND TALVOR_SHELL_SOURCES ${_module_sources})
