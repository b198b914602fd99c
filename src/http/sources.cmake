file(GLOB _module_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
if(WIN32)
  set(_module_libs ws2_32)
else()
  set(_module_libs PkgConfig::OPENSSL)
endif()
talvor_add_module(http SOURCES ${_module_sources}
  POSIX connection.posix.cpp
  WIN32 connection.win32.cpp
  USES text platform runtime LIBS ${TALVOR_CURL_LIB} ${_module_libs})
