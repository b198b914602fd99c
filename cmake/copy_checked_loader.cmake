# cmake -DLOADER=<dll> -DPIN=<loader.sha256> -DDESTINATION=<file> -P copy_checked_loader.cmake
# Copies the WebView2 loader to DESTINATION only when its SHA-256 is the
# pinned one (the first word of PIN, a sha256sum line).
file(STRINGS ${PIN} _line LIMIT_COUNT 1)
string(REGEX MATCH "^[0-9a-f]+" _pinned "${_line}")
string(LENGTH "${_pinned}" _length)
file(SHA256 ${LOADER} _actual)
if(NOT _length EQUAL 64 OR NOT _actual STREQUAL _pinned)
  file(REMOVE ${DESTINATION})
  message(FATAL_ERROR "${LOADER} has SHA-256 ${_actual}, not the pinned ${_pinned} (${PIN})")
endif()
file(COPY_FILE ${LOADER} ${DESTINATION} ONLY_IF_DIFFERENT)
