# The command-line front end: help and suggestions, the invite key from
# standard input, options, the progress line and the maintenance commands.
file(GLOB _module_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
talvor_add_module(cli SOURCES ${_module_sources} USES app)
