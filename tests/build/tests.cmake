# The build's own rules: the order of the modules (cmake/modules.cmake).
if(NOT talvor_system STREQUAL "linux")
  return()
endif()
add_test(NAME build.module_order
         COMMAND ${CMAKE_COMMAND} -DMODULES=${CMAKE_SOURCE_DIR}/cmake/modules.cmake
                 -DGENERATOR=${CMAKE_GENERATOR} -DWORK=${CMAKE_CURRENT_BINARY_DIR}/module-order
                 -P ${CMAKE_CURRENT_LIST_DIR}/module_order_test.cmake)
set_tests_properties(build.module_order PROPERTIES LABELS "tools")
