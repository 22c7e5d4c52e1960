#include "info/info.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <ostream>
#include <system_error>
#include <vector>

#include "escape/escape.h"
#include "layout/layout.h"
#include "platform/platform.h"
#include "profile/codes.h"
#include "profile/profile.h"

namespace mkzwtk {
namespace {

using Kind = ImageReport::Kind;

std::string format(const char* pattern, auto... values) {
    char text[160];
    const int length = std::snprintf(text, sizeof text, pattern, values...);
    if (length < 0) return {};
    return std::string(text, std::min(static_cast<std::size_t>(length), sizeof text - 1));
}

// Reads the file in order and counts the offset, so every problem can name where it is.
class Reader {
public:
    explicit Reader(std::FILE* file) : file_(file) {}

    // Reads up to `size` bytes into `into`. Result: the count read; fewer means end of file or
    // an error (see error()).
    std::size_t read(std::uint8_t* into, std::size_t size) {
        const std::size_t got = std::fread(into, 1, size, file_);
        offset_ += got;
        if (got < size && std::ferror(file_)) error_ = errno != 0 ? errno : EIO;
        return got;
    }

    // Reads `size` bytes through the fixed buffer and drops them. Result: true when all were
    // there.
    bool skip(std::uint64_t size) {
        while (size > 0) {
            // Below the buffer's size, so it fits a 32-bit size_t too.
            const auto chunk =
                static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer_.size()));
            if (read(buffer_.data(), chunk) < chunk) return false;
            size -= chunk;
        }
        return true;
    }

    std::uint64_t offset() const { return offset_; }
    int error() const { return error_; }

private:
    std::FILE* file_;
    std::uint64_t offset_ = 0;
    int error_ = 0;
    std::array<std::uint8_t, 65536> buffer_{};
};

std::uint32_t le16(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0] | at[1] << 8);
}

std::uint32_t le32(const std::uint8_t* at) {
    return le16(at) | le16(at + 2) << 16;
}

ImageReport malformed(std::string problem) {
    return {Kind::malformed, std::move(problem)};
}

std::string file_ends(std::uint64_t offset, const std::string& where) {
    return format("file ends at offset %llu inside ", static_cast<unsigned long long>(offset)) +
           where;
}

// Judges a track flags byte on its own: known bits and codes only. Result: the problem, or
// empty when the byte could be any image's.
std::string track_flags_problem(std::uint8_t flags, std::uint64_t offset) {
    const auto at = static_cast<unsigned long long>(offset);
    if (flags & track_flags_reserved) {
        return format("reserved bit set in track flags at offset %llu", at);
    }
    const TrackFlags fields = unpack_track_flags(flags);
    const auto rate = static_cast<unsigned>(fields.data_rate);
    if (!accepts(CodeField::data_rate, fields.data_rate)) {
        return format("unknown data rate code %u at offset %llu", rate, at);
    }
    if (!accepts_data_rate(fields.data_rate, fields.encoding)) {
        return format("data rate code %u not valid with FM at offset %llu", rate, at);
    }
    return {};
}

ImageReport unreadable(const Reader& reader) {
    return {Kind::unreadable, std::strerror(reader.error())};
}

// The image is judged in the order of its parts: header, track table, track blocks, and what
// follows the last block. Each step's result is the first problem it finds, or none.

// The header: magic, version and disk flags, from the first `size` bytes of the file in `head`.
// Result: the problem, or none with the disk flags' fields set in `p`.
std::optional<ImageReport> judge_header(const std::uint8_t* head, std::size_t size,
                                        DiskParameters& p) {
    if (size < image_header_size) return malformed(file_ends(size, "the header"));
    if (std::memcmp(head, image_magic, sizeof image_magic) != 0) {
        return malformed("bad magic at offset 0");
    }
    if (le16(head + 4) != image_version) {
        return malformed(format("unknown version 0x%04X at offset 4", le16(head + 4)));
    }
    if (head[disk_flags_offset] & disk_flags_reserved) {
        return malformed(format("reserved bit set in disk flags at offset %u", disk_flags_offset));
    }
    const DiskFlags disk_flags = unpack_disk_flags(head[disk_flags_offset]);
    if (!accepts(CodeField::disk_hole, disk_flags.disk_hole)) {
        return malformed(format("unknown disk hole code %d at offset %u", disk_flags.disk_hole,
                                disk_flags_offset));
    }
    p.track_width = disk_flags.track_width;
    p.disk_hole = disk_flags.disk_hole;
    p.sides = disk_flags.sides;
    p.write_protect = disk_flags.write_protect;
    p.rpm_mode = disk_flags.rpm_mode;
    return std::nullopt;
}

