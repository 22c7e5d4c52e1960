// Command line of mkzwtk: reading the arguments, checking them in a fixed order, and the run
// sequence that ties the checked parameters, the disk profile and the image writer together.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string_view>
#include <variant>

#include "profile/profile.h"

namespace mkzwtk {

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

// Prints the one line of a failed write: "Cannot write image file \"<path>\": <reason>\n", the
// path escaped (control characters, bytes that are not UTF-8 and '"' as C-style escapes) and
// the reason being the system's text for the errno value `error`. When `kept_backup` is neither
// null nor empty (the old content could not be put back), the line goes on with
// "; the old file is kept in \"<kept_backup>\"", escaped the same way. Allocates nothing, so it
// serves when memory has run out. Never fails (a failing stream only sets its state).
void report_write_failure(const char* path, int error, std::ostream& out,
                          const char* kept_backup = nullptr);

// The whole run: validates argv (program name first; argc 0 counts as no arguments), prints the
// summary line, writes the image and prints "Done" or, when the image cannot be written,
// the report_write_failure line. Result: the process exit status (0 to 13). Every line of the
// run is printed here, to `out`; nothing is printed elsewhere.
int run(int argc, const char* const* argv, std::ostream& out);

}  // namespace mkzwtk
