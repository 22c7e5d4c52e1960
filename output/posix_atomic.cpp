// The new file: made where it has no name (or a temporary one), flushed, and only then named.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "output/output_errors.h"
#include "output/posix.h"
#include "output/posix_system.h"

namespace mkzwtk::posix {
namespace {

// How many taken temporary names are tried before giving up.
constexpr int name_attempts = 100;

// A fresh name ".<stem>.XXXXXX" (".mkzwtk.XXXXXX" when the stem is too long for it).
void make_temporary_name(const char* stem, int attempt, Name& name) {
    static constexpr char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::mt19937_64 random(
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<std::uint64_t>(::getpid()) << 32) ^ static_cast<std::uint64_t>(attempt));
    const char* shown = std::strlen(stem) + 8 <= NAME_MAX ? stem : "mkzwtk";
    char suffix[7];
    for (int i = 0; i < 6; ++i) suffix[i] = letters[random() % (sizeof letters - 1)];
    suffix[6] = '\0';
    std::snprintf(name, sizeof name, ".%s.%s", shown, suffix);
}

// Gives the unnamed file `fd` the name `name` in `folder`, never replacing one. Result: 0 or
// errno (EEXIST when taken).
[[nodiscard]] int link_unnamed(int fd, int folder, const char* name) {
#if MKZWTK_HAVE_O_TMPFILE
    if (sys.linkat(fd, "", folder, name, AT_EMPTY_PATH) == 0) return 0;
    if (errno != ENOENT && errno != EPERM) return errno;
    // Without the capability that AT_EMPTY_PATH asks for, the descriptor's /proc entry serves.
    char self[64];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (sys.linkat(AT_FDCWD, self, folder, name, AT_SYMLINK_FOLLOW) == 0) return 0;
    return errno;
#else
    (void)fd;
    (void)folder;
    (void)name;
    return ENOTSUP;
#endif
}

// Gives the new file a fresh temporary name beside `stem` in its folder: `make` creates the name
// held in made.temporary (result 0 or errno); a taken name is tried again with another. The name
// goes on the cleanup list only once created, so a handler never removes a file that happened
// to have the name already. Result: 0, or the errno of the last try (ENOMEM when the cleanup
// list had no room: the name is removed again).
template <typename Make>
[[nodiscard]] int create_temporary_name(NewFile& made, const char* stem, Make make) {
    int error = EEXIST;
    for (int attempt = 0; attempt < name_attempts && error == EEXIST; ++attempt) {
        make_temporary_name(stem, attempt, made.temporary);
        const SignalBlock blocked;
        error = make();
        if (error == 0) made.watched = watch_temporary(made.folder, made.temporary);
        if (error == 0 && made.watched < 0) {
            sys.unlinkat(made.folder, made.temporary, 0);
            made.fd.reset();
            error = ENOMEM;
        }
    }
    if (error != 0) made.temporary[0] = '\0';
    return error;
}

// Takes the temporary name off the cleanup list and forgets it (it was renamed or linked away,
// removed, or is no longer the run's own). Call with the signals blocked.
void forget_temporary(NewFile& made) {
    unwatch_temporary(made.watched);
    made.watched = -1;
    made.temporary[0] = '\0';
}

// Removes the temporary name, if there is one, and stops watching it either way. Result: 0, or
// the errno of a removal the folder refused (the name then stays).
[[nodiscard]] int remove_temporary(NewFile& made) {
    if (made.temporary[0] == '\0') return 0;
    const SignalBlock blocked;
    int error = 0;
    while (sys.unlinkat(made.folder, made.temporary, 0) != 0) {
        if (errno != EINTR) {
            error = errno;
            break;
        }
    }
    forget_temporary(made);
    return error;
}

// Links the complete new file to `name` without replacing anything. Result: 0, EEXIST, errno.
// A file system without hard links takes the name by a rename instead, which does replace a
// file that took the name meanwhile.
[[nodiscard]] int rename_new_file(NewFile& made, const char* name);

[[nodiscard]] int link_new_file(NewFile& made, const char* name) {
    if (made.unnamed) return link_unnamed(made.fd.get(), made.folder, name);
    if (sys.linkat(made.folder, made.temporary, made.folder, name, 0) != 0) {
        // No hard links on this file system (FAT answers EPERM), or no more for this file.
        if (not_supported_here(errno) || errno == EPERM || errno == EMLINK) {
            return rename_new_file(made, name);
        }
        return errno;
    }
    made.named = true;
    // A folder that keeps every name (append-only) lets a name be added but none removed, and
    // only the link above shows it where the folder's flags cannot be asked for: a probe would
    // leave a name of its own. The complete file then has both names, and neither can go. That
    // is said as a failure, not as a success with a second name nobody asked for; nothing is
    // lost, and the path holds the new file.
    return remove_temporary(made) == 0 ? 0 : output_temporary_name_left;
}

// Renames the complete new file over `name`, the temporary name and the rename back to back.
int rename_new_file(NewFile& made, const char* name) {
    if (made.unnamed) {
        const int fd = made.fd.get();
        const int folder = made.folder;
        const int error = create_temporary_name(
            made, name, [&] { return link_unnamed(fd, folder, made.temporary); });
        if (error) return error;
    }
    struct stat own {};
    if (sys.fstat(made.fd.get(), &own) != 0) return errno;
    // Closed (and so told of any failure the file system reports only then) before the old
    // file is replaced: once the new name is in place, nothing turns the run into a failure.
    if (sys.close(made.fd.release()) != 0) {
        // After an interrupted close the file is closed, but what it held is not known.
        const int error = errno == EINTR ? EIO : errno;
        (void)remove_temporary(made);  // the failed close is the run's reason
        return error;
    }
    const SignalBlock blocked;
    // Whoever may change the folder can swap the temporary name for another file (a link to
    // theirs) once it appears: the rename would put that in place and the run call it done.
    struct stat entry {};
    const bool looked = sys.fstatat(made.folder, made.temporary, &entry, AT_SYMLINK_NOFOLLOW) == 0;
    if (!looked && errno != ENOENT) {
        // The name could not be looked at (the device failed, no memory): nothing says it was
        // swapped. The run fails with that reason and takes its name away, as for any failure.
        const int error = errno;
        (void)remove_temporary(made);  // the failed look is the run's reason
        return error;
    }
    if (!looked || !same_file(entry, own)) {
        // The name is no longer the run's own: left alone.
        forget_temporary(made);
        return EAGAIN;
    }
    if (sys.renameat(made.folder, made.temporary, made.folder, name) != 0) {
        // A folder that refuses the rename may refuse the removal of the temporary name too
        // (append-only): the run then ends there, the old file untouched, rather than write it
        // in place with the new file's name left beside it.
        const int error = errno;
        return remove_temporary(made) == 0 ? error : output_temporary_name_left;
    }
    forget_temporary(made);
    return 0;
}

}  // namespace

