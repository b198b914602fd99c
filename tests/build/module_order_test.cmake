# cmake -DMODULES=<cmake/modules.cmake> -DGENERATOR=<generator> -DWORK=<empty folder>
#       -P module_order_test.cmake
# The build reads the modules' declarations in any order and links each to
# those it uses; a module that uses one the build does not hold, or modules
# that use each other in a circle, stop the configuration (static libraries
# would link in a circle without a word).
file(REMOVE_RECURSE ${WORK})

# (what, the modules as name:uses, joined by "," (uses joined by "+", "-"
# for none; name@system for one built on that system alone), what the
# configuration says)
set(cases
  "a module read before the ones it uses|apex:mid+base,mid:base,base:-|order: base mid apex"
  "a use that is no module|apex:gone|talvor_apex uses gone, which this build does not hold"
  "a module of another system|apex:limbo,limbo@elsewhere|talvor_apex uses limbo, which this build does not hold"
  "a circle|apex:base,base:mid,mid:apex,top:apex|the modules apex, base, mid, top cannot be ordered: their uses go round in a circle")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 what)
  list(GET fields 1 modules)
  list(GET fields 2 expected)
  string(REPLACE " " "_" folder "${what}")
  set(project ${WORK}/${folder})
  string(REPLACE "," ";" modules "${modules}")
  foreach(module IN LISTS modules)
    set(systems)
    if(module MATCHES "^([a-z]+)@([a-z]+)$")
      set(name ${CMAKE_MATCH_1})
      set(uses)
      set(systems " SYSTEMS ${CMAKE_MATCH_2}")
    else()
      string(REPLACE ":" ";" parts "${module}")
      list(GET parts 0 name)
      list(GET parts 1 uses)
      string(REPLACE "+" " " uses "${uses}")
      if(uses STREQUAL "-")
        set(uses)
      endif()
    endif()
    file(WRITE ${project}/src/${name}/${name}.cpp "int ${name}_value() { return 1; }\n")
    set(declaration "talvor_add_module(${name} SOURCES \${CMAKE_CURRENT_LIST_DIR}/${name}.cpp${systems}")
    if(uses)
      string(APPEND declaration " USES ${uses}")
    endif()
    file(WRITE ${project}/src/${name}/sources.cmake "${declaration})\n")
  endforeach()
  file(WRITE ${project}/CMakeLists.txt "cmake_minimum_required(VERSION 3.25)
project(module_order LANGUAGES CXX)
add_library(talvor_module_base INTERFACE)
include(${MODULES})
file(GLOB declarations \${CMAKE_SOURCE_DIR}/src/*/sources.cmake)
foreach(declaration \${declarations})
  include(\${declaration})
endforeach()
talvor_link_modules()
string(REPLACE \";\" \" \" order \"\${TALVOR_MODULE_ORDER}\")
message(STATUS \"order: \${order}\")
")
  execute_process(COMMAND ${CMAKE_COMMAND} -G ${GENERATOR} -S ${project} -B ${project}/build
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  string(REGEX REPLACE "[ \t\r\n]+" " " flat "${output}")
  string(FIND "${flat}" "${expected}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "${what}: expected \"${expected}\" (status ${status}):\n${output}")
  endif()
  if(expected MATCHES "^order:" AND NOT status EQUAL 0)
    message(FATAL_ERROR "${what}: the configuration failed:\n${output}")
  elseif(NOT expected MATCHES "^order:" AND status EQUAL 0)
    message(FATAL_ERROR "${what}: the configuration went through:\n${output}")
  endif()
  message(STATUS "${what}: as expected")
endforeach()
