# mkzwtk.html: the page, with the tools' own code compiled to WebAssembly by Emscripten and
# embedded in the one file (-sSINGLE_FILE), so it opens from file:// with nothing beside it.
# Included from the top-level CMakeLists.txt instead of the native targets when CMake runs under
# Emscripten (emcmake); a native build with -DMKZWTK_WEB=ON runs that build itself.
#
# Only the code the page asks is compiled: argument checks, profile and codes, the image's bytes
# and layout, the reader behind zwtkinfo, names escaped for a line. cli/cli.cpp also holds the
# tool's run, which writes files: its output file is built too, portable POSIX with none of
# Linux's interfaces, and never called.
set(web_sources
  web/bindings.cpp web/page.cpp
  cli/cli.cpp profile/profile.cpp profile/codes.cpp layout/layout.cpp image/image.cpp
  image/image_file.cpp info/info.cpp escape/escape.cpp platform/platform.cpp
  platform/platform_posix.cpp output/output_posix.cpp output/posix_kernel.cpp
  output/posix_identity.cpp output/posix_signals.cpp output/posix_in_place.cpp
  output/posix_atomic.cpp output/posix_system.cpp output/output.cpp output/plan.cpp)
include(${CMAKE_CURRENT_LIST_DIR}/../cmake/output-capabilities.cmake)
mkzwtk_output_capabilities(web_output_capabilities FALSE)
add_executable(mkzwtk_page ${web_sources})
set_target_properties(mkzwtk_page PROPERTIES OUTPUT_NAME mkzwtk SUFFIX .html)
target_include_directories(mkzwtk_page PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(mkzwtk_page PRIVATE mkzwtk_flags)
target_compile_definitions(mkzwtk_page PRIVATE MKZWTK_VERSION="${PROJECT_VERSION}"
  ${web_output_capabilities})
set(web_page ${CMAKE_CURRENT_SOURCE_DIR}/web/page.html)
target_link_options(mkzwtk_page PRIVATE
  -sSINGLE_FILE=1 -sENVIRONMENT=web -sALLOW_MEMORY_GROWTH=1 -sMAXIMUM_MEMORY=1GB
  -sMINIFY_HTML=0
  "-sEXPORTED_FUNCTIONS=_malloc,_free,_zwtk_table,_zwtk_choose,_zwtk_make_pieces,_zwtk_inspect"
  "-sEXPORTED_RUNTIME_METHODS=ccall,UTF8ToString"
  --shell-file ${web_page})
set_property(TARGET mkzwtk_page APPEND PROPERTY LINK_DEPENDS ${web_page})
