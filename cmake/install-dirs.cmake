# Run at install time, before any file is installed (install(SCRIPT) from packaging.cmake):
# makes the folders the files go to, as `install -d` does, rwxr-xr-x whatever the umask.
# CMake's own install leaves the mode of a folder it makes to the umask, so under umask 077
# the installed tree, and the .deb made from it, would hold private drwx------ folders.
# Folders that exist already are left as they are. The folders it makes are added to the install
# record, so that the `uninstall` target removes them again once empty (install-record.cmake).
#
# MKZWTK_INSTALL_DIRS: the destination folders, relative to the install prefix or absolute;
# MKZWTK_INSTALL_RECORD: the install record's path.
include("${CMAKE_CURRENT_LIST_DIR}/install-record-common.cmake")
set(made)
foreach(dir IN LISTS MKZWTK_INSTALL_DIRS)
  if(IS_ABSOLUTE "${dir}")
    set(path "$ENV{DESTDIR}${dir}")
  else()
    set(path "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${dir}")
  endif()
  get_filename_component(path "${path}" ABSOLUTE)
  set(missing)
  while(NOT EXISTS "${path}" AND NOT path STREQUAL "")
    list(PREPEND missing "${path}")
    get_filename_component(path "${path}" DIRECTORY)
  endwhile()
  foreach(folder IN LISTS missing)
    file(MAKE_DIRECTORY "${folder}")
    file(CHMOD "${folder}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
                                       GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    list(APPEND made "folder ${folder}")
  endforeach()
endforeach()
if(made AND NOT mkzwtk_staged_by_cpack)
  mkzwtk_add_to_install_record("${made}")
endif()
