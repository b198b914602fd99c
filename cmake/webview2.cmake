# The WebView2 SDK of the Windows build (TALVOR_WEBVIEW2_SDK, the unpacked
# Microsoft.Web.WebView2 package):
#  - talvor_webview2_sdk, an INTERFACE target with the SDK's headers as system
#    headers and EventToken.h, which WebView2.h includes by that name while
#    mingw-w64 names it eventtoken.h;
#  - WebView2Loader.dll, the package's x64 loader, copied beside the programs
#    once its SHA-256 is the one tools/windows/webview2-sdk/loader.sha256
#    pins, with the package's LICENSE.txt and NOTICE.txt as
#    WebView2Loader.LICENSE.txt and WebView2Loader.NOTICE.txt.
set(TALVOR_WEBVIEW2_LOADER ${CMAKE_BINARY_DIR}/WebView2Loader.dll)
set(_notices ${CMAKE_BINARY_DIR}/WebView2Loader.LICENSE.txt
             ${CMAKE_BINARY_DIR}/WebView2Loader.NOTICE.txt)
if(NOT TALVOR_WEBVIEW2_SDK)
  # A build without the SDK ships no loader, not one left from before.
  file(REMOVE ${TALVOR_WEBVIEW2_LOADER} ${_notices})
  unset(TALVOR_WEBVIEW2_LOADER)
  return()
endif()
set(_sdk_include ${TALVOR_WEBVIEW2_SDK}/build/native/include)
set(_sdk_loader ${TALVOR_WEBVIEW2_SDK}/build/native/x64/WebView2Loader.dll)
foreach(file ${_sdk_include}/WebView2.h ${_sdk_loader} ${TALVOR_WEBVIEW2_SDK}/LICENSE.txt
        ${TALVOR_WEBVIEW2_SDK}/NOTICE.txt)
  if(NOT EXISTS ${file})
    message(FATAL_ERROR "TALVOR_WEBVIEW2_SDK=${TALVOR_WEBVIEW2_SDK} is not an unpacked "
                        "Microsoft.Web.WebView2 package: it has no ${file}")
  endif()
endforeach()

set(_shim_dir ${CMAKE_BINARY_DIR}/generated/webview2)
file(CONFIGURE OUTPUT ${_shim_dir}/EventToken.h CONTENT "#include <eventtoken.h>\n")
add_library(talvor_webview2_sdk INTERFACE)
target_include_directories(talvor_webview2_sdk SYSTEM INTERFACE ${_sdk_include} ${_shim_dir})

set(_loader_pin ${CMAKE_SOURCE_DIR}/tools/windows/webview2-sdk/loader.sha256)
add_custom_command(OUTPUT ${TALVOR_WEBVIEW2_LOADER} ${_notices}
  COMMAND ${CMAKE_COMMAND} -DLOADER=${_sdk_loader} -DPIN=${_loader_pin}
          -DDESTINATION=${TALVOR_WEBVIEW2_LOADER} -P ${CMAKE_SOURCE_DIR}/cmake/copy_checked_loader.cmake
  COMMAND ${CMAKE_COMMAND} -E copy ${TALVOR_WEBVIEW2_SDK}/LICENSE.txt
          ${CMAKE_BINARY_DIR}/WebView2Loader.LICENSE.txt
  COMMAND ${CMAKE_COMMAND} -E copy ${TALVOR_WEBVIEW2_SDK}/NOTICE.txt
          ${CMAKE_BINARY_DIR}/WebView2Loader.NOTICE.txt
  DEPENDS ${_sdk_loader} ${_loader_pin} ${TALVOR_WEBVIEW2_SDK}/LICENSE.txt
          ${TALVOR_WEBVIEW2_SDK}/NOTICE.txt ${CMAKE_SOURCE_DIR}/cmake/copy_checked_loader.cmake
  COMMENT "Checking and copying WebView2Loader.dll"
  VERBATIM)
add_custom_target(talvor_webview2_loader ALL DEPENDS ${TALVOR_WEBVIEW2_LOADER} ${_notices})
