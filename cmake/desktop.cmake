# Installs what a Linux desktop needs besides the executable: the .desktop
# entry and the icons in the hicolor theme, named after the identifier.
# (Windows has its icon in the executables' resources.)
if(WIN32)
  return()
endif()
include(GNUInstallDirs)
set(_desktop_entry ${CMAKE_BINARY_DIR}/generated/desktop/${TALVOR_APP_ID}.desktop)
configure_file(${CMAKE_SOURCE_DIR}/icons/talvor-launcher.desktop.in ${_desktop_entry} @ONLY)
install(FILES ${_desktop_entry} DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 32 128 256)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${size}x${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ${TALVOR_APP_ID}.png)
endforeach()
