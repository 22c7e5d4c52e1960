# -DMKZWTK_WEB=ON in a native build: mkzwtk.html is built by a nested Emscripten build of these
# sources in BUILD/web (see web.cmake) and copied to BUILD/mkzwtk.html, installed with the tools
# (share/mkzwtk/ on Linux, beside the programs in the Windows zip), and tested in Chromium.
find_program(MKZWTK_EMCMAKE emcmake DOC "Emscripten's emcmake (apt-get install emscripten)")
if(NOT MKZWTK_EMCMAKE)
  message(FATAL_ERROR "MKZWTK_WEB needs Emscripten: apt-get install emscripten")
endif()
# Debian's em++ runs its tools with node, which must find Debian's JavaScript modules.
set(MKZWTK_EMSCRIPTEN_NODE_PATH "/usr/share/nodejs" CACHE STRING
  "NODE_PATH for Emscripten's own tools")

set(web_build ${CMAKE_BINARY_DIR}/web)
set(MKZWTK_PAGE ${CMAKE_BINARY_DIR}/mkzwtk.html)
# Always run: the nested build itself knows what changed. Its build type is fixed, so the
# page's bytes do not depend on this build's.
add_custom_target(mkzwtk_html ALL
  COMMAND ${CMAKE_COMMAND} -E env NODE_PATH=${MKZWTK_EMSCRIPTEN_NODE_PATH}
          ${MKZWTK_EMCMAKE} ${CMAKE_COMMAND} -S ${CMAKE_CURRENT_SOURCE_DIR} -B ${web_build}
          -DCMAKE_BUILD_TYPE=Release -DMKZWTK_WERROR=${MKZWTK_WERROR}
          -DMKZWTK_STRICT_WARNINGS=${MKZWTK_STRICT_WARNINGS} --log-level=WARNING
  # (A make of its own: the outer make's job server does not reach it.)
  COMMAND ${CMAKE_COMMAND} -E env --unset=MAKEFLAGS NODE_PATH=${MKZWTK_EMSCRIPTEN_NODE_PATH}
          ${CMAKE_COMMAND} --build ${web_build} --target mkzwtk_page --parallel 2
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${web_build}/mkzwtk.html ${MKZWTK_PAGE}
  BYPRODUCTS ${MKZWTK_PAGE}
  COMMENT "Building mkzwtk.html with Emscripten"
  VERBATIM)
