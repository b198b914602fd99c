# cmake -DSCRIPT=<copy_checked_loader.cmake> -DWORK=<empty folder> -P loader_check_test.cmake
# The WebView2 loader reaches the build folder only with the pinned SHA-256:
# another file fails the build and leaves no loader there, not even the one
# copied before.
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/out)
set(loader ${WORK}/WebView2Loader.dll)
set(copy ${WORK}/out/WebView2Loader.dll)
file(WRITE ${loader} "MZ the loader as the package has it")
file(SHA256 ${loader} hash)
file(WRITE ${WORK}/loader.sha256 "${hash}  build/native/x64/WebView2Loader.dll\n")
string(SUBSTRING "${hash}" 0 63 short)
file(WRITE ${WORK}/short.sha256 "${short}  build/native/x64/WebView2Loader.dll\n")

function(copy_loader pin result)
  execute_process(COMMAND ${CMAKE_COMMAND} -DLOADER=${loader} -DPIN=${pin} -DDESTINATION=${copy}
                  -P ${SCRIPT} RESULT_VARIABLE status ERROR_VARIABLE error OUTPUT_QUIET)
  set(${result} "${status}" PARENT_SCOPE)
  set(${result}_error "${error}" PARENT_SCOPE)
endfunction()

# (what, the file's content, its pin, whether it is copied)
set(cases
  "the pinned loader|MZ the loader as the package has it|loader.sha256|yes"
  "one byte changed|MZ the loader as the package has iT|loader.sha256|no"
  "a pin cut short|MZ the loader as the package has it|short.sha256|no")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 what)
  list(GET fields 1 content)
  list(GET fields 2 pin)
  list(GET fields 3 copied)
  # A loader from the run before is there each time.
  file(WRITE ${copy} "MZ the loader as the package has it")
  file(WRITE ${loader} "${content}")
  copy_loader(${WORK}/${pin} status)
  if(copied)
    file(READ ${copy} got)
    if(NOT status EQUAL 0 OR NOT got STREQUAL content)
      message(FATAL_ERROR "${what}: not copied (${status}): ${status_error}")
    endif()
  elseif(status EQUAL 0 OR EXISTS ${copy} OR NOT status_error MATCHES "pinned")
    message(FATAL_ERROR "${what}: accepted (${status}), or a loader left in the build folder: "
                        "${status_error}")
  endif()
endforeach()
