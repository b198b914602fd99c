# Installs what a Linux desktop needs besides the executable: the .desktop
# entry and the icons in the hicolor theme, named after the identifier.
include(GNUInstallDirs)
set(_app_id ${TALVOR_APP_ID})
install(FILES ${CMAKE_SOURCE_DIR}/icons/${_app_id}.desktop
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size 32 128 256)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${size}x${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps
          RENAME ${_app_id}.png)
endforeach()
