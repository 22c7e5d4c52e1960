#include "cli/cli.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>
#include <ostream>

#include "escape/escape.h"
#include "image/image_file.h"
#include "output/output.h"
#include "platform/platform.h"
#include "profile/codes.h"
#include "profile/profile.h"

namespace mkzwtk {
namespace {

constexpr std::size_t required_arguments = 9;
constexpr std::size_t max_arguments = 10;

// The message line of each validation failure, indexed by exit status.
constexpr std::array<std::string_view, 13> validation_messages = {
    "",
    "Required parameter missing\n",
    "Too many parameters\n",
    "Invalid track width\n",
    "Invalid disk hole\n",
    "Invalid number of sides\n",
    "Invalid write protect value\n",
    "Invalid encoding\n",
    "Invalid FM data rate\n",
    "Invalid MFM data rate\n",
    "Invalid RPM\n",
    "Invalid number of tracks\n",
    "Invalid RPM mode parameters\n",
};

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::int32_t parse_decimal(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_blank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    // Accumulate in 64 bits and stop growing once past the 32-bit range: the magnitude is capped
    // at 2^31, which is enough to saturate either way without ever overflowing.
    constexpr std::int64_t cap = std::int64_t{1} << 31;
    std::int64_t magnitude = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        magnitude = magnitude * 10 + (text[i] - '0');
        if (magnitude > cap) magnitude = cap;
    }
    if (negative) return static_cast<std::int32_t>(-magnitude);  // -2^31 at most: fits
    return static_cast<std::int32_t>(magnitude == cap ? cap - 1 : magnitude);
}

std::variant<DiskParameters, ExitStatus> validate_arguments(std::span<const char* const> args,
                                                            std::ostream& out) {
    auto fail = [&out](ExitStatus status) {
        out << validation_messages[static_cast<std::size_t>(status)];
        return status;
    };
    if (args.size() < required_arguments) return fail(ExitStatus::missing_parameter);
    if (args.size() > max_arguments) return fail(ExitStatus::too_many_parameters);

    // Positions count from 1 after the program name; position 1 is the output path.
    auto read = [args](std::size_t position) { return parse_decimal(args[position - 1]); };

    DiskParameters p;
    p.output_path = args[0];
    p.track_width = read(2);
    if (!accepts(CodeField::track_width, p.track_width)) {
        return fail(ExitStatus::invalid_track_width);
    }
    p.disk_hole = read(3);
    if (!accepts(CodeField::disk_hole, p.disk_hole)) return fail(ExitStatus::invalid_disk_hole);
    p.sides = read(4);
    if (!accepts(CodeField::sides, p.sides)) return fail(ExitStatus::invalid_sides);
    p.write_protect = read(5);
    if (!accepts(CodeField::write_protect, p.write_protect)) {
        return fail(ExitStatus::invalid_write_protect);
    }
    // The encoding is checked before the data rate because the valid rates depend on it.
    p.encoding = read(7);
    if (!accepts(CodeField::encoding, p.encoding)) return fail(ExitStatus::invalid_encoding);
    p.data_rate = read(6);
    if (!accepts_data_rate(p.data_rate, p.encoding)) {
        return fail(p.encoding == 0 ? ExitStatus::invalid_fm_data_rate
                                    : ExitStatus::invalid_mfm_data_rate);
    }
    p.rpm = read(8);
    if (!accepts(CodeField::rpm, p.rpm)) return fail(ExitStatus::invalid_rpm);
    p.tracks = read(9);
    if (!accepts(CodeField::tracks, p.tracks)) return fail(ExitStatus::invalid_tracks);
    if (args.size() == max_arguments) {
        p.rpm_mode = read(10);
        if (!accepts(CodeField::rpm_mode, p.rpm_mode)) return fail(ExitStatus::invalid_rpm_mode);
    }
    return p;
}

void report_write_failure(const char* path, int error, std::ostream& out,
                          const char* kept_backup) {
    // The path is printed escaped, so that whatever it holds it cannot break the line or forge
    // another one (a "Done", say).
    out << "Cannot write image file \"";
    write_escaped_name(out, path, Quoting::double_quoted);
    out << "\": " << output_error_text(error);
    if (kept_backup != nullptr && *kept_backup != '\0') {
        out << "; the old file is kept in \"";
        write_escaped_name(out, kept_backup, Quoting::double_quoted);
        out << '"';
    }
    out << '\n';
}

namespace {

int run_checked(int argc, const char* const* argv, std::ostream& out) {
    std::span<const char* const> args;
    if (argc > 1 && argv != nullptr) args = {argv + 1, static_cast<std::size_t>(argc - 1)};

    const auto checked = validate_arguments(args, out);
    if (const auto* status = std::get_if<ExitStatus>(&checked)) {
        out.flush();
        return static_cast<int>(*status);
    }
    const auto& parameters = std::get<DiskParameters>(checked);
    const DiskProfile profile = derive_profile(parameters);
    out << format_summary(parameters, profile);
    // The summary must be out before the file system is touched, whatever happens there.
    out.flush();
    std::string kept_backup;
    const int error = write_image(parameters, profile, &kept_backup);
    if (error != 0) {
        report_write_failure(parameters.output_path.c_str(), error, out, kept_backup.c_str());
    } else {
        out << "Done\n";
    }
    out.flush();
    return static_cast<int>(error != 0 ? ExitStatus::cannot_write : ExitStatus::ok);
}

// Memory the run needs before the writer takes over: the heap's first growth for the checked
// parameters and the summary line, with room to spare. Checked before anything else: where memory
// is that short, even the exception that reports a failed allocation may not be allocatable, and
// the process would abort. The writer's own buffers are checked where they are allocated.
constexpr std::size_t start_memory = std::size_t{256} << 10;

int cannot_allocate(int argc, const char* const* argv, std::ostream& out) {
    report_write_failure(argc > 1 && argv != nullptr ? argv[1] : "", ENOMEM, out);
    out.flush();
    return static_cast<int>(ExitStatus::cannot_write);
}

}  // namespace

int run(int argc, const char* const* argv, std::ostream& out) {
    if (!memory_available(start_memory)) return cannot_allocate(argc, argv, out);
    try {
        return run_checked(argc, argv, out);
    } catch (const std::bad_alloc&) {
        // Out of memory before the writer could say so itself: a failed write like any other.
        return cannot_allocate(argc, argv, out);
    }
}

}  // namespace mkzwtk