int flush_folder(int folder, int file) {
    Descriptor readable;
    if (open_folder_for_flush(folder, readable) == 0) {
        while (sys.fsync(readable.get()) != 0) {
            if (errno != EINTR) return errno;
        }
        return 0;
    }
#if MKZWTK_HAVE_SYNCFS
    while (sys.syncfs(file) != 0) {
        if (errno != EINTR) return errno;
    }
#else
    (void)file;
    sys.sync();
#endif
    return 0;
}

int create_new_file(int folder, const char* name, mode_t mode, NewFile& made) {
    made.folder = folder;
#if MKZWTK_HAVE_O_TMPFILE
    made.fd.reset(sys.openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode));
    if (made.fd) {
        made.unnamed = true;
        return 0;
    }
    // Only a file system (or kernel) without unnamed files goes on to a temporary name.
    // (A kernel that predates them answers EISDIR.)
    if (!not_supported_here(errno) && errno != EISDIR) return errno;
#endif
    return create_temporary_name(made, name, [&] {
        made.fd.reset(sys.openat(folder, made.temporary,
                                 O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        return made.fd ? 0 : errno;
    });
}

int name_new_file(NewFile& made, const char* name, bool replace, Descriptor* fallback) {
    if (int error = flush_data(made.fd.get())) return error;
    // Kept open to flush the file system through, and to read the new content back from where
    // a rename is refused.
    Descriptor kept(sys.dup(made.fd.get()));
    if (!kept) return errno;
    int error = replace ? rename_new_file(made, name) : link_new_file(made, name);
    if (error == 0) made.named = true;
    if (made.named) {
        // Named now: a failed flush of the folder fails the run, but cannot take the name back.
        const int flushed = flush_folder(made.folder, kept.get());
        if (error == 0) error = flushed;
        discard_new_file(made);
    }
    if (fallback != nullptr && not_allowed_here(error) && !made.named) *fallback = std::move(kept);
    return error;
}

void discard_new_file(NewFile& made) {
    (void)remove_temporary(made);  // what failed before is the run's reason
    made.fd.reset();
    made.unnamed = false;
}

}  // namespace mkzwtk::posix
