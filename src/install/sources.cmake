file(GLOB _module_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
if(WIN32)
  set(_module_libs bcrypt ZLIB::ZLIB)
else()
  set(_module_libs PkgConfig::OPENSSL ZLIB::ZLIB)
endif()
talvor_add_module(install SOURCES ${_module_sources}
  POSIX free_space.posix.cpp sha256.posix.cpp
  LINUX dir_swap.linux.cpp
  WIN32 dir_swap.win32.cpp free_space.win32.cpp sha256.win32.cpp
  USES text platform runtime http gate LIBS ${_module_libs})
