# Run at install time, after every file is installed (install(SCRIPT), last in packaging.cmake):
# adds the files this install put in place to the install record, which the `uninstall` target
# reads (cmake/uninstall.cmake). install-dirs.cmake has already added the folders it made.
#
# Unlike install_manifest.txt, which every install writes anew (CPack's staging installs too),
# the record keeps every install of this build folder until `uninstall` removes them; CPack's
# own installs into its staging folder are not recorded.
#
# MKZWTK_INSTALL_RECORD: the record's path; CMAKE_INSTALL_MANIFEST_FILES: set by CMake's install.
include("${CMAKE_CURRENT_LIST_DIR}/install-record-common.cmake")
if(NOT mkzwtk_staged_by_cpack)
  set(lines)
  foreach(file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
    list(APPEND lines "file $ENV{DESTDIR}${file}")  # the list leaves DESTDIR out
  endforeach()
  mkzwtk_add_to_install_record("${lines}")
endif()
