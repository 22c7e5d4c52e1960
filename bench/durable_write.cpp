// The yardstick for mkzwtk's durable write: the shortest plain sequence of system calls that puts
// BYTES new bytes at TARGET so that they survive a power cut once the program exits 0.
//
// Usage: durable_write BYTES TARGET
//
// The sequence:
//   1. a new file in TARGET's folder: unnamed (O_TMPFILE) where the system and the file system
//      offer it, else under a temporary name ".NAME.durable.PID.N" created exclusively (O_EXCL);
//   2. BYTES bytes written from one prepared 1 MiB buffer, in writes of up to 1 MiB;
//   3. fdatasync;
//   4. named: an unnamed file is linked in as TARGET, or, when TARGET exists, linked under a
//      temporary name, closed and renamed over it; a temporary-named file is closed and renamed;
//   5. the folder fsync'ed, so the new name is on disk too.
// Nothing else: no checks on what TARGET was, no signal handling, no metadata carried over.
//
// Exit status: 0 done, 2 bad arguments, 3 a system call failed (one line on standard error; a
// temporary name it made is removed).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int status_usage = 2;
constexpr int status_system = 3;
constexpr size_t chunk = 1 << 20;
constexpr int name_attempts = 100;

// One failure line on standard error: the step, the name, the system's reason.
void report(const char* step, const char* name) {
    std::fprintf(stderr, "durable_write: %s %s: %s\n", step, name, std::strerror(errno));
}

// Reads BYTES: decimal digits only, at most 2^53. Result: false for anything else.
bool parse_bytes(const char* text, unsigned long long& bytes) {
    if (*text == '\0' || std::strlen(text) > 16) return false;
    unsigned long long value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
        value = value * 10 + static_cast<unsigned>(*c - '0');
    }
    if (value > (1ULL << 53)) return false;
    bytes = value;
    return true;
}

// Writes `bytes` bytes from `buffer` (chunk bytes) to fd, retrying short and interrupted writes.
// Result: true, or false with errno set.
bool write_all(int fd, const char* buffer, unsigned long long bytes) {
    while (bytes > 0) {
        const size_t length = bytes < chunk ? static_cast<size_t>(bytes) : chunk;
        size_t done = 0;
        while (done < length) {
            const ssize_t n = write(fd, buffer + done, length - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) {
                errno = EIO;
                return false;
            }
            done += static_cast<size_t>(n);
        }
        bytes -= length;
    }
    return true;
}

// The n-th temporary name for `name`: ".NAME.durable.PID.N". Result: false when it does not fit.
bool temporary_name(const char* name, int n, char* out, size_t size) {
    const int length = std::snprintf(out, size, ".%s.durable.%ld.%d", name,
                                     static_cast<long>(getpid()), n);
    if (length < 0 || static_cast<size_t>(length) >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// Creates a new file under a fresh temporary name in the folder. Result: the descriptor with
// `made` holding the name, or -1 with errno set.
int create_named(int folder, const char* name, char* made, size_t size) {
    for (int n = 0; n < name_attempts; ++n) {
        if (!temporary_name(name, n, made, size)) return -1;
        const int fd = openat(folder, made, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

#ifdef O_TMPFILE
// Links the unnamed file fd into the folder under a fresh temporary name. Result: true with
// `made` holding the name, or false with errno set.
bool link_named(int fd, int folder, const char* name, char* made, size_t size) {
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    for (int n = 0; n < name_attempts; ++n) {
        if (!temporary_name(name, n, made, size)) return false;
        if (linkat(AT_FDCWD, proc, folder, made, AT_SYMLINK_FOLLOW) == 0) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}
#endif

struct Target {
    const char* path;
    const char* folder_path;
    const char* name;
    int folder = -1;
};

// Steps 1 to 5 above. Result: 0 or status_system (reported, temporary name removed).
int durable_write(Target& target, const char* buffer, unsigned long long bytes) {
    char temporary[4096] = "";
    int fd = -1;
    bool unnamed = false;
#ifdef O_TMPFILE
    fd = openat(target.folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    unnamed = fd >= 0;
    // No O_TMPFILE in this file system (EOPNOTSUPP) or this kernel (EISDIR, EINVAL).
    if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
        report("cannot create a file in", target.folder_path);
        return status_system;
    }
#endif
    if (!unnamed) {
        fd = create_named(target.folder, target.name, temporary, sizeof temporary);
        if (fd < 0) {
            report("cannot create a file in", target.folder_path);
            return status_system;
        }
    }

    // The first step that fails, and its errno (the clean-up below may change errno).
    const char* step = nullptr;
    int error = 0;
    const auto failed = [&](const char* what) {
        step = what;
        error = errno;
    };
    if (!write_all(fd, buffer, bytes)) {
        failed("cannot write");
    } else if (fdatasync(fd) != 0) {
        failed("cannot flush");
    }
#ifdef O_TMPFILE
    if (step == nullptr && unnamed) {
        char proc[64];
        std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
        // Straight in as the target when it does not exist; else under a temporary name.
        if (linkat(AT_FDCWD, proc, target.folder, target.name, AT_SYMLINK_FOLLOW) != 0 &&
            (errno != EEXIST ||
             !link_named(fd, target.folder, target.name, temporary, sizeof temporary))) {
            failed("cannot link");
            temporary[0] = '\0';  // no name of ours was made
        }
    }
#endif
    if (close(fd) != 0 && step == nullptr) failed("cannot close");
    if (step == nullptr && temporary[0] != '\0' &&
        renameat(target.folder, temporary, target.folder, target.name) != 0) {
        failed("cannot rename over");
    }
    if (step != nullptr) {
        if (temporary[0] != '\0') unlinkat(target.folder, temporary, 0);
        errno = error;
        report(step, target.path);
        return status_system;
    }
    if (fsync(target.folder) != 0) {
        report("cannot flush folder", target.folder_path);
        return status_system;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned long long bytes = 0;
    if (argc != 3 || !parse_bytes(argv[1], bytes) || argv[2][0] == '\0') {
        std::fprintf(stderr, "Usage: durable_write BYTES TARGET\n");
        return status_usage;
    }
    // TARGET split into its folder and its name; a name is needed (no trailing slash).
    static char folder_path[4096];
    const char* slash = std::strrchr(argv[2], '/');
    Target target{argv[2], ".", argv[2]};
    if (slash != nullptr) {
        const size_t length = slash == argv[2] ? 1 : static_cast<size_t>(slash - argv[2]);
        if (length >= sizeof folder_path) {
            std::fprintf(stderr, "durable_write: folder name too long\n");
            return status_usage;
        }
        std::memcpy(folder_path, argv[2], length);
        target.folder_path = folder_path;
        target.name = slash + 1;
    }
    if (*target.name == '\0') {
        std::fprintf(stderr, "Usage: durable_write BYTES TARGET (TARGET names a file)\n");
        return status_usage;
    }

    static char buffer[chunk];
    std::memset(buffer, 0xE5, sizeof buffer);
    target.folder = open(target.folder_path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (target.folder < 0) {
        report("cannot open folder", target.folder_path);
        return status_system;
    }
    const int status = durable_write(target, buffer, bytes);
    close(target.folder);
    return status;
}
