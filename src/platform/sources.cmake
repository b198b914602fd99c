file(GLOB _module_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
if(WIN32)
  set(_module_libs crypt32 shell32 ole32 ntdll)
else()
  set(_module_libs PkgConfig::LIBSECRET PkgConfig::OPENSSL)
endif()
talvor_add_module(platform SOURCES ${_module_sources}
  POSIX arguments.posix.cpp dir_fd.posix.cpp environment.posix.cpp file_io.posix.cpp
        process.posix.cpp terminal.posix.cpp
  LINUX data_dir.linux.cpp dir_fd.linux.cpp file_io.linux.cpp secret.linux.cpp
        session_bus.linux.cpp
  WIN32 arguments.win32.cpp command_line.win32.cpp data_dir.win32.cpp dir_fd.win32.cpp
        environment.win32.cpp file_io.win32.cpp own_process.win32.cpp process.win32.cpp
        secret.win32.cpp
        terminal.win32.cpp wide.win32.cpp
  USES text LIBS ${_module_libs})
