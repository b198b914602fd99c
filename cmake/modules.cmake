# One static library per folder of src/, talvor_<module>. A module links only
# the modules below it that it names, so code reaching up into a higher module
# fails to link in that module's tests, and tools/include_graph.py (a test)
# names the include that goes the wrong way.
#
#   talvor_add_module(<module> SOURCES ... [POSIX ...] [LINUX ...] [WIN32 ...]
#                     [USES <module> ...] [LIBS ...])
#
# A file of one system names its topic first and the system last
# (process.posix.cpp, process.win32.cpp, secret.linux.cpp) and is listed, by
# its name in the module's folder, under the systems it is built for: POSIX on
# every system but Windows, LINUX on Linux alone, WIN32 on Windows. SOURCES
# are built everywhere; a system's file among them (a folder's glob finds
# every file) is left to its list, and one that no list names stops the
# configuration. The Windows build holds only the sources
# TALVOR_WINDOWS_SOURCES matches (all but the window's); a module left without
# sources there is not built.
function(talvor_add_module module)
  cmake_parse_arguments(ARG "" "" "SOURCES;POSIX;LINUX;WIN32;USES;LIBS" ${ARGN})
  set(systems POSIX LINUX WIN32)
  set(listed)
  foreach(system ${systems})
    list(TRANSFORM ARG_${system} PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
    list(APPEND listed ${ARG_${system}})
  endforeach()
  set(sources)
  foreach(source ${ARG_SOURCES})
    if(source MATCHES "\\.(posix|linux|win32)\\.[^/.]+$")
      if(NOT source IN_LIST listed)
        message(FATAL_ERROR "${source} names a system but is listed under none in "
                            "talvor_add_module(${module})")
      endif()
    else()
      list(APPEND sources ${source})
    endif()
  endforeach()
  if(WIN32)
    list(APPEND sources ${ARG_WIN32})
    list(FILTER sources INCLUDE REGEX "${TALVOR_WINDOWS_SOURCES}")
  else()
    list(APPEND sources ${ARG_POSIX})
    if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
      list(APPEND sources ${ARG_LINUX})
    endif()
  endif()
  if(NOT sources)
    return()
  endif()
  add_library(talvor_${module} STATIC ${sources})
  if(NOT WIN32)
    # Linked into the launcher's loadable modules (src/launcher/executable.cmake).
    set_target_properties(talvor_${module} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
  target_link_libraries(talvor_${module} PUBLIC talvor_module_base)
  foreach(used ${ARG_USES})
    if(TARGET talvor_${used})
      target_link_libraries(talvor_${module} PUBLIC talvor_${used})
    elseif(NOT WIN32)
      message(FATAL_ERROR "talvor_${module} uses ${used}, which is not built before it")
    endif()
  endforeach()
  target_link_libraries(talvor_${module} PUBLIC ${ARG_LIBS})
endfunction()
