// The output file on POSIX systems (Linux first: O_TMPFILE, statx, fallocate where they exist).
#include "output/output.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

namespace mkzwtk {
namespace {

// ---- Signals -------------------------------------------------------------------------------
// While the new file has a temporary name, the signals that end a process by default (and can
// be caught) remove that name before the process ends as the signal demands. These are the only
// globals: a handler sees nothing else.
volatile std::sig_atomic_t cleanup_armed = 0;
int cleanup_folder = -1;
char cleanup_name[NAME_MAX + 1];

constexpr int cleanup_signals[] = {SIGINT,  SIGTERM,   SIGHUP,  SIGQUIT, SIGUSR1,
                                   SIGUSR2, SIGALRM,   SIGVTALRM, SIGPROF, SIGXCPU};

extern "C" void remove_temporary_and_die(int signal_number) {
    if (cleanup_armed) ::unlinkat(cleanup_folder, cleanup_name, 0);
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

sigset_t cleanup_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : cleanup_signals) sigaddset(&set, s);
    return set;
}

// Installs the handler for each signal the caller has not chosen to ignore.
void install_cleanup_handlers() {
    for (int s : cleanup_signals) {
        struct sigaction old {};
        if (::sigaction(s, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = remove_temporary_and_die;
        sigemptyset(&action.sa_mask);
        ::sigaction(s, &action, nullptr);
    }
}

// A fresh name ".<name>.XXXXXX" (".mkzwtk.XXXXXX" when the target's name is too long for it).
void make_temporary_name(const char* target, int attempt, char (&name)[NAME_MAX + 1]) {
    static constexpr char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::mt19937_64 random(
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(::getpid()) << 32) ^ static_cast<std::uint64_t>(attempt));
    const char* stem = std::strlen(target) + 8 <= NAME_MAX ? target : "mkzwtk";
    char suffix[7];
    for (int i = 0; i < 6; ++i) suffix[i] = letters[random() % (sizeof letters - 1)];
    suffix[6] = '\0';
    std::snprintf(name, sizeof name, ".%s.%s", stem, suffix);
}

// Runs `action` with the cleanup signals blocked, so that a name and the handler's record of it
// change together: the handler never removes a name that is not (or no longer) this run's.
template <typename Action>
int with_signals_blocked(Action action) {
    const sigset_t set = cleanup_signal_set();
    sigset_t old;
    ::sigprocmask(SIG_BLOCK, &set, &old);
    const int error = action();
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    return error;
}

// Gives the new file a fresh temporary name ".<name>.XXXXXX" in its folder: `make` creates the
// name in file.temporary_name (result 0 or errno); a taken name is tried again with another.
// The name is recorded for the signal handler only once created, never a file that happened to
// have it already. Result: 0, or the errno of the last try (EEXIST after 100 taken names).
template <typename Make>
int create_temporary_name(OutputFile& file, Make make) {
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        make_temporary_name(file.name, attempt, file.temporary_name);
        error = with_signals_blocked([&] {
            const int made = make();
            if (made == 0) {
                cleanup_folder = file.folder_fd;
                std::strcpy(cleanup_name, file.temporary_name);
                cleanup_armed = 1;
                install_cleanup_handlers();
            }
            return made;
        });
    }
    if (error != 0) file.temporary_name[0] = '\0';
    return error;
}

// Removes the run's temporary name, if it has one, and forgets it.
void remove_temporary(OutputFile& file) {
    if (file.temporary_name[0] == '\0') return;
    with_signals_blocked([&file] {
        ::unlinkat(file.folder_fd, file.temporary_name, 0);
        cleanup_armed = 0;
        return 0;
    });
    file.temporary_name[0] = '\0';
}

void hold_signals(OutputFile& file) {
    const sigset_t set = cleanup_signal_set();
    file.signals_held = ::sigprocmask(SIG_BLOCK, &set, &file.signal_mask) == 0;
}

// Restores the signal mask the process had before hold_signals.
void release_signals(OutputFile& file) {
    if (file.pipe_signal_ignored) {
        file.pipe_signal_ignored = false;
        ::sigaction(SIGPIPE, &file.pipe_action, nullptr);
    }
    if (!file.signals_held) return;
    file.signals_held = false;
    ::sigprocmask(SIG_SETMASK, &file.signal_mask, nullptr);
}

// A FIFO or socket whose reader goes away fails the write with EPIPE, reported like any other
// failed write, instead of ending the run without a word.
void ignore_pipe_signal(OutputFile& file) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    file.pipe_signal_ignored = ::sigaction(SIGPIPE, &ignore, &file.pipe_action) == 0;
}

