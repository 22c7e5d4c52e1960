// The system as the POSIX output file sees it: every call its sources make to the file system
// goes through the table `sys`, which holds the real calls. A test swaps entries to count the
// calls, to make one of them fail, or to end the process there, without root or a tracer.
//
// Each entry takes the arguments and gives the result of the call it is named for (-1, or a
// null pointer, with errno set on failure). Variadic calls take a fixed form: `open` and `openat`
// always take a mode, `ioctl` a pointer argument; `openat2` is the system call; `ficlone` is the
// FICLONE ioctl (`to` shares `from`'s blocks). Entries for what the build does not use fail with
// ENOSYS: without the Linux interfaces (MKZWTK_HAVE_*), statx, fallocate, syncfs, openat2,
// ficlone, fstatfs, ioctl and the extended attribute calls.
// The signal handlers call the system directly: they run while any table may be in place.
#pragma once

#include <cstddef>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

struct open_how;
struct statfs;
struct statx;

namespace mkzwtk::posix {

struct SystemCalls {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*openat)(int folder, const char* path, int flags, mode_t mode);
    int (*openat2)(int folder, const char* path, const struct open_how* how, std::size_t size);
    int (*close)(int fd);
    int (*dup)(int fd);
    int (*fstat)(int fd, struct stat* status);
    int (*fstatat)(int folder, const char* path, struct stat* status, int flags);
    int (*statx)(int folder, const char* path, int flags, unsigned int mask,
                 struct statx* status);
    int (*fstatfs)(int fd, struct statfs* system);
    int (*fstatvfs)(int fd, struct statvfs* space);
    ssize_t (*readlink)(const char* path, char* text, std::size_t size);
    char* (*realpath)(const char* path, char* resolved);
    int (*linkat)(int from_folder, const char* from, int to_folder, const char* to, int flags);
    int (*renameat)(int from_folder, const char* from, int to_folder, const char* to);
    int (*unlinkat)(int folder, const char* name, int flags);
    ssize_t (*write)(int fd, const void* data, std::size_t size);
    ssize_t (*pread)(int fd, void* buffer, std::size_t size, off_t at);
    ssize_t (*pwrite)(int fd, const void* data, std::size_t size, off_t at);
    off_t (*lseek)(int fd, off_t at, int whence);
    int (*fdatasync)(int fd);
    int (*fsync)(int fd);
    int (*syncfs)(int fd);
    void (*sync)();
    int (*ftruncate)(int fd, off_t size);
    int (*fallocate)(int fd, int mode, off_t at, off_t size);
    int (*ioctl)(int fd, unsigned long request, void* argument);
    int (*ficlone)(int to, int from);
    int (*flock)(int fd, int operation);
    int (*fchmod)(int fd, mode_t mode);
    int (*fchown)(int fd, uid_t owner, gid_t group);
    ssize_t (*flistxattr)(int fd, char* list, std::size_t size);
    ssize_t (*fgetxattr)(int fd, const char* name, void* value, std::size_t size);
    int (*fsetxattr)(int fd, const char* name, const void* value, std::size_t size, int flags);
    int (*fremovexattr)(int fd, const char* name);
    int (*getrlimit)(int resource, struct rlimit* limit);
    int (*stat)(const char* path, struct stat* status);
};

// The real calls, as the table starts out (filled before any code runs).
SystemCalls real_system_calls();

// The table the output file calls through. Only tests change it, and put it back.
extern SystemCalls sys;

}  // namespace mkzwtk::posix
