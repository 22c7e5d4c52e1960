#include "image/image.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <random>
#include <system_error>
#include <string>
#include <vector>

#include "escape/escape.h"
#include "platform/platform.h"

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <unistd.h>
#endif

namespace mkzwtk {
namespace {

namespace fs = std::filesystem;

// Opens `path` for writing in binary mode. The path's native form is used as it is: on Windows
// a narrow copy of a wide path would not name the same file once it leaves ASCII.
// Result: a descriptor, or -1 with errno set.
int open_for_writing(const fs::path& path, int flags) {
#ifdef _WIN32
    return ::_wopen(path.c_str(), flags | O_BINARY, _S_IREAD | _S_IWRITE);
#else
    return ::open(path.c_str(), flags, 0666);
#endif
}

std::error_code os_error(int code) {
    return {code, std::generic_category()};
}

constexpr std::uint8_t first_plane_fill = 0x20;
constexpr std::uint8_t second_plane_fill = 0xFF;

void put_le16(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

void put_le32(std::uint8_t* at, std::uint32_t value) {
    put_le16(at, value);
    put_le16(at + 2, value >> 16);
}

// The header and the complete offset table: everything before the first track block.
std::array<std::uint8_t, first_track_offset> build_header(const DiskParameters& p,
                                                          const DiskProfile& profile) {
    std::array<std::uint8_t, first_track_offset> header{};
    std::memcpy(header.data(), image_magic, sizeof image_magic);
    put_le16(header.data() + sizeof image_magic, image_version);
    header[6] = profile.disk_flags;
    const std::uint32_t block = track_block_length(p.sides, profile.track_length);
    for (std::uint32_t t = 0; t < static_cast<std::uint32_t>(p.tracks); ++t) {
        put_le32(header.data() + image_header_size + 4 * t, first_track_offset + t * block);
    }
    return header;
}

// One whole track block, ready to write; only the track number byte changes between tracks.
std::vector<std::uint8_t> build_track_block(const DiskParameters& p, const DiskProfile& profile) {
    const auto sides = static_cast<std::size_t>(p.sides);
    const std::size_t length = profile.track_length;
    std::vector<std::uint8_t> block(track_block_length(p.sides, profile.track_length));
    std::uint8_t* at = block.data();
    for (std::size_t s = 0; s < sides; ++s) *at++ = profile.track_flags;
    for (std::size_t s = 0; s < 2 * sides; ++s) *at++ = 0;  // side words
    ++at;                                                    // track number, set per track
    for (std::size_t s = 0; s < sides; ++s) {
        at = std::fill_n(at, length, first_plane_fill);
        at = std::fill_n(at, length, second_plane_fill);
    }
    return block;
}

std::size_t track_number_offset(std::int32_t sides) {
    return 3 * static_cast<std::size_t>(sides);
}

// Writes all of `data`, resuming after short writes and interruptions.
std::error_code write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const auto written = ::write(fd, data, static_cast<unsigned>(size));
        if (written < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (written == 0) return os_error(EIO);
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

// Writes header, table and every track block to `fd`, then closes it.
std::error_code write_layout_and_close(int fd, const DiskParameters& p,
                                       const DiskProfile& profile) {
    std::error_code error;
    const auto header = build_header(p, profile);
    error = write_all(fd, header.data(), header.size());
    if (!error) {
        std::vector<std::uint8_t> block = build_track_block(p, profile);
        for (std::int32_t t = 0; t < p.tracks && !error; ++t) {
            block[track_number_offset(p.sides)] = static_cast<std::uint8_t>(t);
            error = write_all(fd, block.data(), block.size());
        }
    }
    if (::close(fd) != 0 && !error) error = os_error(errno);
    return error;
}

// The file the path finally names: symbolic links are followed, so that the link stays and the
// file it points to is the one replaced. A dangling link yields the path it would create.
std::error_code follow_links(fs::path& path) {
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!fs::is_symlink(fs::symlink_status(path, ec))) return {};
        const fs::path link = fs::read_symlink(path, ec);
        if (ec) return ec;
        path = link.is_absolute() ? link : path.parent_path() / link;
    }
    return os_error(ELOOP);
}

// Creates a new, empty temporary file ".<name>.XXXXXX" beside `target`, with the mode a new file
// gets (0666 less the umask), and sets `temporary` to its path. Result: the open descriptor, or
// -1 when none can be made there.
int create_temporary(const fs::path& target, fs::path& temporary) {
    static constexpr char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::mt19937_64 random(std::random_device{}() ^
                           static_cast<std::uint64_t>(
                               std::chrono::steady_clock::now().time_since_epoch().count()));
    using Char = fs::path::value_type;
    for (int attempt = 0; attempt < 100; ++attempt) {
        fs::path::string_type name(1, Char('.'));
        name.append(target.filename().native()).push_back(Char('.'));
        for (int i = 0; i < 6; ++i) name.push_back(Char(letters[random() % (sizeof letters - 1)]));
        temporary = target.parent_path() / name;
        const int fd = open_for_writing(temporary, O_WRONLY | O_CREAT | O_EXCL);
        if (fd >= 0) return fd;
        if (errno != EEXIST) break;
    }
    return -1;
}

bool report_failure(const DiskParameters& p, std::error_code error, std::ostream& out) {
    out << "Cannot write image file \"" << escape_name(p.output_path, Quoting::double_quoted)
        << "\": " << error.message() << '\n';
    return false;
}

}  // namespace

std::uint32_t track_block_length(std::int32_t sides, std::uint16_t track_length) {
    const auto s = static_cast<std::uint32_t>(sides);
    return 3 * s + 1 + 2 * s * track_length;
}

bool write_image(const DiskParameters& p, const DiskProfile& profile, std::ostream& out) {
    if (p.output_path.empty()) return report_failure(p, os_error(ENOENT), out);
    fs::path target = path_from_argument(p.output_path);
    if (std::error_code error = follow_links(target)) return report_failure(p, error, out);

    std::error_code ec;
    const fs::file_status status = fs::status(target, ec);
    const bool exists = fs::exists(status);
    if (fs::is_directory(status)) return report_failure(p, os_error(EISDIR), out);

    // A device or FIFO is written in place: replacing it with a regular file would break it.
    // Everything else is written to a temporary file that replaces the target only once complete,
    // so a failed or killed run never leaves a partial image where an old one was.
    bool replace = target.has_filename() && (!exists || fs::is_regular_file(status));
    if (replace && exists) {
        // Replacing must not succeed where writing the file itself would be refused.
        const int probe = open_for_writing(target, O_WRONLY);
        if (probe < 0) return report_failure(p, os_error(errno), out);
        ::close(probe);
    }
    fs::path temporary;
    int fd = -1;
    if (replace) {
        fd = create_temporary(target, temporary);
        // No temporary file beside the target (read-only folder, name too long): write in place.
        replace = fd >= 0;
    }
    if (!replace) {
        const bool special = exists && !fs::is_regular_file(status);
        const int flags = special ? O_WRONLY : O_WRONLY | O_CREAT | O_TRUNC;
        fd = open_for_writing(target, flags);
        if (fd < 0) return report_failure(p, os_error(errno), out);
    }

    std::error_code error = write_layout_and_close(fd, p, profile);
    if (replace) {
        if (!error && exists) fs::permissions(temporary, status.permissions(), error);
        if (!error) fs::rename(temporary, target, error);
        if (error) fs::remove(temporary, ec);
    } else if (error && !exists) {
        fs::remove(target, ec);  // leave no partial file where there was none
    }
    if (error) return report_failure(p, error, out);
    out << "Done\n";
    return true;
}

}  // namespace mkzwtk
