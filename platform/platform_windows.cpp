// The Windows side of platform/: what Windows gives the tools, through the C runtime and the
// Win32 interface.
#include "platform/platform.h"

#include <cerrno>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <windows.h>

#include "platform/platform_system.h"

namespace mkzwtk {

// When _dup fails, the && stops before any close and the result is 0, the same as a successful
// close.
int close_a_duplicate(std::FILE* stream) {
    const int copy = _dup(_fileno(stream));
    return copy >= 0 && _close(copy) != 0 ? errno : 0;
}

// Does nothing on this platform.
void guard_standard_descriptors() {}

void ignore_broken_pipe() {}

std::optional<std::uint64_t> bytes_left_in_regular_file(std::FILE* file) {
    const int fd = _fileno(file);
    struct _stat64 status {};
    // Masking with _S_IFMT keeps only the file type, so anything other than a regular file yields
    // no count.
    if (fd < 0 || _fstat64(fd, &status) != 0 || (status.st_mode & _S_IFMT) != _S_IFREG) {
        return std::nullopt;
    }
    const __int64 position = _ftelli64(file);
    if (position < 0) return std::nullopt;
    const auto size = static_cast<std::uint64_t>(status.st_size);
    const auto at = static_cast<std::uint64_t>(position);
    // A position past the end, such as after seeking to 20000 in a 10000-byte file, gives 0
    // instead of wrapping around.
    return size > at ? size - at : 0;
}

std::filesystem::path path_from_argument(const std::string& text) {
    // An empty argument returns an empty path before any conversion is asked for.
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    // The first call only measures. Because the length is given explicitly, no terminating NUL is
    // counted, so `wide` holds exactly the converted characters.
    const int wide_size = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), wide_size);
    return wide;
}

Utf8Arguments start_windows_process(int argc, const wchar_t* const* argv) {
    // Binary mode stops the C runtime from translating line endings in the standard streams.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    Utf8Arguments arguments;
    for (int i = 0; i < argc; ++i) {
        // With length -1 the count includes the terminating NUL, which pop_back removes. A failed
        // count of 0 still allocates one byte, so pop_back leaves an empty string.
        const int size = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string text(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
        WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, text.data(), size, nullptr, nullptr);
        text.pop_back();  // the terminating NUL counted by the conversion
        arguments.texts.push_back(std::move(text));
    }
    // The pointers are taken only after the last push_back, because a push can reallocate the
    // strings and invalidate earlier pointers.
    for (const std::string& text : arguments.texts) arguments.argv.push_back(text.c_str());
    return arguments;
}

bool memory_available(std::size_t bytes) {
    // This reserves address space without committing it, so success only shows that a free range
    // of that size exists; the range is released at once.
    void* reserved = VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS);
    if (reserved == nullptr) return false;
    VirtualFree(reserved, 0, MEM_RELEASE);
    return true;
}

std::FILE* open_for_reading(const std::filesystem::path& path) {
    // The wide name: any file name works, whatever the ANSI code page.
    return _wfopen(path.c_str(), L"rb");
}

}  // namespace mkzwtk
