// zwtkinfo: reads an image back, says what disk it is, and checks its structure against
// everything mkzwtk guarantees about the files it writes.
#pragma once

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

// Reads `file` from its current position to its end with a fixed buffer and judges it. The
// image's own offsets and lengths are only compared with the values the layout demands, never
// used to seek or size anything, so any byte string yields a report. Plane contents are read
// through but not judged. Errors: a failed read gives Kind::unreadable.
ImageReport inspect_image(std::FILE* file);

// Opens `path` for binary reading, inspects it and closes it. Result as inspect_image; a file
// that cannot be opened gives Kind::unreadable.
ImageReport inspect_file(const std::string& path);

// The line printed for one file, ending in "\n":
// "<path>: <summary>", "<path>: not a valid image: <problem>" or "<path>: cannot read: <reason>".
std::string format_report(const std::string& path, const ImageReport& report);

// The whole zwtkinfo run: one line per file argument on `out`. Result: 0 when every file was
// well-formed, 1 when any was not or could not be read, 2 (with a usage line) without arguments.
int run_info(int argc, const char* const* argv, std::ostream& out);

}  // namespace mkzwtk
