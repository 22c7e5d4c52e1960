// What the operating system hands the tools and how they hand paths back to it: process
// start-up and the file-system path an argument names. Shared by both tools; includes nothing of
// the project's own.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace mkzwtk {

// The file-system path an argument names. Arguments are kept as the bytes the process received;
// on Windows those are UTF-8 (see start_windows_process) and become the wide path Windows uses,
// so any name survives. Never fails: text that is not UTF-8 there becomes U+FFFD.
std::filesystem::path path_from_argument(const std::string& text);

// Whether `bytes` more of address space can be had right now: reserved and given back at once,
// without touching the heap (whose tuning a large malloc and free would change). Never fails.
bool memory_available(std::size_t bytes);

#ifdef _WIN32
// The arguments of a Windows process as the tools take them: UTF-8 texts and an argv of
// pointers into them (valid while this record lives).
struct Utf8Arguments {
    std::vector<std::string> texts;
    std::vector<const char*> argv;
};

// Starts a Windows process the same way for both tools: standard output in binary mode (lines
// end in "\n" as elsewhere) and the wide command line of wmain turned into UTF-8, so names outside
// the ANSI code page arrive whole. Unpaired surrogates become U+FFFD. Never fails.
Utf8Arguments start_windows_process(int argc, const wchar_t* const* argv);
#endif

}  // namespace mkzwtk
