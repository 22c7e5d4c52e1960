#include "platform/platform.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#else
#include <sys/mman.h>
#endif

namespace mkzwtk {

#ifdef _WIN32
std::filesystem::path path_from_argument(const std::string& text) {
    if (text.empty()) return {};
    const int size = static_cast<int>(text.size());
    const int wide_size = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), wide_size);
    return wide;
}

Utf8Arguments start_windows_process(int argc, const wchar_t* const* argv) {
    _setmode(_fileno(stdout), _O_BINARY);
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
