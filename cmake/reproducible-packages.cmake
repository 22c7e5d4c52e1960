# CPack post-build script (CPACK_POST_BUILD_SCRIPTS, set in packaging.cmake): remakes the
# packages CPack just wrote so that they depend on their contents alone, not on the machine
# that built them. Run by cpack with CPACK_PACKAGE_FILES (the packages, still in CPack's
# working folder) and CPACK_TEMPORARY_DIRECTORY (the staged files) set.
#
# .zip: CPack stores the files in the order the file system lists them, which differs between
#   two ext4 file systems, or ext4 and tmpfs, and its Unix extra field records the builder's
#   user and group. Remade with zip -X: names sorted, no extra fields, the DOS times in UTC.
# .deb: CPack's Installed-Size adds up the folders' own sizes too (4096 bytes each on ext4,
#   some tens on tmpfs), and the folders CPack makes itself keep the builder's umask (./usr/
#   is drwx------ under umask 077). Remade with dpkg-deb from the same files and control data,
#   every folder rwxr-xr-x, Installed-Size counted as dpkg-gencontrol counts it.
# With SOURCE_DATE_EPOCH set, every time stamp in both packages is that time.
cmake_minimum_required(VERSION 3.20)

if(DEFINED ENV{SOURCE_DATE_EPOCH} AND NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH is \"$ENV{SOURCE_DATE_EPOCH}\", not a number of seconds")
endif()

# run COMMAND... [COMMAND ...] [WORKING_DIRECTORY DIR]: runs it through execute_process (a
# second COMMAND reads the first one's output), and stops the packaging if it fails.
function(run)
  execute_process(COMMAND ${ARGN} RESULTS_VARIABLE statuses ERROR_VARIABLE errors
                  OUTPUT_QUIET)
  foreach(status IN LISTS statuses)
    if(NOT status EQUAL 0)
      string(REPLACE ";" " " command "${ARGN}")
      message(FATAL_ERROR "${command} failed (${statuses}): ${errors}")
    endif()
  endforeach()
endfunction()

# The zip holds one folder named after the package, as CPack staged it.
function(remake_zip zip)
  find_program(ZIP_PROGRAM zip)
  if(NOT ZIP_PROGRAM)
    message(FATAL_ERROR "zip is needed to make the Windows zip: apt-get install zip")
  endif()
  get_filename_component(base "${CPACK_TEMPORARY_DIRECTORY}" DIRECTORY)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${base}"
       "${CPACK_TEMPORARY_DIRECTORY}/*")
  list(SORT files)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    list(TRANSFORM files PREPEND "${base}/" OUTPUT_VARIABLE paths)
    run(touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" ${paths})
  endif()
  file(REMOVE "${zip}")
  # -X: no extra fields (user, group, time stamps in UTC); -D: no folder entries. zip reads
  # options from ZIPOPT and ZIP and writes local time: keep the builder's settings out.
  run(${CMAKE_COMMAND} -E env --unset=ZIPOPT --unset=ZIP TZ=UTC
      ${ZIP_PROGRAM} -X -D -q "${zip}" ${files} WORKING_DIRECTORY "${base}")
endfunction()

# The package's files counted as dpkg-gencontrol counts them: each file's size rounded up to
# whole KiB, 1 KiB for each folder.
function(installed_size tree result)
  file(GLOB_RECURSE entries LIST_DIRECTORIES true "${tree}/*")
  set(kib 0)
  foreach(entry IN LISTS entries)
    if(IS_SYMLINK "${entry}")
      file(READ_SYMLINK "${entry}" target)
      string(LENGTH "${target}" bytes)
    elseif(IS_DIRECTORY "${entry}")
      set(bytes 1)
    else()
      file(SIZE "${entry}" bytes)
    endif()
    math(EXPR kib "${kib} + (${bytes} + 1023) / 1024")
  endforeach()
  set(${result} ${kib} PARENT_SCOPE)
endfunction()

function(remake_deb deb)
  set(tree "${CPACK_TEMPORARY_DIRECTORY}-dpkg")
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${tree}")
  # tar -p keeps the modes the package holds, whatever the umask.
  run(dpkg-deb --fsys-tarfile "${deb}" COMMAND tar -xpf - -C "${tree}")
  installed_size("${tree}" kib)
  file(MAKE_DIRECTORY "${tree}/DEBIAN")
  run(dpkg-deb --ctrl-tarfile "${deb}" COMMAND tar -xpf - -C "${tree}/DEBIAN")
  # Every folder rwxr-xr-x, as Debian wants them: CPack makes some under the builder's umask.
  file(CHMOD_RECURSE "${tree}" DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
                     GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  file(READ "${tree}/DEBIAN/control" control)
  if(NOT control MATCHES "\nInstalled-Size: [0-9]+\n")
    message(FATAL_ERROR "${deb}: no Installed-Size line in its control file")
  endif()
  string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${kib}\n"
         control "${control}")
  file(WRITE "${tree}/DEBIAN/control" "${control}")
  file(REMOVE "${deb}")
  run(dpkg-deb --root-owner-group -Zgzip -z9 --build "${tree}" "${deb}")
endfunction()

foreach(package IN LISTS CPACK_PACKAGE_FILES)
  if(package MATCHES "\\.zip$")
    remake_zip("${package}")
  elseif(package MATCHES "\\.deb$")
    remake_deb("${package}")
  endif()
endforeach()
