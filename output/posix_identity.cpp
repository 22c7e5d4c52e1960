// The old file's identity given to the new one: file flags, owner and group, extended
// attributes (ACLs and security labels among them) and mode, all through descriptors.
#include <cerrno>
#include <cstring>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>
#if MKZWTK_HAVE_FILE_FLAGS
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include "output/posix.h"
#include "output/posix_system.h"

namespace mkzwtk::posix {
namespace {

#if MKZWTK_HAVE_FILE_FLAGS
// The file flags (chattr) that belong to a file's content and that a new file may be given:
// no copy-on-write, no dump, no atime updates, synchronous writes, data journalling,
// compression choices, secure and undeletable removal.
constexpr int carried_flags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL |
                              FS_NODUMP_FL | FS_NOATIME_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL |
                              FS_NOCOMP_FL | FS_NOCOW_FL;

#endif

// Gives `made` (still empty: no copy-on-write can only be set then) the carried flags of `old`.
[[nodiscard]] int carry_flags(int old, int made) {
#if MKZWTK_HAVE_FILE_FLAGS
    int old_flags = 0;
    if (sys.ioctl(old, FS_IOC_GETFLAGS, &old_flags) != 0) return not_supported_here(errno) ? 0 : errno;
    int made_flags = 0;
    if (sys.ioctl(made, FS_IOC_GETFLAGS, &made_flags) != 0) {
        if (!not_supported_here(errno)) return errno;
        return (old_flags & carried_flags) != 0 ? EOPNOTSUPP : 0;
    }
    int wanted = (made_flags & ~carried_flags) | (old_flags & carried_flags);
    if (wanted == made_flags) return 0;
    if (sys.ioctl(made, FS_IOC_SETFLAGS, &wanted) != 0) return errno;
    int now = 0;
    if (sys.ioctl(made, FS_IOC_GETFLAGS, &now) != 0) return errno;
    return (now & carried_flags) == (wanted & carried_flags) ? 0 : EOPNOTSUPP;
#else
    (void)old;
    (void)made;
    return 0;
#endif
}

#if MKZWTK_HAVE_XATTR
// The names of `fd`'s extended attributes, one after another, each ending in '\0'.
[[nodiscard]] int attribute_names(int fd, std::vector<char>& list) {
    for (;;) {
        const ssize_t size = sys.flistxattr(fd, nullptr, 0);
        if (size < 0) return not_supported_here(errno) ? 0 : errno;
        list.resize(static_cast<std::size_t>(size));
        const ssize_t got = sys.flistxattr(fd, list.data(), list.size());
        if (got >= 0) {
            list.resize(static_cast<std::size_t>(got));
            return 0;
        }
        if (errno != ERANGE) return errno;
    }
}

bool listed(const std::vector<char>& list, const char* name) {
    for (std::size_t i = 0; i < list.size(); i += std::strlen(list.data() + i) + 1) {
        if (std::strcmp(list.data() + i, name) == 0) return true;
    }
    return false;
}
#endif

// Copies every extended attribute of `from` to `to` and removes those `to` has that `from`
// lacks, such as ACL entries inherited from the folder. Result: 0, or the errno of the first
// attribute that cannot be carried.
[[nodiscard]] int copy_extended_attributes(int from, int to) {
#if !MKZWTK_HAVE_XATTR
    // Without the calls, none are seen and none carried: a system with extended attributes of
    // its own form (macOS, the BSDs) brings its calls here.
    (void)from;
    (void)to;
    return 0;
#else
    std::vector<char> wanted;
    std::vector<char> present;
    if (int error = attribute_names(from, wanted)) return error;
    if (int error = attribute_names(to, present)) return error;
    for (std::size_t i = 0; i < present.size(); i += std::strlen(present.data() + i) + 1) {
        const char* name = present.data() + i;
        if (!listed(wanted, name) && sys.fremovexattr(to, name) != 0) return errno;
    }
    std::vector<char> value;
    for (std::size_t i = 0; i < wanted.size(); i += std::strlen(wanted.data() + i) + 1) {
        const char* name = wanted.data() + i;
        ssize_t size = 0;
        for (;;) {
            size = sys.fgetxattr(from, name, nullptr, 0);
            if (size < 0) return errno;
            value.resize(static_cast<std::size_t>(size));
            size = sys.fgetxattr(from, name, value.data(), value.size());
            if (size >= 0 || errno != ERANGE) break;
        }
        if (size < 0) return errno;
        if (sys.fsetxattr(to, name, value.data(), static_cast<std::size_t>(size), 0) != 0) {
            return errno;
        }
    }
    return 0;
#endif
}

// What fchmod answers on a file system that keeps no mode for a file, or not this one: no chmod
// at all (ENOSYS, EOPNOTSUPP: fusefat) or not this mode (EPERM: the kernel's vfat, which can
// only mark a file read-only). The file was made by this run, so EPERM does not mean another
// owner's file.
bool no_place_for_mode(int error) {
    return not_supported_here(error) || error == EPERM;
}

}  // namespace

int carry_mode(int made, mode_t mode) {
    const mode_t wanted = mode & 07777;
    const int error = sys.fchmod(made, wanted) != 0 ? errno : 0;
    if (error && !no_place_for_mode(error)) return error;
    struct stat now {};
    if (sys.fstat(made, &now) != 0) return errno;
    const mode_t kept = now.st_mode & 07777;
    if (kept == wanted) return 0;
    // A file system with no place for the mode (FAT keeps one read-only bit, some FUSE file
    // systems have no chmod at all) gives every file the mode it has: fine as long as the new
    // file lets nobody do what the old one did not.
    if (error && (kept & ~wanted) == 0) return 0;
    return error ? error : EPERM;
}

int carry_identity(int old, const struct stat& old_status, int made) {
    if (int error = carry_flags(old, made)) return error;
    struct stat status {};
    if (sys.fstat(made, &status) != 0) return errno;
    // Owner and group first, since changing them clears setuid and setgid. (A new file in a
    // setgid folder has the folder's group, not the caller's.)
    if (old_status.st_uid != status.st_uid || old_status.st_gid != status.st_gid) {
        if (sys.fchown(made, old_status.st_uid, old_status.st_gid) != 0) return errno;
        if (sys.fstat(made, &status) != 0) return errno;
        if (status.st_uid != old_status.st_uid || status.st_gid != old_status.st_gid) {
            return EPERM;
        }
    }
    if (int error = copy_extended_attributes(old, made)) return error;
    return carry_mode(made, old_status.st_mode);
}

}  // namespace mkzwtk::posix