// The track table after the header, from the same `size` bytes in `head`: entry t must be the
// offset of track t's block (tracks of `track_length` bytes per plane) up to the last track,
// and 0 after it. Result: the problem, or none with p.tracks set.
std::optional<ImageReport> judge_track_table(const std::uint8_t* head, std::size_t size,
                                             std::uint16_t track_length, DiskParameters& p) {
    std::uint32_t tracks = track_table_entries;
    for (std::uint32_t t = 0; t < track_table_entries; ++t) {
        const std::uint32_t at = track_table_entry_offset(t);
        if (size < at + 4) return malformed(file_ends(size, "the track table"));
        const std::uint32_t entry = le32(head + at);
        // Track 0 always exists; the first zero entry after it ends the list of tracks.
        if (entry == 0 && t > 0 && t < tracks) tracks = t;
        const std::uint32_t expected =
            t < tracks ? track_block_offset(p.sides, track_length, t) : 0;
        if (entry != expected) {
            return malformed(format("track %u offset %u at offset %u, expected %u", t, entry, at,
                                    expected));
        }
    }
    p.tracks = static_cast<std::int32_t>(tracks);
    return std::nullopt;
}

// The flag bytes at the start of a track block, `count` of them read into `flags` from offset
// `start`. `first_flags` is track 0's byte once judged, -1 until then: track 0's bytes are
// judged on their own and against each other, every later one against track 0's. Result: the
// problem, or empty.
std::string block_flags_problem(const std::uint8_t* flags, std::size_t count, std::uint64_t start,
                                int& first_flags) {
    if (first_flags < 0) {
        // Each side's byte is judged on its own first, so a damaged byte is the one named.
        for (std::size_t s = 0; s < count; ++s) {
            std::string problem = track_flags_problem(flags[s], start + s);
            if (!problem.empty()) return problem;
        }
        if (count == 2 && flags[0] != flags[1]) {
            // Both could be right: neither is preferred.
            return format("track flags 0x%02X at offset %llu and 0x%02X at offset %llu differ",
                          flags[0], static_cast<unsigned long long>(start), flags[1],
                          static_cast<unsigned long long>(start + 1));
        }
        if (count > 0) first_flags = flags[0];
        return {};
    }
    for (std::size_t s = 0; s < count; ++s) {
        if (flags[s] == first_flags) continue;
        return format("track flags 0x%02X at offset %llu, expected 0x%02X", flags[s],
                      static_cast<unsigned long long>(start + s),
                      static_cast<unsigned>(first_flags));
    }
    return {};
}

// The head of track `t`'s block (flag bytes, side words, track number), `got` bytes of it read
// into `bytes` from offset `start`; `first_flags` as for block_flags_problem. Result: the
// problem with what was read, or empty.
std::string block_head_problem(const std::uint8_t* bytes, std::size_t got, std::int32_t sides,
                               std::uint64_t start, std::int32_t t, int& first_flags) {
    std::string problem = block_flags_problem(
        bytes, std::min(static_cast<std::size_t>(sides), got), start, first_flags);
    if (!problem.empty()) return problem;
    for (std::int32_t s = 0; s < sides && side_word_offset(sides, s) + 2 <= got; ++s) {
        const std::uint32_t at = side_word_offset(sides, s);
        const std::uint32_t word = le16(bytes + at);
        if (word != 0) {
            return format("side word 0x%04X at offset %llu, expected 0", word,
                          static_cast<unsigned long long>(start + at));
        }
    }
    const std::uint32_t number_at = track_number_offset(sides);
    if (got > number_at && bytes[number_at] != t) {
        return format("track number %u at offset %llu, expected %d", bytes[number_at],
                      static_cast<unsigned long long>(start + number_at), t);
    }
    return {};
}

