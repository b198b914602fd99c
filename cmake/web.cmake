# The page build (web/ → <build>/page) and the generated sources that embed
# it and the window icons into the shell. Each build folder keeps its own page
# output, so two presets built one after the other never embed each other's. Included by src/shell/sources.cmake.

set(TALVOR_GENERATED_SHELL_DIR ${CMAKE_BINARY_DIR}/generated/shell)
set(TALVOR_WEB_DIR ${CMAKE_SOURCE_DIR}/web)

if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(TALVOR_DEVELOPER_TOOLS true)
else()
  set(TALVOR_DEVELOPER_TOOLS false)
endif()
if(TALVOR_DEV_SERVER_PAGE)
  set(TALVOR_DEV_SERVER_PAGE_BOOL true)
else()
  set(TALVOR_DEV_SERVER_PAGE_BOOL false)
endif()
configure_file(${CMAKE_SOURCE_DIR}/src/shell/build_config.h.in
               ${TALVOR_GENERATED_SHELL_DIR}/build_config.h @ONLY)

# The embedder runs on the build machine: in a cross build it is built for it
# as a project of its own (cmake/host-tools), otherwise it is tools/embed's
# target.
if(CMAKE_CROSSCOMPILING)
  include(ExternalProject)
  set(TALVOR_EMBED ${CMAKE_BINARY_DIR}/host-tools/embed/talvor-embed)
  # The external project's configuration must not see the cross build's
  # pkg-config folders, and its build runs every time (a no-op when nothing
  # changed) so that a change to the embedder's source rebuilds it.
  ExternalProject_Add(talvor_host_tools
    SOURCE_DIR ${CMAKE_SOURCE_DIR}/cmake/host-tools
    BINARY_DIR ${CMAKE_BINARY_DIR}/host-tools
    CMAKE_COMMAND ${CMAKE_COMMAND} -E env --unset=PKG_CONFIG_LIBDIR --unset=PKG_CONFIG_PATH
                  --unset=PKG_CONFIG_SYSROOT_DIR ${CMAKE_COMMAND}
    CMAKE_ARGS -DCMAKE_BUILD_TYPE=Release -DTALVOR_SOURCE_DIR=${CMAKE_SOURCE_DIR}
               -DTALVOR_WERROR=${TALVOR_WERROR}
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON
    BUILD_BYPRODUCTS ${TALVOR_EMBED})
  set(_embed_depends ${TALVOR_EMBED})
else()
  set(TALVOR_EMBED talvor-embed)
  set(_embed_depends talvor-embed)
endif()

# talvor_embed_files(<output.cpp> <function> <input dir> [NO_SCRIPT] [FILES rel...] [DEPENDS ...])
function(talvor_embed_files output function input)
  cmake_parse_arguments(ARG "NO_SCRIPT" "" "FILES;DEPENDS" ${ARGN})
  set(args --input ${input} --output ${output} --function ${function})
  if(ARG_NO_SCRIPT)
    list(APPEND args --no-script)
  endif()
  set(inputs)
  foreach(file ${ARG_FILES})
    list(APPEND args --file ${file})
    list(APPEND inputs ${input}/${file})
  endforeach()
  add_custom_command(OUTPUT ${output}
    COMMAND ${TALVOR_EMBED} ${args}
    DEPENDS ${_embed_depends} ${inputs} ${ARG_DEPENDS}
    COMMENT "Embedding ${input}"
    VERBATIM)
endfunction()

set(TALVOR_PAGE_FILES_SOURCE ${TALVOR_GENERATED_SHELL_DIR}/embedded_page_files.cpp)
set(TALVOR_PAGE_INPUT_DIR ${CMAKE_BINARY_DIR}/page)
find_program(TALVOR_NPM npm REQUIRED)
file(GLOB_RECURSE _web_inputs CONFIGURE_DEPENDS ${TALVOR_WEB_DIR}/src/* ${TALVOR_WEB_DIR}/public/*
  ${TALVOR_WEB_DIR}/shell/*)
file(GLOB _web_config CONFIGURE_DEPENDS
  ${TALVOR_WEB_DIR}/index.html ${TALVOR_WEB_DIR}/package.json ${TALVOR_WEB_DIR}/package-lock.json
  ${TALVOR_WEB_DIR}/*.config.* ${TALVOR_WEB_DIR}/tsconfig*.json)
# The page's record types are written from the wire schema before each build.
list(FILTER _web_inputs EXCLUDE REGEX "/web/src/generated/")
list(APPEND _web_config ${CMAKE_SOURCE_DIR}/wire/records.schema.json
  ${TALVOR_WEB_DIR}/scripts/wire-types.mjs)
# The dev script normally installs the npm packages; a bare cmake build
# installs them once when they are missing.
add_custom_command(OUTPUT ${TALVOR_GENERATED_SHELL_DIR}/page-build.stamp
  COMMAND sh -c "test -d node_modules || '${TALVOR_NPM}' ci --no-audit --no-fund --loglevel=error"
  COMMAND ${TALVOR_NPM} run build --silent -- --outDir ${TALVOR_PAGE_INPUT_DIR} --emptyOutDir
  COMMAND ${CMAKE_COMMAND} -E touch ${TALVOR_GENERATED_SHELL_DIR}/page-build.stamp
  DEPENDS ${_web_inputs} ${_web_config}
  WORKING_DIRECTORY ${TALVOR_WEB_DIR}
  COMMENT "Building the page (npm run build)"
  VERBATIM)
talvor_embed_files(${TALVOR_PAGE_FILES_SOURCE} embedded_page_files ${TALVOR_PAGE_INPUT_DIR}
  DEPENDS ${TALVOR_GENERATED_SHELL_DIR}/page-build.stamp)

# The page's channel script, which the backend injects. The page build
# type-checks it, so it is embedded after that build.
set(TALVOR_BRIDGE_FILES_SOURCE ${TALVOR_GENERATED_SHELL_DIR}/embedded_bridge_files.cpp)
talvor_embed_files(${TALVOR_BRIDGE_FILES_SOURCE} embedded_bridge_files ${TALVOR_WEB_DIR}/shell
  NO_SCRIPT FILES bridge.js DEPENDS ${TALVOR_GENERATED_SHELL_DIR}/page-build.stamp)

set(TALVOR_ICON_FILES_SOURCE ${TALVOR_GENERATED_SHELL_DIR}/embedded_icon_files.cpp)
talvor_embed_files(${TALVOR_ICON_FILES_SOURCE} embedded_icon_files ${CMAKE_SOURCE_DIR}/icons
  NO_SCRIPT FILES 32x32.png 128x128.png 256x256.png)

list(APPEND TALVOR_SHELL_SOURCES ${TALVOR_PAGE_FILES_SOURCE} ${TALVOR_ICON_FILES_SOURCE}
  ${TALVOR_BRIDGE_FILES_SOURCE})
