# The system interfaces beyond POSIX.1-2008 that the POSIX output file can use, each a
# capability macro MKZWTK_HAVE_<NAME> (1 or 0) named for what it is:
#   O_PATH       open a file or folder only to look at it or to look names up in it
#   O_TMPFILE    a new file with no name, named once complete (linkat with AT_EMPTY_PATH)
#   FALLOCATE    room reserved without changing a file's length
#   STATX        statx: the append-only, immutable and mount-root attributes without an open
#   FICLONE      a copy that shares the old file's blocks
#   FILE_FLAGS   the FS_IOC_GETFLAGS/SETFLAGS ioctls (chattr's flags)
#   XATTR        extended attributes by Linux's calls (flistxattr...), ACLs by their names
#   SYNCFS       flush the one file system a descriptor is on
#   FSTATFS      Linux's fstatfs, whose f_type tells a memory file system or /proc
#   OPENAT2      openat2's RESOLVE_ flags (the system call)
#   PROC         /proc/self/fd, the links to a process's open files
# mkzwtk_output_capabilities(VARIABLE DETECT) sets VARIABLE to the definitions: each found on
# this system when DETECT is true, else every one 0 (the portable POSIX path).
include(CheckCXXSourceCompiles)
include(CheckCXXSymbolExists)

function(mkzwtk_output_capabilities variable detect)
  set(found)
  if(detect)
    set(CMAKE_REQUIRED_DEFINITIONS -D_GNU_SOURCE)
    set(CMAKE_REQUIRED_QUIET ON)
    check_cxx_symbol_exists(O_PATH fcntl.h MKZWTK_FOUND_O_PATH)
    check_cxx_symbol_exists(O_TMPFILE fcntl.h MKZWTK_FOUND_O_TMPFILE)
    check_cxx_symbol_exists(fallocate fcntl.h MKZWTK_FOUND_FALLOCATE)
    check_cxx_symbol_exists(statx sys/stat.h MKZWTK_FOUND_STATX)
    check_cxx_symbol_exists(FICLONE linux/fs.h MKZWTK_FOUND_FICLONE)
    check_cxx_symbol_exists(FS_IOC_GETFLAGS linux/fs.h MKZWTK_FOUND_FILE_FLAGS)
    # Linux's form only: macOS has the same names with more arguments, the BSDs extattr_*.
    check_cxx_source_compiles("#include <sys/xattr.h>
      int main() { return static_cast<int>(flistxattr(0, nullptr, 0)); }" MKZWTK_FOUND_XATTR)
    check_cxx_symbol_exists(syncfs unistd.h MKZWTK_FOUND_SYNCFS)
    check_cxx_symbol_exists(fstatfs sys/statfs.h MKZWTK_FOUND_FSTATFS)
    check_cxx_source_compiles("#include <sys/syscall.h>
      #include <linux/openat2.h>
      int main() { open_how how{}; how.resolve = RESOLVE_NO_MAGICLINKS; return SYS_openat2; }"
      MKZWTK_FOUND_OPENAT2)
    if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
      set(MKZWTK_FOUND_PROC ON)
    endif()
  endif()
  foreach(name O_PATH O_TMPFILE FALLOCATE STATX FICLONE FILE_FLAGS XATTR SYNCFS FSTATFS OPENAT2
               PROC)
    if(detect AND MKZWTK_FOUND_${name})
      list(APPEND found MKZWTK_HAVE_${name}=1)
    else()
      list(APPEND found MKZWTK_HAVE_${name}=0)
    endif()
  endforeach()
  set(${variable} ${found} PARENT_SCOPE)
endfunction()