// The track blocks, p.tracks of `block` bytes each: every head judged, the planes read through.
// Result: the problem, or none with track 0's flags byte in `track_flags`.
std::optional<ImageReport> read_track_blocks(Reader& reader, const DiskParameters& p,
                                             std::uint32_t block, std::uint8_t& track_flags) {
    const std::uint32_t block_head = track_block_head_length(p.sides);
    int first_flags = -1;
    for (std::int32_t t = 0; t < p.tracks; ++t) {
        const std::uint64_t start = reader.offset();
        std::array<std::uint8_t, longest_track_block_head> head_of_block{};
        const std::size_t got = reader.read(head_of_block.data(), block_head);
        if (reader.error()) return unreadable(reader);
        const std::string problem =
            block_head_problem(head_of_block.data(), got, p.sides, start, t, first_flags);
        if (!problem.empty()) return malformed(problem);
        if (got < block_head || !reader.skip(block - block_head)) {
            if (reader.error()) return unreadable(reader);
            return malformed(file_ends(reader.offset(), format("track %d", t)));
        }
    }
    // Track 0 was read whole, so its flags byte was judged and kept.
    track_flags = static_cast<std::uint8_t>(first_flags);
    return std::nullopt;
}

// What follows the last track, read so far through `reader`: when the file's length is known
// (`file_length`, counted from where reading started) it says how much without being read; any
// other stream is read for one more byte only, so endless input is answered at once. Result:
// the problem, or none when nothing follows.
std::optional<ImageReport> judge_what_follows(Reader& reader,
                                              std::optional<std::uint64_t> file_length) {
    const std::uint64_t end = reader.offset();
    if (file_length) {
        const std::uint64_t extra = *file_length > end ? *file_length - end : 0;
        if (extra > 0) {
            return malformed(format("%llu bytes after the last track at offset %llu",
                                    static_cast<unsigned long long>(extra),
                                    static_cast<unsigned long long>(end)));
        }
        return std::nullopt;
    }
    std::uint8_t next = 0;
    if (reader.read(&next, 1) > 0) {
        return malformed(format("data after the last track at offset %llu",
                                static_cast<unsigned long long>(end)));
    }
    if (reader.error()) return unreadable(reader);
    return std::nullopt;
}

// inspect_image and inspect_image_of_length; `file_length` as for judge_what_follows.
ImageReport inspect(std::FILE* file, std::optional<std::uint64_t> file_length) {
    Reader reader(file);
    // The header and the track table have a fixed size: they are read in one go.
    std::array<std::uint8_t, first_track_offset> head{};
    const std::size_t head_size = reader.read(head.data(), head.size());
    if (reader.error()) return unreadable(reader);

    DiskParameters p;
    if (auto problem = judge_header(head.data(), head_size, p)) return *problem;
    // The track length depends only on the hole and the RPM mode, both known now.
    const std::uint16_t track_length = derive_profile(p).track_length;
    if (auto problem = judge_track_table(head.data(), head_size, track_length, p)) return *problem;
    const std::uint32_t block = track_block_length(p.sides, track_length);
    std::uint8_t track_flags = 0;
    if (auto problem = read_track_blocks(reader, p, block, track_flags)) return *problem;
    if (auto problem = judge_what_follows(reader, file_length)) return *problem;

    const TrackFlags fields = unpack_track_flags(track_flags);
    p.data_rate = fields.data_rate;
    p.encoding = fields.encoding;
    p.rpm = fields.rpm;
    std::string summary = format_summary(p, derive_profile(p));
    summary.pop_back();  // the line feed
    return {Kind::well_formed, summary};
}

}  // namespace

ImageReport inspect_image(std::FILE* file) {
    // A regular file's length past the current position comes from its size, unread.
    const std::optional<std::uint64_t> left = bytes_left_in_regular_file(file);
    return inspect(file, left);
}

ImageReport inspect_image_of_length(std::FILE* file, std::uint64_t file_length) {
    return inspect(file, file_length);
}

