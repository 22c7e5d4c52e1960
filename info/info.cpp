#include "info/info.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <system_error>

#include "image/image.h"
#include "platform/platform.h"
#include "profile/profile.h"

namespace mkzwtk {
namespace {

using Kind = ImageReport::Kind;

std::string format(const char* pattern, auto... values) {
    char text[160];
    const int length = std::snprintf(text, sizeof text, pattern, values...);
    return std::string(text, length < 0 ? 0 : std::min(static_cast<std::size_t>(length), sizeof text - 1));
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
            const std::size_t chunk = size < buffer_.size() ? size : buffer_.size();
            if (read(buffer_.data(), chunk) < chunk) return false;
            size -= chunk;
        }
        return true;
    }

    // Counts the bytes left to the end of the file.
    std::uint64_t count_rest() {
        std::uint64_t rest = 0;
        while (std::size_t got = read(buffer_.data(), buffer_.size())) rest += got;
        return rest;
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

// Checks one side's track flags byte at `offset`: known bits and codes only, and for every byte
// after the first track's first, equal to that one.
std::string track_flags_problem(std::uint8_t flags, std::uint64_t offset, int first_flags) {
    const auto at = static_cast<unsigned long long>(offset);
    if (first_flags >= 0) {
        if (flags == first_flags) return {};
        return format("track flags 0x%02X at offset %llu, expected 0x%02X", flags, at,
                      static_cast<unsigned>(first_flags));
    }
    if (flags & 0xD0) return format("reserved bit set in track flags at offset %llu", at);
    const unsigned rate = flags & 7;
    if (rate == 4 || rate > 5) return format("unknown data rate code %u at offset %llu", rate, at);
    if ((flags & 0x08) == 0 && rate > 2) {
        return format("data rate code %u not valid with FM at offset %llu", rate, at);
    }
    return {};
}

}  // namespace

ImageReport inspect_image(std::FILE* file) {
    Reader reader(file);
    auto unreadable = [&reader] {
        return ImageReport{Kind::unreadable, std::strerror(reader.error())};
    };

    // Header and offset table.
    std::array<std::uint8_t, first_track_offset> head{};
    const std::size_t head_size = reader.read(head.data(), head.size());
    if (reader.error()) return unreadable();
    if (head_size < image_header_size) return malformed(file_ends(head_size, "the header"));
    if (std::memcmp(head.data(), image_magic, sizeof image_magic) != 0) {
        return malformed("bad magic at offset 0");
    }
    if (le16(head.data() + 4) != image_version) {
        return malformed(format("unknown version 0x%04X at offset 4", le16(head.data() + 4)));
    }
    const std::uint8_t disk_flags = head[6];
    if (disk_flags & 0x80) return malformed("reserved bit set in disk flags at offset 6");
    if ((disk_flags >> 1 & 3) == 3) return malformed("unknown disk hole code 3 at offset 6");

    DiskParameters p;
    p.track_width = disk_flags & 1;
    p.disk_hole = disk_flags >> 1 & 3;
    p.sides = (disk_flags >> 3 & 1) + 1;
    p.write_protect = disk_flags >> 4 & 1;
    p.rpm_mode = disk_flags >> 5 & 3;
    // The track length depends only on the hole and the RPM mode, both known now.
    const std::uint16_t track_length = derive_profile(p).track_length;
    const std::uint32_t block = track_block_length(p.sides, track_length);

    std::uint32_t tracks = track_table_entries;
    for (std::uint32_t t = 0; t < track_table_entries; ++t) {
        const std::uint32_t at = image_header_size + 4 * t;
        if (head_size < at + 4) return malformed(file_ends(head_size, "the track table"));
        const std::uint32_t entry = le32(head.data() + at);
        // Track 0 always exists; the first zero entry after it ends the list of tracks.
        if (entry == 0 && t > 0 && t < tracks) tracks = t;
        const std::uint32_t expected = t < tracks ? first_track_offset + t * block : 0;
        if (entry != expected) {
            return malformed(format("track %u offset %u at offset %u, expected %u", t, entry, at,
                                    expected));
        }
    }
    p.tracks = static_cast<std::int32_t>(tracks);

    // Track blocks: flag bytes, side words, track number, then the planes, read through.
    const std::size_t sides = static_cast<std::size_t>(p.sides);
    const std::size_t block_head = 3 * sides + 1;
    int first_flags = -1;
    for (std::int32_t t = 0; t < p.tracks; ++t) {
        const std::uint64_t start = reader.offset();
        std::array<std::uint8_t, 7> head_of_block{};
        const std::size_t got = reader.read(head_of_block.data(), block_head);
        if (reader.error()) return unreadable();
        for (std::size_t s = 0; s < sides && s < got; ++s) {
            std::string problem = track_flags_problem(head_of_block[s], start + s, first_flags);
            if (!problem.empty()) return malformed(problem);
            if (first_flags < 0) first_flags = head_of_block[s];
        }
        for (std::size_t s = 0; s < sides && sides + 2 * s + 2 <= got; ++s) {
            const std::uint32_t word = le16(head_of_block.data() + sides + 2 * s);
            if (word != 0) {
                return malformed(format("side word 0x%04X at offset %llu, expected 0", word,
                                        static_cast<unsigned long long>(start + sides + 2 * s)));
            }
        }
        if (got == block_head && head_of_block[block_head - 1] != t) {
            return malformed(format("track number %u at offset %llu, expected %d",
                                    head_of_block[block_head - 1],
                                    static_cast<unsigned long long>(start + block_head - 1), t));
        }
        if (got < block_head || !reader.skip(block - block_head)) {
            if (reader.error()) return unreadable();
            return malformed(file_ends(reader.offset(), format("track %d", t)));
        }
    }
    const std::uint64_t end = reader.offset();
    const std::uint64_t extra = reader.count_rest();
    if (reader.error()) return unreadable();
    if (extra > 0) {
        return malformed(format("%llu bytes after the last track at offset %llu",
                                static_cast<unsigned long long>(extra),
                                static_cast<unsigned long long>(end)));
    }

    p.data_rate = first_flags & 7;
    p.encoding = first_flags >> 3 & 1;
    p.rpm = first_flags >> 5 & 1;
    std::string summary = format_summary(p, derive_profile(p));
    summary.pop_back();  // the line feed
    return {Kind::well_formed, summary};
}

ImageReport inspect_file(const std::string& path) {
    const std::filesystem::path file_path = path_from_argument(path);
    // Said the same way everywhere: some systems refuse to open a folder, others fail the read.
    std::error_code ec;
    if (std::filesystem::is_directory(file_path, ec)) {
        return {Kind::unreadable, std::strerror(EISDIR)};
    }
#ifdef _WIN32
    std::FILE* file = _wfopen(file_path.c_str(), L"rb");
#else
    std::FILE* file = std::fopen(file_path.c_str(), "rb");
#endif
    if (file == nullptr) return {Kind::unreadable, std::strerror(errno)};
    ImageReport report = inspect_image(file);
    std::fclose(file);
    return report;
}

std::string format_report(const std::string& path, const ImageReport& report) {
    switch (report.kind) {
        case Kind::well_formed: return path + ": " + report.text + "\n";
        case Kind::malformed: return path + ": not a valid image: " + report.text + "\n";
        case Kind::unreadable: break;
    }
    return path + ": cannot read: " + report.text + "\n";
}

int run_info(int argc, const char* const* argv, std::ostream& out) {
    if (argc < 2 || argv == nullptr) {
        out << "Usage: zwtkinfo FILE...\n";
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        const ImageReport report = inspect_file(argv[i]);
        out << format_report(argv[i], report);
        if (report.kind != ImageReport::Kind::well_formed) status = 1;
    }
    out.flush();
    return status;
}

}  // namespace mkzwtk
