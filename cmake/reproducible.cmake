# A build with debug information does not carry the path it was built in. Included from the
# top-level CMakeLists.txt before any target, so every target (and every folder added below
# it) is compiled this way.
#
# Debug information and __FILE__ name the source and build folders as ".". The build folder
# is mapped last: g++ applies the last map that matches and clang the longest, so a build
# folder inside the source folder maps as itself.
add_compile_options("-ffile-prefix-map=${CMAKE_SOURCE_DIR}=."
                    "-ffile-prefix-map=${CMAKE_BINARY_DIR}=.")
