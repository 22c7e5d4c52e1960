// Preloaded into a run (LD_PRELOAD) by the backup tests: every pwrite of more than 4096 bytes
// writes only 4096, as a file system may at any time, so that a copy counting a short write as
// whole leaves a hole or a short file. The first time it shortens a write it creates the file
// named by MKZWTK_SHORT_PWRITE_MARK, so that a test can tell the shim was at work.
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdlib>

extern "C" long syscall(long number, ...) noexcept;
extern "C" int close(int fd) noexcept;

namespace {

constexpr std::size_t most = 4096;
bool marked = false;

ssize_t short_pwrite(int fd, const void* data, std::size_t size, off_t at) {
    if (size > most) {
        size = most;
        if (!marked) {
            marked = true;
            if (const char* mark = std::getenv("MKZWTK_SHORT_PWRITE_MARK")) {
                const int made = ::open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                if (made >= 0) ::close(made);
            }
        }
    }
    return static_cast<ssize_t>(syscall(SYS_pwrite64, fd, data, size, at));
}

}  // namespace

extern "C" ssize_t pwrite(int fd, const void* data, std::size_t size, off_t at) {
    return short_pwrite(fd, data, size, at);
}

extern "C" ssize_t pwrite64(int fd, const void* data, std::size_t size, off_t at) {
    return short_pwrite(fd, data, size, at);
}
