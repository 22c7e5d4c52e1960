// Writing the file itself: locked, backed up before its first byte is overwritten, put back
// from the backup when the write fails, flushed before the backup goes.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#if MKZWTK_HAVE_FSTATFS
#include <sys/statfs.h>
#endif
#include <unistd.h>

#include "output/output_errors.h"
#include "output/posix.h"
#include "output/posix_system.h"

namespace mkzwtk::posix {
namespace {

constexpr char backup_suffix[] = ".mkzwtk-backup";
// Where a backup goes when none can be made beside the file: a folder that lasts through a
// reboot (unlike /tmp, often a memory file system or emptied at boot).
constexpr char lasting_folder[] = "/var/tmp";
constexpr std::size_t copy_chunk = std::size_t{256} << 10;

// Reserves room for `size` bytes in the regular file `fd` without changing its length or
// content, so that writing it is unlikely to run out of space half-way (the backup covers the
// rest: a copy-on-write file system needs new room for every block overwritten). Where the
// file system cannot reserve, its free space is checked instead.
[[nodiscard]] int reserve_space(int fd, std::uint64_t size) {
#if MKZWTK_HAVE_FALLOCATE
    if (sys.fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size)) == 0) return 0;
    if (!not_supported_here(errno)) return errno;
#endif
    struct stat status {};
    struct statvfs space {};
    if (sys.fstat(fd, &status) != 0) return errno;
    if (sys.fstatvfs(fd, &space) != 0) return errno;
    const auto held = static_cast<std::uint64_t>(status.st_blocks) * 512;
    const auto free_bytes = static_cast<std::uint64_t>(space.f_bavail) * space.f_frsize;
    return size > held && size - held > free_bytes ? ENOSPC : 0;
}

