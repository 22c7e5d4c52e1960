#include "image/image.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace mkzwtk {
namespace {

#ifdef _WIN32
constexpr int binary_flag = O_BINARY;
#else
constexpr int binary_flag = 0;
#endif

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
    std::memcpy(header.data(), "ZWTK", 4);
    put_le16(header.data() + 4, 0x0115);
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

// Writes all of `data`, resuming after short writes and interruptions. Result: 0 or an errno.
int write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const auto written = ::write(fd, data, static_cast<unsigned>(size));
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (written == 0) return EIO;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

// Writes header, table and every track block to `fd`. Result: 0 or an errno.
int write_layout(int fd, const DiskParameters& p, const DiskProfile& profile) {
    const auto header = build_header(p, profile);
    if (int error = write_all(fd, header.data(), header.size())) return error;
    std::vector<std::uint8_t> block = build_track_block(p, profile);
    for (std::int32_t t = 0; t < p.tracks; ++t) {
        block[track_number_offset(p.sides)] = static_cast<std::uint8_t>(t);
        if (int error = write_all(fd, block.data(), block.size())) return error;
    }
    return 0;
}

bool report_failure(const DiskParameters& p, int error, std::ostream& out) {
    out << "Cannot write image file \"" << p.output_path << "\": " << std::strerror(error) << '\n';
    return false;
}

}  // namespace

std::uint32_t track_block_length(std::int32_t sides, std::uint16_t track_length) {
    const auto s = static_cast<std::uint32_t>(sides);
    return 3 * s + 1 + 2 * s * track_length;
}

bool write_image(const DiskParameters& p, const DiskProfile& profile, std::ostream& out) {
    if (p.output_path.empty()) return report_failure(p, ENOENT, out);
    const int fd = ::open(p.output_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | binary_flag, 0666);
    if (fd < 0) return report_failure(p, errno, out);
    int error = write_layout(fd, p, profile);
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) return report_failure(p, error, out);
    out << "Done\n";
    return true;
}

}  // namespace mkzwtk
