// zwtkinfo: reads an image back, says what disk it is, and checks its structure against
// everything mkzwtk guarantees about the files it writes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <iosfwd>
#include <string>

namespace mkzwtk {

struct ImageReport {
    enum class Kind { well_formed, malformed, unreadable };
    Kind kind = Kind::unreadable;
    // well_formed: the summary line mkzwtk printed for this image, without its line feed;
    // malformed: the first problem with the byte offset where it was found;
    // unreadable: the operating system's reason.
    std::string text;
};

// Exit statuses of zwtkinfo.
enum class InfoStatus : int {
    well_formed = 0,     // every file is a well-formed image (or --help, --version)
    not_well_formed = 1, // a file is not, or could not be read
    usage_error = 2,     // no file named, or an unknown option
    output_failed = 3,   // the report could not be written to standard output
};

// Reads `file` from its current position and judges it; offsets count from that position. Time
// and memory are bounded by the image the header describes, never by the input: the image is
// read with a fixed buffer, and what lies past its last track is a regular file's remaining
// length (taken from its size, not read) or, for any other stream, whether one more byte comes.
// The image's own offsets and lengths are only compared with the values the layout demands,
// never used to seek or size anything, so any byte string yields a report. Plane contents are
// read through but not judged. Errors: a failed read gives Kind::unreadable.
ImageReport inspect_image(std::FILE* file);

// As inspect_image, for a stream that holds the first bytes of a file `file_length` bytes long
// (counted from the stream's current position), such as a part of a file read into memory: what
// follows the last track is that length, unread, and the stream need hold no more than the image
// the header describes. Errors: a failed read gives Kind::unreadable.
ImageReport inspect_image_of_length(std::FILE* file, std::uint64_t file_length);

// Opens `path` for binary reading, inspects it and closes it. Result as inspect_image; a file
// that cannot be opened gives Kind::unreadable.
ImageReport inspect_file(const std::string& path);

// The line printed for one file, ending in "\n":
// "<path>: <summary>", "<path>: not a valid image: <problem>" or "<path>: cannot read: <reason>".
// The path is printed with its control characters and non-UTF-8 bytes escaped, so one file
// always gives one line.
std::string format_report(const std::string& path, const ImageReport& report);

// The whole zwtkinfo run short of flushing standard output. Arguments (program name first):
// --help (on Windows also /?) and --version print to `out`; "--" makes every later argument a
// file; "-" reads `standard_input`; any other argument starting with '-' is an unknown option.
// Each file gets its line on `out`. Result: InfoStatus 0 to 2; a usage error prints one line
// on `err` instead. A line that `out` fails to take ends the run at once:
// InfoStatus::output_failed, with one line on `err` that says why.
int run_info(int argc, const char* const* argv, std::FILE* standard_input, std::ostream& out,
             std::ostream& err);

// Ends a zwtkinfo run given `output_error`, the result of flushing standard output (0 or an
// errno value). Result: `status` when the report was written (or its loss already reported);
// otherwise InfoStatus::output_failed, after one line on `err` that says why.
int finish_info(int status, int output_error, std::ostream& err);

}  // namespace mkzwtk
