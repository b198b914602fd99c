# The wire records (wire/records.schema.json) as C++ headers in
# <build>/generated/<module>/wire_*.h, and the manual page's lists of them as
# variables. Written at configure time; a change to the schema or the
# generator configures again.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(_wire_inputs ${CMAKE_SOURCE_DIR}/wire/records.schema.json ${CMAKE_SOURCE_DIR}/wire/generate.py)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_wire_inputs})
execute_process(
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/wire/generate.py cpp ${CMAKE_BINARY_DIR}/generated
  RESULT_VARIABLE _wire_result)
if(NOT _wire_result EQUAL 0)
  message(FATAL_ERROR "wire/generate.py failed (${_wire_result})")
endif()
include(${CMAKE_BINARY_DIR}/generated/wire.cmake)