ImageReport inspect_file(const std::string& path) {
    const std::filesystem::path file_path = path_from_argument(path);
    // Said the same way everywhere: some systems refuse to open a folder, others fail the read.
    std::error_code ec;
    if (std::filesystem::is_directory(file_path, ec)) {
        return {Kind::unreadable, std::strerror(EISDIR)};
    }
    std::FILE* file = open_for_reading(file_path);
    if (file == nullptr) return {Kind::unreadable, std::strerror(errno)};
    ImageReport report = inspect_image(file);
    std::fclose(file);
    return report;
}

std::string format_report(const std::string& path, const ImageReport& report) {
    const std::string name = escape_name(path, Quoting::bare);
    switch (report.kind) {
        case Kind::well_formed: return name + ": " + report.text + "\n";
        case Kind::malformed: return name + ": not a valid image: " + report.text + "\n";
        case Kind::unreadable: break;
    }
    return name + ": cannot read: " + report.text + "\n";
}

namespace {

constexpr const char* usage_line = "Usage: zwtkinfo [OPTION]... FILE...\n";

// Windows users ask a program for help with /?, which cannot be the name of a Windows file.
#ifdef _WIN32
constexpr bool slash_question_is_help = true;
constexpr const char* help_option = "  --help     print this help and exit (/? does the same)\n";
#else
constexpr bool slash_question_is_help = false;
constexpr const char* help_option = "  --help     print this help and exit\n";
#endif

// Every line fits an 80-column console (at most 79 columns, so none wraps to a blank one).
constexpr const char* help_head =
    "Says what disk each ZWTK image FILE is and checks its structure, one line per\n"
    "FILE. With FILE -, reads standard input.\n"
    "\n";

constexpr const char* help_tail =
    "  --version  print the version and exit\n"
    "  --         end of options: every later argument is a FILE\n"
    "\n"
    "Exit status: 0 every FILE is a well-formed image, 1 a FILE is not or cannot be\n"
    "read, 2 usage error, 3 the report could not be written.\n";

// Says why the report could not be written. Result: InfoStatus::output_failed.
int report_lost(int error, std::ostream& err) {
    err << "zwtkinfo: cannot write the report: " << std::strerror(error) << '\n';
    return static_cast<int>(InfoStatus::output_failed);
}

}  // namespace

int run_info(int argc, const char* const* argv, std::FILE* standard_input, std::ostream& out,
             std::ostream& err) {
    std::vector<std::string> files;
    bool options_ended = false;
    for (int i = 1; i < argc && argv != nullptr; ++i) {
        const std::string argument = argv[i];
        const bool help = argument == "--help" || (slash_question_is_help && argument == "/?");
        if (!options_ended && help) {
            out << usage_line << help_head << help_option << help_tail;
            return static_cast<int>(InfoStatus::well_formed);
        }
        if (options_ended || argument.size() < 2 || argument[0] != '-') {
            files.push_back(argument);
        } else if (argument == "--") {
            options_ended = true;
        } else if (argument == "--version") {
            out << "zwtkinfo (mkzwtk) " MKZWTK_VERSION "\n";
            return static_cast<int>(InfoStatus::well_formed);
        } else {
            err << "zwtkinfo: unknown option \"" << escape_name(argument, Quoting::double_quoted)
                << "\" (zwtkinfo --help lists the options)\n";
            return static_cast<int>(InfoStatus::usage_error);
        }
    }
    if (files.empty()) {
        err << usage_line;
        return static_cast<int>(InfoStatus::usage_error);
    }
    auto status = InfoStatus::well_formed;
    for (const std::string& file : files) {
        // "-" is standard input, also after "--"; a file of that name is "./-".
        const ImageReport report =
            file == "-" ? inspect_image(standard_input) : inspect_file(file);
        errno = 0;
        out << format_report(file, report);
        // Taken at once: the reason is gone by the time standard output is flushed at the end.
        if (!out) return report_lost(errno != 0 ? errno : EIO, err);
        if (report.kind != Kind::well_formed) status = InfoStatus::not_well_formed;
    }
    return static_cast<int>(status);
}

int finish_info(int status, int output_error, std::ostream& err) {
    if (output_error == 0 || status == static_cast<int>(InfoStatus::output_failed)) return status;
    return report_lost(output_error, err);
}

}  // namespace mkzwtk
