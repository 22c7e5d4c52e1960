# What install-dirs.cmake and install-record.cmake share, at install time: whether this install
# is CPack staging a package (not recorded), and adding lines to the install record.
#
# The record (MKZWTK_INSTALL_RECORD) holds one line per thing an install made, each once:
# "folder PATH" for a folder it created, "file PATH" for a file it put in place; PATH is
# absolute, DESTDIR included.
get_filename_component(mkzwtk_install_root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(mkzwtk_staged_by_cpack OFF)
if(mkzwtk_install_root MATCHES "/_CPack_Packages/")
  set(mkzwtk_staged_by_cpack ON)
endif()

# mkzwtk_add_to_install_record(LINES): adds the LINES (a list) the record does not hold yet.
function(mkzwtk_add_to_install_record lines)
  set(held)
  if(EXISTS "${MKZWTK_INSTALL_RECORD}")
    file(STRINGS "${MKZWTK_INSTALL_RECORD}" held)
  endif()
  set(added "")
  foreach(line IN LISTS lines)
    list(FIND held "${line}" index)  # not IN_LIST: install scripts run under old policies
    if(index EQUAL -1)
      string(APPEND added "${line}\n")
      list(APPEND held "${line}")
    endif()
  endforeach()
  file(APPEND "${MKZWTK_INSTALL_RECORD}" "${added}")
endfunction()
