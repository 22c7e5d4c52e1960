// Command line of mkzwtk: reading the arguments, checking them in a fixed order, and the run
// sequence that ties the checked parameters, the disk profile and the image writer together.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mkzwtk {

// The checked command-line values. Every numeric code keeps its command-line meaning:
// encoding 0 = FM, 1 = MFM; rpm 0 = 300, 1 = 360; track_width 0 = 48 tpi, 1 = 96 tpi;
// disk_hole 0 = double-density class, 1 = HD, 2 = ED.
struct DiskParameters {
    std::string output_path;
    std::int32_t track_width = 0;
    std::int32_t disk_hole = 0;
    std::int32_t sides = 1;
    std::int32_t write_protect = 0;
    std::int32_t data_rate = 0;
    std::int32_t encoding = 0;
    std::int32_t rpm = 0;
    std::int32_t tracks = 1;
    std::int32_t rpm_mode = 0;  // 0 when the tenth argument is absent
};

// Process exit statuses; each failure has its own message line.
enum class ExitStatus : int {
    ok = 0,
    missing_parameter = 1,
    too_many_parameters = 2,
    invalid_track_width = 3,
    invalid_disk_hole = 4,
    invalid_sides = 5,
    invalid_write_protect = 6,
    invalid_encoding = 7,
    invalid_fm_data_rate = 8,
    invalid_mfm_data_rate = 9,
    invalid_rpm = 10,
    invalid_tracks = 11,
    invalid_rpm_mode = 12,
    cannot_write = 13,
};

// Reads a decimal number the lenient way: skips leading blanks (space, \t, \n, \v, \f, \r),
// takes one optional '+' or '-', then digits up to the first non-digit; the rest is ignored.
// No digits at all reads as 0. Values beyond the 32-bit range saturate at INT32_MAX or
// INT32_MIN, so they can never wrap into a valid code. Never fails.
std::int32_t parse_decimal(std::string_view text);

// Checks the arguments that follow the program name (args[0] is the output path) in the fixed
// order: count, track width, disk hole, sides, write protect, encoding, data rate, rpm, tracks,
// rpm mode (only when a tenth argument is given). Result: the complete parameters, or the status
// of the first failed check, whose message line has already been written to `out`.
std::variant<DiskParameters, ExitStatus> validate_arguments(std::span<const char* const> args,
                                                            std::ostream& out);

// The file-system path an argument names. Arguments are kept as the bytes the process received;
// on Windows those are UTF-8 (see start_windows_process) and become the wide path Windows uses, so any
// name survives. Never fails: text that is not UTF-8 there becomes U+FFFD.
std::filesystem::path path_from_argument(const std::string& text);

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

// The whole run: validates argv (program name first; argc 0 counts as no arguments), prints the
// summary line, writes the image and prints "Done". Result: the process exit status (0 to 13).
// Every line goes to `out`; nothing is printed elsewhere.
int run(int argc, const char* const* argv, std::ostream& out);

}  // namespace mkzwtk
