# One static library per folder of src/, talvor_<module>. A module links only
# the modules below it that it names, so code reaching up into a higher module
# fails to link in that module's tests, and tools/include_graph.py (a test)
# names the include that goes the wrong way.
#
#   talvor_add_module(<module> SOURCES ... [USES <module> ...] [LIBS ...])
#
# Backend files are chosen by prefix: posix.*.cpp here, win32.*.cpp on Windows.
# The Windows build holds only the sources TALVOR_WINDOWS_SOURCES matches (all
# but the window's); a module left without sources there is not built.
function(talvor_add_module module)
  cmake_parse_arguments(ARG "" "" "SOURCES;USES;LIBS" ${ARGN})
  set(sources ${ARG_SOURCES})
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "/posix\\.[^/]*$")
    list(FILTER sources INCLUDE REGEX "${TALVOR_WINDOWS_SOURCES}")
  else()
    list(FILTER sources EXCLUDE REGEX "/win32\\.[^/]*$")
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