// Copies the bytes [at, end) of `from` to the same place in `to` through `buffer`. Result: 0 or
// errno; a source that ends early ends the copy.
[[nodiscard]] int copy_range(int from, int to, off_t at, off_t end, char* buffer) {
    while (at < end) {
        const auto want = static_cast<std::size_t>(
            std::min<off_t>(end - at, static_cast<off_t>(copy_chunk)));
        const ssize_t got = sys.pread(from, buffer, want, at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return errno;
        if (got == 0) return 0;
        std::size_t done = 0;
        while (done < static_cast<std::size_t>(got)) {
            const ssize_t put = sys.pwrite(to, buffer + done, static_cast<std::size_t>(got) - done,
                                         at + static_cast<off_t>(done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return put < 0 ? errno : EIO;
            done += static_cast<std::size_t>(put);
        }
        at += got;
    }
    return 0;
}

// Copies all of `from` to `to`, offset for offset. Into a `fresh` (empty) file the holes of a
// sparse `from` are left as holes rather than written out as zeros. Result: 0 or errno.
[[nodiscard]] int copy_content(int from, int to, bool fresh) {
    // A buffer of its own, freed on every way out (no allocation failure throws).
    struct Chunk {
        char* bytes = new (std::nothrow) char[copy_chunk];
        ~Chunk() { delete[] bytes; }
        Chunk() = default;
        Chunk(const Chunk&) = delete;
        Chunk& operator=(const Chunk&) = delete;
        char* get() const { return bytes; }
    } chunk;
    if (chunk.get() == nullptr) return ENOMEM;
    struct stat status {};
    if (sys.fstat(from, &status) != 0) return errno;
    const off_t end = status.st_size;
#ifdef SEEK_DATA
    if (fresh) {
        for (off_t at = 0; at < end;) {
            const off_t data = sys.lseek(from, at, SEEK_DATA);
            if (data < 0 && errno == ENXIO) return 0;  // nothing but a hole to the end
            if (data < 0) break;                        // holes not told here: copy it all
            off_t hole = sys.lseek(from, data, SEEK_HOLE);
            if (hole < 0) hole = end;
            if (int error = copy_range(from, to, data, hole, chunk.get())) return error;
            at = hole;
            if (at >= end) return 0;
        }
    }
#else
    (void)fresh;
#endif
    return copy_range(from, to, 0, end, chunk.get());
}

// Makes `to` hold exactly what `from` holds: shared blocks where the file system can (which
// needs no room), else a copy cut to length. Result: 0 or errno.
[[nodiscard]] int duplicate_content(int from, int to, bool fresh) {
    bool cloned = false;
#if MKZWTK_HAVE_FICLONE
    cloned = sys.ficlone(to, from) == 0;
#endif
    if (!cloned) {
        if (int error = copy_content(from, to, fresh)) return error;
    }
    // A clone or a copy only ever lengthens `to`: whatever lies past `from`'s end goes.
    struct stat status {};
    if (sys.fstat(from, &status) != 0) return errno;
    if (sys.ftruncate(to, status.st_size) != 0) return errno;
    return 0;
}

// Opens the target for reading into `reader`: the very file `fd` is, never another found by
// name. Result: 0 or errno (EAGAIN when the name no longer holds that file, ENOTSUP when there
// is neither /proc nor a folder to find it in).
[[nodiscard]] int reopen_for_reading(int fd, int folder, const char* name,
                                     const struct stat& status, Descriptor& reader) {
#if MKZWTK_HAVE_PROC
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    reader.reset(sys.open(self, O_RDONLY | O_NOCTTY | O_CLOEXEC, 0));
    if (reader) return 0;
    // Without /proc mounted (a chroot, a container), the name serves, checked below.
    if (errno != ENOENT) return errno;
#else
    (void)fd;
#endif
    if (folder < 0) return ENOTSUP;
    // Another file that took the name meanwhile is never opened: a FIFO would wait for a writer
    // that never comes, a device would answer the open. The name is looked at first, and the
    // open does not wait should it change once more in between.
    struct stat found {};
    if (sys.fstatat(folder, name, &found, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!same_file(found, status)) return EAGAIN;
    Descriptor opened(
        sys.openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0));
    if (!opened) return errno;
    if (sys.fstat(opened.get(), &found) != 0 || !same_file(found, status)) return EAGAIN;
    reader = std::move(opened);
    return 0;
}

// Fills the new, empty backup `copy` with the content of `source` (of status `status`): first
// readable and writable by the caller alone, whatever the file's own permissions or an access
// list say (with a list, the mode's group bits are its mask, not the group's rights), and
// without the access list a folder's default one would give it: no one may read the old content
// on the way, nor change what a failed run would put back. `copied` receives the copy's status.
// Result: 0 or errno (EIO when the copy does not have the source's length).
[[nodiscard]] int fill_backup(int copy, int source, const struct stat& status,
                              struct stat& copied) {
#if MKZWTK_HAVE_XATTR
    if (sys.fremovexattr(copy, "system.posix_acl_access") != 0 && errno != ENODATA &&
        !not_supported_here(errno)) {
        return errno;
    }
#endif
    // (Where an inherited access list cannot be removed, this mode is its mask: its entries
    // then grant nothing.)
    if (sys.fchmod(copy, 0600) != 0) return errno;
    if (int error = duplicate_content(source, copy, true)) return error;
    if (sys.fstat(copy, &copied) != 0) return errno;
    return copied.st_size != status.st_size ? EIO : 0;
}

// Puts the complete backup `made` under a name of its own (see name_new_file): beside the file,
// "NAME.mkzwtk-backup", or with "-2", "-3"... when taken; elsewhere "NAME.mkzwtk-backup-ID-N"
// with an ID made of the process and the backup's inode (`inode`), which no one can take
// beforehand in a folder others share. `chosen` receives the last name tried. Result: 0, or
// errno (EEXIST when every name was taken).
[[nodiscard]] int name_backup(NewFile& made, const char* name, ino_t inode, bool beside,
                              Name& chosen) {
    const bool fits = std::strlen(name) + sizeof backup_suffix + 24 <= NAME_MAX;
    const unsigned long long unique = static_cast<unsigned long long>(::getpid()) * 1000003ULL ^
                                      static_cast<unsigned long long>(inode);
    const char* stem = fits && name[0] != '\0' ? name : "mkzwtk";
    // A taken name sends the backup to the next one.
    for (int n = 1; n < 100; ++n) {
        if (n == 1 && beside) {
            std::snprintf(chosen, sizeof chosen, "%s%s", stem, backup_suffix);
        } else if (beside) {
            std::snprintf(chosen, sizeof chosen, "%s%s-%d", stem, backup_suffix, n);
        } else {
            std::snprintf(chosen, sizeof chosen, "%s%s-%llx-%d", stem, backup_suffix, unique, n);
        }
        const int named = name_new_file(made, chosen, false, nullptr);
        if (named != EEXIST) return named;
    }
    return EEXIST;
}

// Makes the backup of `source` (of status `status`) in `folder` (path `folder_path`), named by
// name_backup beside the file or elsewhere (`beside`); complete and flushed before it gets its
// name, and its name flushed. Holds the signals that can wait from its naming on (`hold`).
// `backup` receives it, with its own descriptors of the copy and the folder. Result: 0 or errno
// (then nothing of the backup is left).
[[nodiscard]] int make_backup_in(int folder, const char* folder_path, const char* name,
                                 int source, const struct stat& status, bool beside,
                                 Backup& backup, SignalHold& hold) {
    NewFile made;
    if (int error = create_new_file(folder, "mkzwtk-backup", 0600, made)) return error;
    struct stat copied {};
    int error = fill_backup(made.fd.get(), source, status, copied);
    Descriptor copy(sys.dup(made.fd.get()));
    if (!error && !copy) error = errno;
    // Named, the backup must not be left behind by a signal that can wait: from here to the
    // end of the write, such signals wait. (Until now a signal left nothing: the copy has no
    // name, or a temporary one that it removes.)
    if (!error) hold_signals(hold);
    if (!error) error = name_backup(made, name, copied.st_ino, beside, backup.name);
    // Named but its folder not flushed: the name goes again.
    if (error && made.named) sys.unlinkat(folder, backup.name, 0);
    discard_new_file(made);
    Descriptor held_folder;
    if (!error) {
        held_folder.reset(sys.dup(folder));
        if (!held_folder) {
            error = errno;
            sys.unlinkat(folder, backup.name, 0);
        }
    }
    if (error) {
        backup.name[0] = '\0';
        return error;
    }
    backup.fd = std::move(copy);
    backup.folder = std::move(held_folder);
    std::snprintf(backup.folder_path, sizeof backup.folder_path, "%s", folder_path);
    return 0;
}

// Whether the folder `fd` keeps its files through a reboot: not a file system in memory.
bool lasting(int fd) {
#if MKZWTK_HAVE_FSTATFS
    constexpr long tmpfs_magic = 0x01021994;  // TMPFS_MAGIC
    constexpr long ramfs_magic = 0x858458f6;  // RAMFS_MAGIC
    struct statfs system {};
    if (sys.fstatfs(fd, &system) != 0) return false;
    const auto type = static_cast<long>(system.f_type);
    return type != tmpfs_magic && type != ramfs_magic;
#else
    // The portable build cannot tell a memory file system: /var/tmp is taken as the place that
    // lasts, which it is meant to be.
    (void)fd;
    return true;
#endif
}

// Keeps a copy of the target's old content where it lasts: beside it when its folder allows (an
// append-only folder would keep the backup forever), else in /var/tmp when that is no memory
// file system. Result: 0 or errno (output_no_lasting_backup when neither place would do).
[[nodiscard]] int make_backup(InPlace& job, const struct stat& status, int folder,
                              const char* folder_path, const char* name) {
    Descriptor source;
    if (int error = reopen_for_reading(job.fd, folder, name, status, source)) return error;
    int error = output_no_lasting_backup;
    if (folder >= 0 && !folder_forbids_rename(folder)) {
        error = make_backup_in(folder, folder_path, name, source.get(), status, true,
                               job.backup, job.hold);
    }
    // A device that fails (EIO) fails the run, and so does a folder that kept a temporary name
    // of the backup (a success would hide the name left there); a folder that refuses the
    // backup or has no room for it sends it to /var/tmp.
    if (error && error != EIO && error != output_temporary_name_left) {
        int second = output_no_lasting_backup;
        {
            const Descriptor elsewhere(
                sys.open(lasting_folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
            if (elsewhere && lasting(elsewhere.get())) {
                second = make_backup_in(elsewhere.get(), lasting_folder, name, source.get(),
                                        status, false, job.backup, job.hold);
            }
        }
        // The first failure tells more, unless there was none to tell.
        if (second == 0 || error == output_no_lasting_backup) error = second;
    }
    return error;
}

// Removes the backup once the new content is flushed, and flushes its removal, so that a power
// cut cannot bring back an old image that a user would take for the one to restore. Result: 0,
// or the errno of the failed flush (the backup is gone from the folder either way, and a backup
// that cannot be removed merely stays).
[[nodiscard]] int remove_backup(Backup& backup) {
    bool removed = false;
    while (backup.name[0] != '\0' && !removed) {
        removed = sys.unlinkat(backup.folder.get(), backup.name, 0) == 0;
        if (!removed && errno != EINTR) break;
    }
    int error = 0;
    if (removed) error = flush_folder(backup.folder.get(), backup.fd.get());
    backup.name[0] = '\0';
    backup.fd.reset();
    backup.folder.reset();
    return error;
}

// Lets the backup stay where it is, named, for the user to find: `kept` receives its path.
void keep_backup(Backup& backup, char* kept) {
    const char* folder = backup.folder_path;
    const bool slash = folder[0] != '\0' && folder[std::strlen(folder) - 1] == '/';
    std::snprintf(kept, PATH_MAX, "%s%s%s", folder, slash || folder[0] == '\0' ? "" : "/",
                  backup.name);
    backup.name[0] = '\0';
    backup.fd.reset();
    backup.folder.reset();
}

}  // namespace

int start_in_place(InPlace& job, int fd, const struct stat& status, bool backup, int folder,
                   const char* folder_path, const char* name, std::uint64_t size) {
    job.fd = fd;
    job.regular = S_ISREG(status.st_mode);
    if (!backup) {
        if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) ignore_pipe_signal(job.hold);
        return 0;
    }
    if (int error = check_size_limit(size)) return error;
    // Concurrent runs take turns: each backs up and writes a whole file.
    while (sys.flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return errno;
    }
    // Another run may have changed the file while this one waited for the lock. While the old
    // content is copied a signal still ends the run at once; from the backup's name on, and
    // through the whole write, a signal that can wait does (see make_backup_in).
    struct stat now {};
    int error = sys.fstat(fd, &now) != 0 ? errno : 0;
    if (!error) error = make_backup(job, now, folder, folder_path, name);
    if (!error) hold_signals(job.hold);
    if (!error) error = reserve_space(fd, size);
    if (!error && sys.lseek(fd, 0, SEEK_SET) < 0) error = errno;
    if (error) {
        (void)remove_backup(job.backup);  // the run fails anyway, with the first error
        release_signals(job.hold);
    }
    return error;
}

int copy_into(InPlace& job, int source) {
    if (int error = copy_content(source, job.fd, false)) return error;
    struct stat status {};
    if (sys.fstat(source, &status) != 0) return errno;
    if (sys.lseek(job.fd, status.st_size, SEEK_SET) < 0) return errno;
    return 0;
}

int finish_in_place(InPlace& job, std::uint64_t size) {
    if (job.regular) {
        if (sys.ftruncate(job.fd, static_cast<off_t>(size)) != 0) return errno;
        if (int error = flush_data(job.fd)) return error;
        if (int error = remove_backup(job.backup)) return error;
    } else {
        struct stat status {};
        if (sys.fstat(job.fd, &status) == 0 && S_ISBLK(status.st_mode)) {
            if (int error = flush_data(job.fd)) return error;
        }
    }
    release_signals(job.hold);
    return 0;
}

void abandon_in_place(InPlace& job, char* kept) {
    kept[0] = '\0';
    if (job.regular && job.backup.fd) {
        int error = duplicate_content(job.backup.fd.get(), job.fd, false);
        if (!error) error = flush_data(job.fd);
        if (error) {
            keep_backup(job.backup, kept);
        } else {
            (void)remove_backup(job.backup);  // the old content is back and flushed
        }
    }
    release_signals(job.hold);
}

}  // namespace mkzwtk::posix
