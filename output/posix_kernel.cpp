// What the path is: looked up once, with the kernel's link and sticky-folder rules applied, and
// the file found held open so that every later decision is about that very file.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if MKZWTK_HAVE_PROC
#include <sys/statfs.h>
#endif
#if MKZWTK_HAVE_STATX || MKZWTK_HAVE_FILE_FLAGS
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include "output/posix.h"

namespace mkzwtk::posix {
namespace {

// A folder held for looking names up in (and, with O_PATH, nothing else).
#if MKZWTK_HAVE_O_PATH
constexpr int folder_flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
#elif defined(O_SEARCH)
constexpr int folder_flags = O_SEARCH | O_DIRECTORY | O_CLOEXEC;
#else
constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif

// How often the lookup is tried again when the path changed under it before giving up.
constexpr int lookup_attempts = 10;
// Links followed at most, as the kernel does.
constexpr int max_links = 40;

// Splits `path` (at most PATH_MAX bytes) at its last slash: the folder part ("." when there is
// none, "/" for the root) and the last component. Result: 0, ENAMETOOLONG, EISDIR when the path
// ends in a slash (only a folder can be named so), or ENOENT when it ends in "." or "..", which
// name a folder that is not there (the caller has found no file at the path).
int split_path(const char* path, char (&folder)[PATH_MAX], Name& name) {
    const std::size_t length = std::strlen(path);
    if (length >= PATH_MAX) return ENAMETOOLONG;
    const char* slash = std::strrchr(path, '/');
    const char* last = slash ? slash + 1 : path;
    if (std::strlen(last) > NAME_MAX) return ENAMETOOLONG;
    if (*last == '\0') return EISDIR;
    if (std::strcmp(last, ".") == 0 || std::strcmp(last, "..") == 0) return ENOENT;
    std::strcpy(name, last);
    if (slash == nullptr) {
        std::strcpy(folder, ".");
    } else if (slash == path) {
        std::strcpy(folder, "/");
    } else {
        const auto folder_length = static_cast<std::size_t>(slash - path);
        std::memcpy(folder, path, folder_length);
        folder[folder_length] = '\0';
    }
    return 0;
}

// A kernel setting under /proc/sys/fs as a number. Where it cannot be read (no /proc, a
// sandbox, no descriptor left) the strictest value is assumed: a protection that cannot be
// seen is taken to be on.
int protection_level(const char* name, int strictest) {
#if MKZWTK_HAVE_PROC
    char path[64];
    std::snprintf(path, sizeof path, "/proc/sys/fs/%s", name);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return strictest;
    char text[16] = {};
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0 || text[0] < '0' || text[0] > '9') return strictest;
    return std::atoi(text);
#else
    (void)name;
    return strictest;
#endif
}

// Whether `folder` is a shared sticky folder: sticky, and writable by all (or, when
// `group_counts`, by its group).
bool shared_sticky(const struct stat& folder, bool group_counts) {
    if ((folder.st_mode & S_ISVTX) == 0) return false;
    return (folder.st_mode & S_IWOTH) != 0 || (group_counts && (folder.st_mode & S_IWGRP) != 0);
}

// The kernel's fs.protected_symlinks rule for following `link` in `folder`: in a shared sticky
// folder only a link of the caller's own or of the folder's owner is followed. Applied on the
// link as found (the kernel was asked too, but a link planted after that would escape it).
bool link_refused(int folder, const struct stat& link) {
    if (link.st_uid == ::geteuid()) return false;
    if (protection_level("protected_symlinks", 1) == 0) return false;
    struct stat place {};
    if (::fstat(folder, &place) != 0) return true;
    return shared_sticky(place, false) && place.st_uid != link.st_uid;
}

// The kernel's fs.protected_regular and fs.protected_fifos rules, which refuse a creating open
// (as `echo > FILE` does) of another user's file or FIFO planted in a shared sticky folder
// unless the folder's owner owns it: that is what keeps a file planted in /tmp from taking a
// privileged run's image.
bool planted(int folder, const struct stat& target) {
    if (target.st_uid == ::geteuid()) return false;
    const char* rule = S_ISREG(target.st_mode)    ? "protected_regular"
                       : S_ISFIFO(target.st_mode) ? "protected_fifos"
                                                  : nullptr;
    if (rule == nullptr) return false;
    struct stat place {};
    if (::fstat(folder, &place) != 0) return true;
    if (target.st_uid == place.st_uid) return false;
    const int level = protection_level(rule, 2);
    return level > 0 && shared_sticky(place, level >= 2);
}

// Whether `folder` lies in /proc, where a link (such as /dev/fd/3's) names an open file rather
// than a place in a folder.
bool in_proc(int folder) {
#if MKZWTK_HAVE_PROC
    constexpr long proc_magic = 0x9fa0;  // PROC_SUPER_MAGIC
    struct statfs system {};
    return ::fstatfs(folder, &system) == 0 && static_cast<long>(system.f_type) == proc_magic;
#else
    (void)folder;
    return false;
#endif
}

// A file that is itself a mount point (a bind-mounted file) cannot be renamed over.
bool mount_point(int folder, const char* name) {
#if MKZWTK_HAVE_STATX && defined(STATX_ATTR_MOUNT_ROOT)
    struct statx status {};
    return ::statx(folder, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &status) == 0 &&
           (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#else
    (void)folder;
    (void)name;
    return false;
#endif
}

constexpr int open_for_writing = O_WRONLY | O_NOCTTY | O_CLOEXEC;

// The path led to a descriptor's link in /proc (/dev/fd/3): the open file it names is the
// caller's own, opened as the kernel resolves it.
int pin_descriptor(const char* path, Pinned& pin, TargetFacts& facts) {
    facts.through_descriptor = true;
    close_fd(pin.folder);
    pin.file = ::open(path, open_for_writing);
    if (pin.file < 0) return errno == ENOENT ? 0 : errno;
    if (::fstat(pin.file, &pin.status) != 0) return errno;
    facts.exists = true;
    return 0;
}

// One walk from the path to its target, following a trailing chain of links one link at a time
// relative to the folder of each (so no joined path has to fit in PATH_MAX), and opening what
// it ends in for writing. Result: 0, EAGAIN when something changed during the walk, or errno.
int walk(const char* path, Pinned& pin, TargetFacts& facts) {
    char folder[PATH_MAX];
    if (int error = split_path(path, folder, pin.name)) return error;
    pin.folder = ::open(folder, folder_flags);
    if (pin.folder < 0) return errno;
    for (int links = 0;; ++links) {
        struct stat found {};
        if (::fstatat(pin.folder, pin.name, &found, AT_SYMLINK_NOFOLLOW) != 0) {
            return errno == ENOENT ? 0 : errno;
        }
        if (S_ISLNK(found.st_mode)) {
            if (links == max_links) return ELOOP;
            if (in_proc(pin.folder)) return pin_descriptor(path, pin, facts);
            if (link_refused(pin.folder, found)) return EACCES;
            char text[PATH_MAX];
            const ssize_t length = ::readlinkat(pin.folder, pin.name, text, sizeof text);
            if (length < 0) return errno == EINVAL || errno == ENOENT ? EAGAIN : errno;
            if (static_cast<std::size_t>(length) >= sizeof text) return ENAMETOOLONG;
            text[length] = '\0';
            if (int error = split_path(text, folder, pin.name)) return error;
            const int next = ::openat(text[0] == '/' ? AT_FDCWD : pin.folder, folder, folder_flags);
            if (next < 0) return errno;
            ::close(pin.folder);
            pin.folder = next;
            continue;
        }
        facts.exists = true;
        if (S_ISDIR(found.st_mode)) {
            facts.folder = true;
            return 0;
        }
        // Judged before opening: a planted FIFO must not hold the run waiting for a reader.
        if (planted(pin.folder, found)) {
            facts.planted = true;
            pin.status = found;
            return 0;
        }
        // Opened as `echo >` opens it, without creating or truncating: waits for a FIFO's reader
        // and for a lease to be broken; refused where writing the file is refused.
        pin.file = ::openat(pin.folder, pin.name, open_for_writing | O_NOFOLLOW);
        if (pin.file < 0) {
            return errno == ELOOP || errno == ENOENT || errno == EISDIR ? EAGAIN : errno;
        }
        if (::fstat(pin.file, &pin.status) != 0) return errno;
        return same_file(found, pin.status) ? 0 : EAGAIN;
    }
}

// Whether the kernel's own lookup of `path` (which applies every rule it has for links: the
// sticky-folder protection, a mount that follows none) ends where the walk did. Result: 0 when
// it does, EAGAIN when not, or the kernel's refusal.
int kernel_agrees(const char* path, const Pinned& pin, const TargetFacts& facts) {
    struct stat status {};
    if (::stat(path, &status) != 0) {
        if (errno != ENOENT) return errno;
        return facts.exists ? EAGAIN : 0;
    }
    if (!facts.exists) return EAGAIN;
    if (facts.folder || facts.planted) return 0;  // refused anyway
    return same_file(status, pin.status) ? 0 : EAGAIN;
}

}  // namespace

bool folder_forbids_rename(int folder) {
#if MKZWTK_HAVE_STATX && defined(STATX_ATTR_APPEND)
    // statx needs no read permission on the folder; older file systems only answer the ioctl.
    struct statx status {};
    constexpr auto forbidding = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    if (::statx(folder, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &status) == 0 &&
        (status.stx_attributes_mask & forbidding) == forbidding) {
        return (status.stx_attributes & forbidding) != 0;
    }
#endif
#if MKZWTK_HAVE_FILE_FLAGS
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return true;
    int flags = 0;
    const int asked = ::ioctl(fd, FS_IOC_GETFLAGS, &flags);
    const int error = errno;
    ::close(fd);
    // A file system with no flags says so (ntfs-3g: EINVAL); a rename it refuses after all is
    // still found out when it happens.
    if (asked != 0) {
        return error != ENOTTY && error != ENOTSUP && error != EOPNOTSUPP && error != EINVAL;
    }
    return (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
#else
    // No way to ask here: a refused rename is found out when it happens.
    (void)folder;
    return false;
#endif
}

int open_folder_for_flush(int folder) {
    return ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int pin_target(const char* path, Pinned& pin, TargetFacts& facts) {
    if (*path == '\0') return ENOENT;
    int error = EAGAIN;
    for (int attempt = 0; attempt < lookup_attempts && error == EAGAIN; ++attempt) {
        close_fd(pin.folder);
        close_fd(pin.file);
        facts = TargetFacts{};
        error = walk(path, pin, facts);
        if (!error) error = kernel_agrees(path, pin, facts);
    }
    if (error) return error;
    if (!facts.exists || facts.folder || facts.planted) return 0;

    facts.regular = S_ISREG(pin.status.st_mode);
    facts.links = static_cast<unsigned long>(pin.status.st_nlink);
    // Lines to standard output and the image would overwrite each other in a file, a block
    // device or a pipe; a character device such as /dev/null or a terminal keeps no content.
    struct stat output {};
    if (::fstat(STDOUT_FILENO, &output) != 0) return errno;  // unknown: not written blind
    facts.standard_output = same_file(output, pin.status) && !S_ISCHR(pin.status.st_mode);
    if (facts.regular && pin.folder >= 0) {
        facts.rename_forbidden = folder_forbids_rename(pin.folder) ||
                                 mount_point(pin.folder, pin.name);
    }
    return 0;
}

}  // namespace mkzwtk::posix
