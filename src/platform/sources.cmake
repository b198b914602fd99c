# Backend files are chosen by prefix: posix.*.cpp here, win32.*.cpp on Windows.
file(GLOB _module_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
if(WIN32)
  list(FILTER _module_sources EXCLUDE REGEX "/posix\\.[^/]*$")
else()
  list(FILTER _module_sources EXCLUDE REGEX "/win32\\.[^/]*$")
endif()
list(APPEND TALVOR_CORE_SOURCES ${_module_sources})
