# Text helpers every module may use: the strict JSON record reader, UTF-8 and
# the quoting of outside text in messages.
file(GLOB _module_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
talvor_add_module(text SOURCES ${_module_sources})
