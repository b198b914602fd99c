# The Windows launcher's resources, compiled with windres: version
# information, the icon group from icons/icon.ico and the application
# manifest. TALVOR_WINDOWS_RESOURCES names the .rc file to add to an
# executable's sources.
enable_language(RC)
set(TALVOR_ICON_FILE ${CMAKE_SOURCE_DIR}/icons/icon.ico)
set(TALVOR_MANIFEST_FILE ${CMAKE_CURRENT_LIST_DIR}/talvor-launcher.manifest)
set(TALVOR_WINDOWS_RESOURCES ${CMAKE_BINARY_DIR}/generated/talvor-launcher.rc)
configure_file(${CMAKE_CURRENT_LIST_DIR}/talvor-launcher.rc.in ${TALVOR_WINDOWS_RESOURCES} @ONLY)
set_property(SOURCE ${TALVOR_WINDOWS_RESOURCES} APPEND PROPERTY OBJECT_DEPENDS
  ${TALVOR_ICON_FILE} ${TALVOR_MANIFEST_FILE})
