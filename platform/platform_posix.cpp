// The POSIX side of platform/: what Linux and other POSIX systems give the tools.
#include "platform/platform.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "platform/platform_system.h"

namespace mkzwtk {

int close_a_duplicate(std::FILE* stream) {
    const int copy = ::dup(::fileno(stream));
    return copy >= 0 && ::close(copy) != 0 ? errno : 0;
}

void guard_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open() takes the lowest free number: this one, as every lower one is open by now.
        const int opened = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (opened >= 0 && opened != fd) ::close(opened);  // not ours after all: leave it
    }
}

void ignore_broken_pipe() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

std::optional<std::uint64_t> bytes_left_in_regular_file(std::FILE* file) {
    const int fd = ::fileno(file);
    struct stat status {};
    if (fd < 0 || ::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    const off_t position = ::ftello(file);
    if (position < 0) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(status.st_size);
    const auto at = static_cast<std::uint64_t>(position);
    return size > at ? size - at : 0;
}

std::filesystem::path path_from_argument(const std::string& text) {
    return text;  // POSIX paths are bytes: used exactly as given
}

bool memory_available(std::size_t bytes) {
    void* reserved =
        mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (reserved == MAP_FAILED) return false;
    munmap(reserved, bytes);
    return true;
}

std::FILE* open_for_reading(const std::filesystem::path& path) {
    return std::fopen(path.c_str(), "rb");
}

}  // namespace mkzwtk
