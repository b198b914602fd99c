file(GLOB _module_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
talvor_add_module(app SOURCES ${_module_sources} USES text platform runtime http gate install)
