#include "platform/platform.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include <cstdio>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace mkzwtk {

int flush_standard_output() {
    int error = 0;
    if (std::fflush(stdout) != 0) {
        error = errno != 0 ? errno : EIO;
    } else if (std::ferror(stdout)) {
        error = EIO;  // an earlier write failed; the buffered data is gone with its reason
    }
    // Closing a duplicate reports what the system says only on closing, while standard output
    // itself stays open: the C and C++ runtimes flush it once more at exit.
#ifdef _WIN32
    const int copy = _dup(_fileno(stdout));
    if (copy >= 0 && _close(copy) != 0 && error == 0) error = errno;
#else
    const int copy = ::dup(::fileno(stdout));
    if (copy >= 0 && ::close(copy) != 0 && error == 0) error = errno;
#endif
    return error;
}

#ifdef _WIN32
void guard_standard_descriptors() {}

std::optional<std::uint64_t> bytes_left_in_regular_file(std::FILE* file) {
    const int fd = _fileno(file);
    struct _stat64 status {};
    if (fd < 0 || _fstat64(fd, &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG) {
        return std::nullopt;
    }
    const __int64 position = _ftelli64(file);
    if (position < 0) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(status.st_size);
    const auto at = static_cast<std::uint64_t>(position);
    return size > at ? size - at : 0;
}

std::filesystem::path path_from_argument(const std::string& text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int wide_size = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), wide_size);
    return wide;
}

Utf8Arguments start_windows_process(int argc, const wchar_t* const* argv) {
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    Utf8Arguments arguments;
    for (int i = 0; i < argc; ++i) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string text(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
        WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, text.data(), size, nullptr, nullptr);
        text.pop_back();  // the terminating NUL counted by the conversion
        arguments.texts.push_back(std::move(text));
    }
    for (const std::string& text : arguments.texts) arguments.argv.push_back(text.c_str());
    return arguments;
}

bool memory_available(std::size_t bytes) {
    void* reserved = VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS);
    if (reserved == nullptr) return false;
    VirtualFree(reserved, 0, MEM_RELEASE);
    return true;
}
#else
void guard_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open() takes the lowest free number: this one, as every lower one is open by now.
        const int opened = ::open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY);
        if (opened >= 0 && opened != fd) ::close(opened);  // not ours after all: leave it
    }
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
#endif

}  // namespace mkzwtk
