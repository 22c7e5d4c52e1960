// What the operating system hands the tools and how they hand paths back to it: process
// start-up, the standard descriptors, the file-system path an argument names and what a stream
// is. Shared by both tools; includes nothing of the project's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace mkzwtk {

// Makes sure descriptors 0, 1 and 2 are open, so that no file the tool opens later can take one
// of their numbers and receive what was meant for a standard stream. A closed one is opened on
// the null device in the direction opposite to its use (0 write-only, 1 and 2 read-only): the
// tool's own use of it still fails as it would have on the closed descriptor, and a write to a
// standard output the caller closed is noticed instead of vanishing. Call first thing in main.
// Never fails; a descriptor that cannot be opened stays closed. On Windows the C runtime keeps
// 0 to 2 for the standard streams itself, and this does nothing.
void guard_standard_descriptors();

// Makes a write to a pipe or socket whose reader has gone away fail (EPIPE) instead of ending the
// process with SIGPIPE, so that a reader that stops early (`mkzwtk ... | true`) changes neither
// what the tool writes to its files nor its status: it is a standard output that fails, which the
// tool already ignores. Call first thing in main of a tool whose lines are only a report. Never
// fails. On Windows, where no such signal exists, it does nothing.
void ignore_broken_pipe();

// Flushes standard output and checks that all of it reached the system, so that a report lost
// on the way (a full device, a descriptor not open for writing, a write-back failure that only
// closing tells) is noticed before the tool reports success. The stream stays open for the
// runtime's own clean-up at exit. Call once, last. Result: 0 when everything written arrived,
// otherwise the errno value of the failure (EIO when an earlier write failed and its reason is no
// longer known).
int flush_standard_output();

// For a regular file, the bytes between `file`'s current read position and the file's end (0
// when the position is at or past it): its length without reading it. Result: nullopt for
// anything else (a pipe, a terminal, a device, a stream with no descriptor) and when the size
// or position cannot be had; such input can only be known by reading it.
std::optional<std::uint64_t> bytes_left_in_regular_file(std::FILE* file);

// Opens the file at `path` (as path_from_argument gives it) for binary reading, so that any name
// works on every system. Result: the stream, or nullptr with errno set.
std::FILE* open_for_reading(const std::filesystem::path& path);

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

// Starts a Windows process the same way for both tools: the standard streams in binary mode (an
// image read from standard input arrives unchanged, lines end in "\n" as elsewhere) and the wide
// command line of wmain turned into UTF-8, so names outside the ANSI code page arrive whole.
// Unpaired surrogates become U+FFFD. Never fails.
Utf8Arguments start_windows_process(int argc, const wchar_t* const* argv);
#endif

}  // namespace mkzwtk
