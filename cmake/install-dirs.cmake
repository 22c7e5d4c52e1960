# Run at install time, before any file is installed (install(SCRIPT) from packaging.cmake):
# makes the folders the files go to, as `install -d` does, rwxr-xr-x whatever the umask.
# CMake's own install leaves the mode of a folder it makes to the umask, so under umask 077
# the installed tree, and the .deb made from it, would hold private drwx------ folders.
# Folders that exist already are left as they are.
#
# MKZWTK_INSTALL_DIRS: the destination folders, relative to the install prefix or absolute.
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
  endforeach()
endforeach()
