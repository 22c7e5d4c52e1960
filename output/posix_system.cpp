// The real system behind the output file's table of calls.
#include "output/posix_system.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/file.h>  // flock: BSD's, which macOS and the BSDs have too
#include <unistd.h>
#if MKZWTK_HAVE_XATTR
#include <sys/xattr.h>
#endif
#if MKZWTK_HAVE_FSTATFS
#include <sys/statfs.h>
#endif
#if MKZWTK_HAVE_OPENAT2
#include <sys/syscall.h>
#endif
#if MKZWTK_HAVE_FICLONE
#include <linux/fs.h>
#endif
#if MKZWTK_HAVE_FICLONE || MKZWTK_HAVE_FILE_FLAGS
#include <sys/ioctl.h>
#endif

namespace mkzwtk::posix {
namespace {

// What an entry the build does not use answers.
template <typename... Arguments>
int not_here(Arguments...) {
    // The errno value is set before returning -1, so a caller handles a missing interface exactly
    // like a failed real call and can tell it apart by ENOSYS.
    errno = ENOSYS;
    return -1;
}
#if !MKZWTK_HAVE_XATTR
// The extended attribute list and get entries return ssize_t, and a function pointer's type must
// match exactly, so the int-returning not_here cannot stand in for them.
template <typename... Arguments>
ssize_t no_size_here(Arguments...) {
    errno = ENOSYS;
    return -1;
}
#endif

// The table of real calls, made at compile time so that the table is filled before any code
// runs.
constexpr SystemCalls real_calls() {
    // Value-initialized, so every entry starts as a null pointer until it is assigned below.
    SystemCalls calls{};
    // Each lambda captures nothing, so it converts to a plain function pointer in a constant
    // expression; that is what lets the whole table be built at compile time. The mode is always
    // passed, which fixes the variadic open to one form.
    calls.open = [](const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); };
    calls.openat = [](int folder, const char* path, int flags, mode_t mode) {
        return ::openat(folder, path, flags, mode);
    };
#if MKZWTK_HAVE_OPENAT2
    calls.openat2 = [](int folder, const char* path, const struct open_how* how,
                       std::size_t size) {
        // syscall returns a long; it is narrowed to int to match the entry's type, and a
        // descriptor or -1 fits.
        return static_cast<int>(::syscall(SYS_openat2, folder, path, how, size));
    };
#else
    // The explicit template arguments choose the instance whose parameter list matches the openat2
    // entry; the int return type comes from the template itself.
    calls.openat2 = not_here<int, const char*, const struct open_how*, std::size_t>;
#endif
    calls.close = [](int fd) { return ::close(fd); };
    calls.dup = [](int fd) { return ::dup(fd); };
    calls.fstat = [](int fd, struct stat* status) { return ::fstat(fd, status); };
    calls.fstatat = [](int folder, const char* path, struct stat* status, int flags) {
        return ::fstatat(folder, path, status, flags);
    };
#if MKZWTK_HAVE_STATX
    calls.statx = [](int folder, const char* path, int flags, unsigned int mask,
                     struct statx* status) { return ::statx(folder, path, flags, mask, status); };
#else
    calls.statx = not_here<int, const char*, int, unsigned int, struct statx*>;
#endif
#if MKZWTK_HAVE_FSTATFS
    calls.fstatfs = [](int fd, struct statfs* system) { return ::fstatfs(fd, system); };
#else
    calls.fstatfs = not_here<int, struct statfs*>;
#endif
    calls.fstatvfs = [](int fd, struct statvfs* space) { return ::fstatvfs(fd, space); };
    // As with the system call, the text written is not null-terminated; the result is the count of
    // bytes written.
    calls.readlink = [](const char* path, char* text, std::size_t size) {
        return ::readlink(path, text, size);
    };
    calls.realpath = [](const char* path, char* resolved) { return ::realpath(path, resolved); };
    calls.linkat = [](int from_folder, const char* from, int to_folder, const char* to,
                      int flags) { return ::linkat(from_folder, from, to_folder, to, flags); };
    calls.renameat = [](int from_folder, const char* from, int to_folder, const char* to) {
        return ::renameat(from_folder, from, to_folder, to);
    };
    calls.unlinkat = [](int folder, const char* name, int flags) {
        return ::unlinkat(folder, name, flags);
    };
    calls.write = [](int fd, const void* data, std::size_t size) {
        return ::write(fd, data, size);
    };
    calls.pread = [](int fd, void* buffer, std::size_t size, off_t at) {
        return ::pread(fd, buffer, size, at);
    };
    calls.pwrite = [](int fd, const void* data, std::size_t size, off_t at) {
        return ::pwrite(fd, data, size, at);
    };
    calls.lseek = [](int fd, off_t at, int whence) { return ::lseek(fd, at, whence); };
    calls.fdatasync = [](int fd) { return ::fdatasync(fd); };
    calls.fsync = [](int fd) { return ::fsync(fd); };
#if MKZWTK_HAVE_SYNCFS
    calls.syncfs = [](int fd) { return ::syncfs(fd); };
#else
    calls.syncfs = not_here<int>;
#endif
    calls.sync = [] { ::sync(); };
    calls.ftruncate = [](int fd, off_t size) { return ::ftruncate(fd, size); };
#if MKZWTK_HAVE_FALLOCATE
    calls.fallocate = [](int fd, int mode, off_t at, off_t size) {
        return ::fallocate(fd, mode, at, size);
    };
#else
    calls.fallocate = not_here<int, int, off_t, off_t>;
#endif
#if MKZWTK_HAVE_FICLONE || MKZWTK_HAVE_FILE_FLAGS
    // The variadic ioctl is fixed to one pointer argument, which is the form the FICLONE and file
    // flag requests use here.
    calls.ioctl = [](int fd, unsigned long request, void* argument) {
        return ::ioctl(fd, request, argument);
    };
#else
    calls.ioctl = not_here<int, unsigned long, void*>;
#endif
#if MKZWTK_HAVE_FICLONE
    // FICLONE takes the source descriptor itself as its argument, so it is passed as an int rather
    // than through the pointer-taking ioctl entry.
    calls.ficlone = [](int to, int from) { return ::ioctl(to, FICLONE, from); };
#else
    calls.ficlone = not_here<int, int>;
#endif
    calls.flock = [](int fd, int operation) { return ::flock(fd, operation); };
    calls.fchmod = [](int fd, mode_t mode) { return ::fchmod(fd, mode); };
    calls.fchown = [](int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); };
#if MKZWTK_HAVE_XATTR
    calls.flistxattr = [](int fd, char* list, std::size_t size) {
        return ::flistxattr(fd, list, size);
    };
    calls.fgetxattr = [](int fd, const char* name, void* value, std::size_t size) {
        return ::fgetxattr(fd, name, value, size);
    };
    calls.fsetxattr = [](int fd, const char* name, const void* value, std::size_t size,
                         int flags) { return ::fsetxattr(fd, name, value, size, flags); };
    calls.fremovexattr = [](int fd, const char* name) { return ::fremovexattr(fd, name); };
#else
    calls.flistxattr = no_size_here<int, char*, std::size_t>;
    calls.fgetxattr = no_size_here<int, const char*, void*, std::size_t>;
    calls.fsetxattr = not_here<int, const char*, const void*, std::size_t, int>;
    calls.fremovexattr = not_here<int, const char*>;
#endif
    calls.getrlimit = [](int resource, struct rlimit* limit) {
        return ::getrlimit(resource, limit);
    };
    calls.stat = [](const char* path, struct stat* status) { return ::stat(path, status); };
    return calls;
}

}  // namespace

// A fresh copy of the real table each time, so a test that swapped entries in `sys` can put every
// one back in a single assignment.
SystemCalls real_system_calls() { return real_calls(); }

// constinit makes the compiler reject any initializer that is not a constant expression, so `sys`
// is filled during constant initialization, before any dynamic initializer in any translation unit
// can call through it.
constinit SystemCalls sys = real_calls();

}  // namespace mkzwtk::posix