// ---- Small helpers -------------------------------------------------------------------------

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Splits `path` (at most PATH_MAX bytes) at its last slash: the folder part ("." when there is
// none, "/" for the root) and the last component. Result: 0, ENAMETOOLONG, EISDIR when the path
// ends in a slash (only a folder can be named so), or ENOENT when it ends in "." or "..", which
// name a folder that is not there (the caller has found no file at the path).
int split_path(const char* path, char (&folder)[PATH_MAX], char (&name)[NAME_MAX + 1]) {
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

// Where the path finally leads: its folder (opened O_PATH) and its name there, following a
// trailing symbolic link chain one link at a time, each relative to the folder of its link, so
// that no joined path ever has to fit in PATH_MAX. Before each link is followed the kernel is
// asked whether it may be (its link protections), through that very link, so a link that
// appears after the caller's own check is judged too (see link_refused). `found` tells whether the name exists
// (its lstat is in `status`); `descriptor` that the chain reached a descriptor's link in /proc
// (such as /dev/fd/3), which names an open file rather than a place for a new one. Result: 0, or
// the errno of the failed step (EACCES for a refused link, ELOOP past 40 links).
struct Location {
    int folder = -1;
    char name[NAME_MAX + 1] = {};
    bool found = false;
    bool descriptor = false;
    struct stat status {};
};

bool in_proc(int folder) {
#ifdef __linux__
    constexpr long proc_magic = 0x9fa0;  // PROC_SUPER_MAGIC
    struct statfs system {};
    return ::fstatfs(folder, &system) == 0 && static_cast<long>(system.f_type) == proc_magic;
#else
    (void)folder;
    return false;
#endif
}

// A kernel setting (a file under /proc/sys) as a number, or 0 where it cannot be read.
int kernel_setting(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[16] = {};
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    return got > 0 ? std::atoi(text) : 0;
}

// The kernel's fs.protected_symlinks rule for following `link` in `folder`: in a sticky folder
// that everyone may write to, only a link of the caller's own or of the folder's owner is
// followed. Applied here as well as asked of the kernel, since a link planted after the kernel
// was asked (and gone again before it is asked once more) would otherwise be followed.
bool link_refused(int folder, const struct stat& link, bool protected_links) {
    if (!protected_links || link.st_uid == ::geteuid()) return false;
    struct stat place {};
    if (::fstat(folder, &place) != 0) return true;
    const bool shared = (place.st_mode & S_ISVTX) != 0 && (place.st_mode & S_IWOTH) != 0;
    return shared && place.st_uid != link.st_uid;
}

int locate(const char* path, Location& at) {
    char folder[PATH_MAX];
    if (int error = split_path(path, folder, at.name)) return error;
    at.folder = ::open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (at.folder < 0) return errno;
    const bool protected_links = kernel_setting("/proc/sys/fs/protected_symlinks") != 0;
    for (int links = 0;; ++links) {
        if (::fstatat(at.folder, at.name, &at.status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) return errno;
            at.found = false;
            return 0;
        }
        if (!S_ISLNK(at.status.st_mode)) {
            at.found = true;
            return 0;
        }
        if (links == 40) return ELOOP;
        if (in_proc(at.folder)) {
            at.descriptor = true;
            return 0;
        }
        if (link_refused(at.folder, at.status, protected_links)) return EACCES;
        const int allowed = ::openat(at.folder, at.name, O_PATH | O_CLOEXEC);
        if (allowed >= 0) ::close(allowed);
        else if (errno != ENOENT) return errno;  // a dangling link may still be followed
        char text[PATH_MAX];
        const ssize_t length = ::readlinkat(at.folder, at.name, text, sizeof text);
        if (length < 0) return errno;
        if (static_cast<std::size_t>(length) >= sizeof text) return ENAMETOOLONG;
        text[length] = '\0';
        if (int error = split_path(text, folder, at.name)) return error;
        const int next = ::openat(text[0] == '/' ? AT_FDCWD : at.folder, folder,
                                  O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (next < 0) return errno;
        ::close(at.folder);
        at.folder = next;
    }
}

// Writes all of `data`, resuming after short writes and interruptions.
int write_all(int fd, const void* data, std::size_t size) {
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, at, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (written == 0) return EIO;
        at += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

// A regular file may not grow past the process's file size limit: say so before writing.
int check_size_limit(std::uint64_t size) {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        size > limit.rlim_cur) {
        return EFBIG;
    }
    return 0;
}

// Errors that mean "not allowed here" rather than "out of something".
bool refused(int error) {
    return error == EPERM || error == EACCES || error == ENOTSUP || error == EOPNOTSUPP ||
           error == EINVAL || error == E2BIG;
}

bool no_new_name_here(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

// ---- The new file ---------------------------------------------------------------------------

// Makes the new, empty file in the target's folder: unnamed where the system allows, else under
// a temporary name that a signal removes. Its mode is 0666 less the umask, as for any new file.
int create_new_file(OutputFile& file) {
#ifdef O_TMPFILE
    file.fd = ::openat(file.folder_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (file.fd >= 0) {
        file.unnamed = true;
        return 0;
    }
    // Only a file system (or kernel) without unnamed files goes on to a temporary name.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return errno;
#endif
    return create_temporary_name(file, [&file] {
        file.fd = ::openat(file.folder_fd, file.temporary_name,
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        return file.fd >= 0 ? 0 : errno;
    });
}

// Copies every extended attribute of `from` to `to` (ACLs and security labels are among them)
// and removes those `to` has that `from` lacks, such as ACL entries inherited from the folder.
// Result: 0, or the errno of the first attribute that cannot be carried.
int copy_extended_attributes(int from, int to) {
    auto names = [](int fd, std::vector<char>& list) {
        for (;;) {
            const ssize_t size = ::flistxattr(fd, nullptr, 0);
            if (size < 0) return errno == ENOTSUP ? 0 : errno;
            list.resize(static_cast<std::size_t>(size));
            const ssize_t got = ::flistxattr(fd, list.data(), list.size());
            if (got >= 0) {
                list.resize(static_cast<std::size_t>(got));
                return 0;
            }
            if (errno != ERANGE) return errno;
        }
    };
    std::vector<char> wanted;
    std::vector<char> present;
    if (int error = names(from, wanted)) return error;
    if (int error = names(to, present)) return error;
    auto listed = [](const std::vector<char>& list, const char* name) {
        for (std::size_t i = 0; i < list.size(); i += std::strlen(list.data() + i) + 1) {
            if (std::strcmp(list.data() + i, name) == 0) return true;
        }
        return false;
    };
    for (std::size_t i = 0; i < present.size(); i += std::strlen(present.data() + i) + 1) {
        const char* name = present.data() + i;
        if (!listed(wanted, name) && ::fremovexattr(to, name) != 0) return errno;
    }
    std::vector<char> value;
    for (std::size_t i = 0; i < wanted.size(); i += std::strlen(wanted.data() + i) + 1) {
        const char* name = wanted.data() + i;
        ssize_t size = 0;
        for (;;) {
            size = ::fgetxattr(from, name, nullptr, 0);
            if (size < 0) return errno;
            value.resize(static_cast<std::size_t>(size));
            size = ::fgetxattr(from, name, value.data(), value.size());
            if (size >= 0 || errno != ERANGE) break;
        }
        if (size < 0) return errno;
        if (::fsetxattr(to, name, value.data(), static_cast<std::size_t>(size), 0) != 0) {
            return errno;
        }
    }
    return 0;
}

// Gives the new file the old one's owner, group, extended attributes and mode, all through its
// descriptor. The owner and group come first, since changing them clears setuid and setgid;
// those bits therefore go along only with the owner and group. Result: 0, or the errno of what
// could not be carried.
int carry_identity(int old_fd, const struct stat& old, int new_fd) {
    struct stat made {};
    if (::fstat(new_fd, &made) != 0) return errno;
    // (A new file in a setgid folder has the folder's group, not the caller's.)
    if (old.st_uid != made.st_uid || old.st_gid != made.st_gid) {
        if (::fchown(new_fd, old.st_uid, old.st_gid) != 0) return errno;
    }
    if (int error = copy_extended_attributes(old_fd, new_fd)) return error;
    if (::fchmod(new_fd, old.st_mode & 07777) != 0) return errno;
    struct stat now {};
    if (::fstat(new_fd, &now) != 0) return errno;
    if (now.st_uid != old.st_uid || now.st_gid != old.st_gid ||
        (now.st_mode & 07777) != (old.st_mode & 07777)) {
        return EPERM;
    }
    return 0;
}

// A folder whose entries can be added but never removed or replaced.
bool append_only_folder(int folder) {
#if defined(__linux__) && defined(STATX_ATTR_APPEND)
    // statx needs no read permission on the folder; older file systems only answer the ioctl.
    struct statx status {};
    constexpr auto forbidding = STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE;
    if (::statx(folder, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &status) == 0 &&
        (status.stx_attributes_mask & forbidding) == forbidding) {
        return (status.stx_attributes & forbidding) != 0;
    }
#endif
#if defined(__linux__) && defined(FS_IOC_GETFLAGS)
    const int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    const bool append = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                        (flags & (FS_APPEND_FL | FS_IMMUTABLE_FL)) != 0;
    ::close(fd);
    return append;
#else
    (void)folder;
    return false;
#endif
}

// A file that is itself a mount point (a bind-mounted file) cannot be renamed over.
bool mount_point(int folder, const char* name) {
#if defined(__linux__) && defined(STATX_ATTR_MOUNT_ROOT)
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

// Gives the unnamed file the name `name` in its folder. Result: 0 or errno (EEXIST when taken).
int link_unnamed(const OutputFile& file, const char* name) {
#ifdef AT_EMPTY_PATH
    if (::linkat(file.fd, "", file.folder_fd, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return errno;
#endif
    // Without the capability that AT_EMPTY_PATH asks for, the descriptor's /proc entry serves.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", file.fd);
    if (::linkat(AT_FDCWD, self, file.folder_fd, name, AT_SYMLINK_FOLLOW) == 0) return 0;
    return errno;
}

// ---- In place -------------------------------------------------------------------------------

// Reserves room for `size` bytes in the regular file `fd` without changing its length or
// content, so that writing it cannot run out of space half-way. Where the file system cannot
// reserve, its free space is checked instead.
int reserve_space(int fd, std::uint64_t size) {
#ifdef __linux__
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) return 0;
    if (errno != EOPNOTSUPP && errno != ENOSYS) return errno;
#endif
    struct stat status {};
    struct statvfs space {};
    if (::fstat(fd, &status) != 0 || ::fstatvfs(fd, &space) != 0) return 0;
    const auto held = static_cast<std::uint64_t>(status.st_blocks) * 512;
    const auto free_bytes = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
    return size > held && size - held > free_bytes ? ENOSPC : 0;
}

// Turns `file` into an in-place write of the target `fd` (already open for writing): a regular
// file is locked, checked against the size limit and given its space first.
int start_in_place(OutputFile& file, int fd) {
    file.in_place = true;
    file.fd = fd;
    struct stat status {};
    if (::fstat(fd, &status) != 0) return errno;
    if (S_ISDIR(status.st_mode)) return EISDIR;
    if (!S_ISREG(status.st_mode)) {  // devices and FIFOs are written as they are
        ignore_pipe_signal(file);
        return 0;
    }
    if (int error = check_size_limit(file.size)) return error;
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return errno;
    }
    if (int error = reserve_space(fd, file.size)) return error;
    if (::lseek(fd, 0, SEEK_SET) < 0) return errno;
    hold_signals(file);
    return 0;
}

// What the kernel's fs.protected_regular and fs.protected_fifos settings say of writing `target`
// in `folder` as if creating it (O_CREAT): in a sticky folder that others may write to, another
// user's file or FIFO is refused unless the folder's owner owns it. That rule is what keeps a
// file planted in /tmp from taking a privileged run's image, so it holds here as it would for
// `echo > file`. Result: 0 or EACCES.
int planted_file_refusal(int folder, const struct stat& target) {
    struct stat place {};
    if (::fstat(folder, &place) != 0 || (place.st_mode & S_ISVTX) == 0) return 0;
    int level = 0;
    if (S_ISREG(target.st_mode)) level = kernel_setting("/proc/sys/fs/protected_regular");
    if (S_ISFIFO(target.st_mode)) level = kernel_setting("/proc/sys/fs/protected_fifos");
    if (level == 0 || target.st_uid == place.st_uid || target.st_uid == ::geteuid()) return 0;
    const bool others_write = (place.st_mode & S_IWOTH) != 0;
    const bool group_writes = (place.st_mode & S_IWGRP) != 0;
    return others_write || (level >= 2 && group_writes) ? EACCES : 0;
}

// Opens the path for writing as the kernel follows it, without creating or truncating anything.
int open_target_for_writing(const char* path, int& fd) {
    fd = ::open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    return fd < 0 ? errno : 0;
}

// After a refused rename: the finished new file (`file.fd`, read from its start) is copied into
// the target, opened earlier as file.old_fd, in place.
int copy_into_target(OutputFile& file) {
    const int source = file.fd;
    file.fd = -1;
    const int target = file.old_fd;
    file.old_fd = -1;
    int error = start_in_place(file, target);
    if (!error && ::lseek(source, 0, SEEK_SET) < 0) error = errno;
    char buffer[65536];
    while (!error) {
        const ssize_t got = ::read(source, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) error = errno;
        if (got <= 0) break;
        error = write_all(file.fd, buffer, static_cast<std::size_t>(got));
    }
    ::close(source);
    return error;
}

int finish_in_place(OutputFile& file) {
    struct stat status {};
    int error = 0;
    if (::fstat(file.fd, &status) != 0) error = errno;
    if (!error && S_ISREG(status.st_mode) &&
        ::ftruncate(file.fd, static_cast<off_t>(file.size)) != 0) {
        error = errno;
    }
    if (::close(file.fd) != 0 && !error) error = errno;
    file.fd = -1;
    release_signals(file);
    return error;
}

}  // namespace

int open_output(const std::string& path, std::uint64_t size, OutputFile& file) {
    file = OutputFile{};
    file.size = size;
    if (path.empty()) return ENOENT;
    const char* text = path.c_str();

    // What the path is, as the kernel follows it, its link protections included.
    const int probe = ::open(text, O_PATH | O_CLOEXEC);
    if (probe < 0 && errno != ENOENT) return errno;
    struct stat target {};
    if (probe >= 0) {
        const int failed = ::fstat(probe, &target) != 0 ? errno : 0;
        ::close(probe);
        if (failed) return failed;
        if (S_ISDIR(target.st_mode)) return EISDIR;
        file.target_exists = true;
    }

    // Where a new file would be named: the folder the path (or its chain of links) ends in. An
    // existing target counts only if it is the very file the kernel found; anything else (a
    // descriptor link such as /dev/fd/3 on a pipe or on a deleted file) is written in place.
    Location at;
    int error = locate(text, at);
    const bool located = !error && at.found && same_file(at.status, target);
    const bool replaceable = file.target_exists && S_ISREG(target.st_mode) &&
                             target.st_nlink == 1 && located;
    if (!error && !file.target_exists && at.descriptor) error = ENOENT;
    if (!error && file.target_exists && located) error = planted_file_refusal(at.folder, target);
    if (error && (!file.target_exists || error == EACCES)) {
        close_fd(at.folder);
        return error;
    }
    if (file.target_exists && !replaceable) {
        close_fd(at.folder);
        int fd = -1;
        if ((error = open_target_for_writing(text, fd))) return error;
        if ((error = start_in_place(file, fd))) discard_output(file);
        return error;
    }
    file.folder_fd = at.folder;
    std::strcpy(file.name, at.name);

    if (file.target_exists) {
        // Replacing must not succeed where writing the file itself would be refused.
        file.old_fd = ::openat(file.folder_fd, file.name,
                               O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        struct stat opened {};
        if (file.old_fd < 0 || ::fstat(file.old_fd, &opened) != 0) error = errno;
        else if (!same_file(opened, target)) error = EAGAIN;  // swapped while we looked
        if (error) {
            discard_output(file);
            return error;
        }
    }
    if ((error = check_size_limit(size))) {
        discard_output(file);
        return error;
    }

    // A folder that forbids replacing, and a mounted-over file, are written in place at once.
    const bool rename_refused = file.target_exists && (append_only_folder(file.folder_fd) ||
                                                       mount_point(file.folder_fd, file.name));
    if (!rename_refused) error = create_new_file(file);
    if (!rename_refused && !error && file.target_exists) {
        error = carry_identity(file.old_fd, target, file.fd);
        if (error) {
            remove_temporary(file);
            close_fd(file.fd);
        }
        // The new file cannot be the old one's twin: write the old one itself. Running out of
        // space or memory is a failure, not a reason to overwrite the old image.
        if (refused(error)) error = EPERM;
    }
    if (file.target_exists && (rename_refused || no_new_name_here(error))) {
        const int fd = file.old_fd;
        file.old_fd = -1;
        close_fd(file.folder_fd);
        error = start_in_place(file, fd);
    }
    if (error) discard_output(file);
    return error;
}

int write_output(OutputFile& file, const void* data, std::size_t length) {
    const int error = write_all(file.fd, data, length);
    if (!error) file.written += length;
    return error;
}

int commit_output(OutputFile& file) {
    if (file.written != file.size) return EIO;
    if (file.in_place) return finish_in_place(file);

    int error = 0;
    // A new file takes its name directly; only a name already taken needs the rename below.
    bool named = false;
    if (file.unnamed && !file.target_exists) {
        error = link_unnamed(file, file.name);
        named = error == 0;
        if (error == EEXIST) error = 0;
    }
    if (!error && !named && file.unnamed) {
        error = create_temporary_name(
            file, [&file] { return link_unnamed(file, file.temporary_name); });
    }
    if (!error && !named) {
        // Renamed away, the temporary name is no longer the run's to remove.
        error = with_signals_blocked([&file] {
            if (::renameat(file.folder_fd, file.temporary_name, file.folder_fd, file.name) != 0) {
                return errno;
            }
            cleanup_armed = 0;
            return 0;
        });
        if (error == 0) {
            file.temporary_name[0] = '\0';
        } else {
            remove_temporary(file);
            // Refused in this folder or for this file (sticky folder, mount point): the old file
            // takes the new content in place instead.
            if ((error == EPERM || error == EACCES || error == EBUSY) && file.old_fd >= 0) {
                close_fd(file.folder_fd);
                error = copy_into_target(file);
                if (!error) return finish_in_place(file);
                return error;
            }
        }
    }
    if (!error && ::close(file.fd) != 0) error = errno;
    file.fd = -1;
    if (!error) {
        close_fd(file.old_fd);
        close_fd(file.folder_fd);
    }
    return error;
}

void discard_output(OutputFile& file) {
    remove_temporary(file);
    close_fd(file.fd);
    close_fd(file.old_fd);
    close_fd(file.folder_fd);
    release_signals(file);
}

}  // namespace mkzwtk
