// What the path is: the kernel alone judges whether it may be opened. A look that opens nothing
// (O_PATH) learns what is there; the one open that follows is the creating open `echo >` makes,
// with every rule the kernel has for links, sticky folders and mounts; the folder and name a new
// file is put under come from that very file and are checked against it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#if MKZWTK_HAVE_FSTATFS
#include <sys/statfs.h>
#endif
#if MKZWTK_HAVE_OPENAT2
#include <linux/openat2.h>
#endif
#if MKZWTK_HAVE_STATX || MKZWTK_HAVE_FILE_FLAGS
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include "output/output_errors.h"
#include "output/posix.h"
#include "output/posix_system.h"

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

// How often the look is tried again when the path changed under it before giving up.
constexpr int lookup_attempts = 10;

// The open the kernel judges: `echo >`'s, creating (so that the sticky-folder rules for planted
// files and FIFOs apply) but never truncating. It waits for a FIFO's reader and for a lease to be
// broken, as `echo >` does, and only for what the kernel lets the caller open.
constexpr int judged_open = O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC;

// Splits `path` at its last slash: the folder part ("." when there is none, "/" for the root)
// and the last component. Result: 0, ENAMETOOLONG, or EISDIR when the path ends in a slash, "."
// or "..", which only ever name a folder.
[[nodiscard]] int split_path(const char* path, char (&folder)[PATH_MAX], Name& name) {
    const std::size_t length = std::strlen(path);
    if (length >= PATH_MAX) return ENAMETOOLONG;
    const char* slash = std::strrchr(path, '/');
    const char* last = slash ? slash + 1 : path;
    if (std::strlen(last) > NAME_MAX) return ENAMETOOLONG;
    if (*last == '\0' || std::strcmp(last, ".") == 0 || std::strcmp(last, "..") == 0) {
        return EISDIR;
    }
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

// Whether `folder` lies in /proc, where a name (such as /dev/fd/3's) stands for an open file
// rather than a place in a folder.
bool in_proc(int folder) {
#if MKZWTK_HAVE_PROC && MKZWTK_HAVE_FSTATFS
    constexpr long proc_magic = 0x9fa0;  // PROC_SUPER_MAGIC
    struct statfs system {};
    return sys.fstatfs(folder, &system) == 0 && static_cast<long>(system.f_type) == proc_magic;
#else
    (void)folder;
    return false;
#endif
}

// Whether the kernel's lookup of `path` goes through a descriptor's link in /proc (/dev/fd/3,
// /proc/self/fd/3): the file is then the caller's open file, which must see the new content.
// Where it cannot be told, it is taken to (the file is then written in place).
bool through_descriptor(const char* path) {
#if MKZWTK_HAVE_PROC && MKZWTK_HAVE_OPENAT2
    struct open_how how {};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_MAGICLINKS;
    const Descriptor opened(sys.openat2(AT_FDCWD, path, &how, sizeof how));
    return !opened;
#else
    (void)path;
    return false;
#endif
}

// Takes `folder` (a path) as the file's folder when the entry `name` in it is the very file of
// `status`: sets pin.folder and pin.name. Result: whether it did.
bool verified_folder(const char* folder, const char* name, const struct stat& status,
                     Pinned& pin) {
    Descriptor fd(sys.open(folder, folder_flags, 0));
    if (!fd) return false;
    struct stat entry {};
    if (sys.fstatat(fd.get(), name, &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(entry, status)) {
        return false;
    }
    pin.folder = std::move(fd);
    std::strcpy(pin.name, name);
    std::snprintf(pin.folder_path, sizeof pin.folder_path, "%s", folder);
    return true;
}

// Finds the folder and name of the open file pin.file: the kernel's own name for it (its
// descriptor's link in /proc), else the path with its links resolved, else the path as given;
// each only once checked to hold that very file. Leaves pin.folder unset when none does.
void find_folder(const char* path, Pinned& pin) {
    char folder[PATH_MAX];
    Name name;
#if MKZWTK_HAVE_PROC
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", pin.file.get());
    char text[PATH_MAX];
    const ssize_t length = sys.readlink(self, text, sizeof text);
    if (length > 0 && static_cast<std::size_t>(length) < sizeof text && text[0] == '/') {
        text[length] = '\0';
        if (split_path(text, folder, name) == 0 && verified_folder(folder, name, pin.status, pin)) {
            return;
        }
    }
#endif
    // The path with its links resolved (a lookup that opens nothing), then the path as given.
    char resolved[PATH_MAX];
    if (sys.realpath(path, resolved) != nullptr && split_path(resolved, folder, name) == 0 &&
        verified_folder(folder, name, pin.status, pin)) {
        return;
    }
    if (split_path(path, folder, name) == 0) verified_folder(folder, name, pin.status, pin);
}

// The path names nothing: where a new file would be named. A link that leads nowhere is refused
// (the new file would be made where the link points, a place no one has checked). Result: 0,
// output_link_leads_nowhere, or errno (EAGAIN when a name appeared meanwhile).
[[nodiscard]] int find_room(const char* path, Pinned& pin, TargetFacts& facts) {
    char folder[PATH_MAX];
    if (int error = split_path(path, folder, pin.name)) return error;
    pin.folder.reset(sys.open(folder, folder_flags, 0));
    if (!pin.folder) return errno;
    if (in_proc(pin.folder.get())) {
        facts.through_descriptor = true;  // a closed descriptor: no place for a new file
        return 0;
    }
    struct stat entry {};
    if (sys.fstatat(pin.folder.get(), pin.name, &entry, AT_SYMLINK_NOFOLLOW) == 0) {
        return S_ISLNK(entry.st_mode) ? output_link_leads_nowhere : EAGAIN;
    }
    if (errno != ENOENT) return errno;
    std::snprintf(pin.folder_path, sizeof pin.folder_path, "%s", folder);
    return 0;
}

// What is at the path, learned without opening it: 0 with `found` filled, or errno.
[[nodiscard]] int look_without_opening(const char* path, struct stat& found) {
#if MKZWTK_HAVE_O_PATH
    const Descriptor probe(sys.open(path, O_PATH | O_CLOEXEC, 0));
    if (!probe) return errno;
    return sys.fstat(probe.get(), &found) != 0 ? errno : 0;
#else
    return sys.stat(path, &found) != 0 ? errno : 0;
#endif
}

// One look at the path: what is there, then the judged open of it, checked to be the same file.
// Result: 0, EAGAIN when the path changed meanwhile, or the kernel's refusal.
[[nodiscard]] int look(const char* path, Pinned& pin, TargetFacts& facts) {
    struct stat found {};
    if (int error = look_without_opening(path, found)) {
        return error == ENOENT ? find_room(path, pin, facts) : error;
    }
    facts.exists = true;
    if (S_ISDIR(found.st_mode)) {
        facts.folder = true;
        return 0;
    }
    facts.through_descriptor = through_descriptor(path);
    pin.file.reset(sys.open(path, judged_open, 0666));
    if (!pin.file) return errno == EISDIR ? EAGAIN : errno;
    if (sys.fstat(pin.file.get(), &pin.status) != 0) return errno;
    // Another file took the name meanwhile (or, if the file went, the open made an empty one
    // there, as `echo >` would have): looked at again from the start.
    if (!same_file(found, pin.status)) return EAGAIN;
    if (S_ISREG(pin.status.st_mode) && !facts.through_descriptor) {
        find_folder(path, pin);
        // No folder holds the file under its name: another file may have taken the name since
        // it was opened (another run renaming its image over it). Then the path is looked at
        // again; only a file the path still leads to is written where it is.
        struct stat now {};
        if (!pin.folder &&
            (look_without_opening(path, now) != 0 || !same_file(now, pin.status))) {
            return EAGAIN;
        }
    }
    return 0;
}

// A file that is itself a mount point (a bind-mounted file) cannot be renamed over.
bool mount_point(int folder, const char* name) {
#if MKZWTK_HAVE_STATX && defined(STATX_ATTR_MOUNT_ROOT)
    struct statx status {};
    return sys.statx(folder, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &status) == 0 &&
           (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
           (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#else
    (void)folder;
    (void)name;
    return false;
#endif
}

// Whether standard output writes to the file of `status`: the very file or pipe, or another
// node of the same block device. A character device such as /dev/null or a terminal keeps no
// content and does not count. Result: 0 with `same` set, or errno when it cannot be told.
[[nodiscard]] int is_standard_output(const struct stat& status, bool& same) {
    struct stat output {};
    if (sys.fstat(STDOUT_FILENO, &output) != 0) return errno;
    if (S_ISCHR(status.st_mode)) {
        same = false;
    } else if (S_ISBLK(status.st_mode)) {
        same = S_ISBLK(output.st_mode) && output.st_rdev == status.st_rdev;
    } else {
        same = same_file(output, status);
    }
    return 0;
}

}  // namespace

bool folder_forbids_rename(int folder) {
#if MKZWTK_HAVE_STATX && defined(STATX_ATTR_APPEND)
    // statx needs no read permission on the folder; older file systems only answer the ioctl.
    struct statx status {};
    constexpr auto forbidding = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    if (sys.statx(folder, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &status) == 0 &&
        (status.stx_attributes_mask & forbidding) == forbidding) {
        return (status.stx_attributes & forbidding) != 0;
    }
#endif
#if MKZWTK_HAVE_FILE_FLAGS
    const Descriptor fd(sys.openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    if (!fd) return true;
    int flags = 0;
    const int asked = sys.ioctl(fd.get(), FS_IOC_GETFLAGS, &flags);
    const int error = errno;
    // A file system with no flags says so (ntfs-3g: EINVAL); a rename it refuses after all is
    // still found out when it happens.
    if (asked != 0) {
        return !not_supported_here(error);
    }
    return (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
#else
    // No way to ask here: a refused rename is found out when it happens.
    (void)folder;
    return false;
#endif
}

int open_folder_for_flush(int folder, Descriptor& opened) {
    opened.reset(sys.openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
    return opened ? 0 : errno;
}

int pin_target(const char* path, Pinned& pin, TargetFacts& facts) {
    if (*path == '\0') return ENOENT;
    int error = EAGAIN;
    for (int attempt = 0; attempt < lookup_attempts && error == EAGAIN; ++attempt) {
        pin.folder.reset();
        pin.file.reset();
        pin.folder_path[0] = '\0';
        facts = TargetFacts{};
        error = look(path, pin, facts);
    }
    if (error) return error;
    if (!facts.exists || facts.folder) return 0;

    facts.regular = S_ISREG(pin.status.st_mode);
    facts.links = static_cast<unsigned long>(pin.status.st_nlink);
    // Lines to standard output and the image would overwrite each other.
    if (int failed = is_standard_output(pin.status, facts.standard_output)) return failed;
    if (facts.regular && !pin.folder) facts.folder_unknown = true;
    if (facts.regular && pin.folder) {
        facts.rename_forbidden = folder_forbids_rename(pin.folder.get()) ||
                                 mount_point(pin.folder.get(), pin.name);
    }
    return 0;
}

}  // namespace mkzwtk::posix
