# One static library per folder of src/, talvor_<module>, declared by the
# folder's own sources.cmake and nowhere else: the top CMakeLists.txt reads
# every src/*/sources.cmake, in any order, and talvor_link_modules() then
# links each module to those it uses. A module links only the modules below
# it that it names, so code reaching up into a higher module fails to link in
# that module's tests, and tools/include_graph.py (a test) names the include
# that goes the wrong way; a module that names one that is not built here, or
# a circle of uses, stops the configuration.
#
#   talvor_add_module(<module> SOURCES ... [POSIX ...] [LINUX ...] [WIN32 ...]
#                     [SYSTEMS <system> ...] [USES <module> ...] [LIBS ...])
#
# A file of one system names its topic first and the system last
# (process.posix.cpp, process.win32.cpp, secret.linux.cpp) and is listed, by
# its name in the module's folder, under the systems it is built for: POSIX on
# every system but Windows, LINUX on Linux alone, WIN32 on Windows. SOURCES
# are built everywhere; a system's file among them (a folder's glob finds
# every file) is left to its list, and one that no list names stops the
# configuration. SYSTEMS names the systems the module is built for (linux,
# windows; every one when not given); a module left without sources is not
# built.

# The system a module or test names in SYSTEMS: linux, windows (or, on another
# system, its CMAKE_SYSTEM_NAME in small letters).
if(WIN32)
  set(talvor_system windows)
else()
  string(TOLOWER ${CMAKE_SYSTEM_NAME} talvor_system)
endif()

# talvor_system_sources(<out> <caller> SOURCES ... [POSIX ...] [LINUX ...]
#                       [WIN32 ...] ...): the files of SOURCES, POSIX, LINUX
# and WIN32 (names in the caller's folder) this system builds, by the rule
# above; the caller's other keywords are passed over.
function(talvor_system_sources out caller)
  cmake_parse_arguments(ARG "" "" "SOURCES;POSIX;LINUX;WIN32;SYSTEMS;USES;LIBS;LABELS" ${ARGN})
  set(listed)
  foreach(system POSIX LINUX WIN32)
    list(TRANSFORM ARG_${system} PREPEND ${CMAKE_CURRENT_LIST_DIR}/)
    list(APPEND listed ${ARG_${system}})
  endforeach()
  set(sources)
  foreach(source ${ARG_SOURCES})
    if(source MATCHES "\\.(posix|linux|win32)\\.[^/.]+$")
      if(NOT source IN_LIST listed)
        message(FATAL_ERROR "${source} names a system but is listed under none in ${caller}")
      endif()
    elseif(NOT source IN_LIST listed)
      list(APPEND sources ${source})
    endif()
  endforeach()
  if(WIN32)
    list(APPEND sources ${ARG_WIN32})
  else()
    list(APPEND sources ${ARG_POSIX})
    if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
      list(APPEND sources ${ARG_LINUX})
    endif()
  endif()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()

function(talvor_add_module module)
  cmake_parse_arguments(ARG "" "" "SOURCES;POSIX;LINUX;WIN32;SYSTEMS;USES;LIBS" ${ARGN})
  if(ARG_SYSTEMS AND NOT talvor_system IN_LIST ARG_SYSTEMS)
    return()
  endif()
  talvor_system_sources(sources "talvor_add_module(${module})" ${ARGN})
  if(NOT sources)
    return()
  endif()
  add_library(talvor_${module} STATIC ${sources})
  if(NOT WIN32)
    # Linked into the launcher's loadable modules (src/launcher/executable.cmake).
    set_target_properties(talvor_${module} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  endif()
  target_link_libraries(talvor_${module} PUBLIC talvor_module_base ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY TALVOR_MODULES ${module})
  set_property(GLOBAL PROPERTY TALVOR_MODULE_USES_${module} ${ARG_USES})
endfunction()

# Links every declared module to the modules it uses, once all are declared,
# and sets TALVOR_MODULE_ORDER, lowest first. The uses must form a ladder:
# modules that reach themselves again through them stop the configuration.
function(talvor_link_modules)
  get_property(modules GLOBAL PROPERTY TALVOR_MODULES)
  foreach(module ${modules})
    get_property(uses GLOBAL PROPERTY TALVOR_MODULE_USES_${module})
    foreach(used ${uses})
      if(NOT used IN_LIST modules)
        message(FATAL_ERROR "talvor_${module} uses ${used}, which this build does not hold")
      endif()
      target_link_libraries(talvor_${module} PUBLIC talvor_${used})
    endforeach()
    set(_uses_${module} ${uses})
  endforeach()
  # Each round places the modules whose uses are all placed.
  set(order)
  set(pending ${modules})
  while(pending)
    set(placed)
    foreach(module ${pending})
      set(ready TRUE)
      foreach(used ${_uses_${module}})
        if(NOT used IN_LIST order)
          set(ready FALSE)
        endif()
      endforeach()
      if(ready)
        list(APPEND placed ${module})
      endif()
    endforeach()
    if(NOT placed)
      string(REPLACE ";" ", " pending "${pending}")
      message(FATAL_ERROR
        "the modules ${pending} cannot be ordered: their uses go round in a circle")
    endif()
    list(APPEND order ${placed})
    list(REMOVE_ITEM pending ${placed})
  endwhile()
  set(TALVOR_MODULE_ORDER ${order} PARENT_SCOPE)
endfunction()
