#include "image/image.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "output/output.h"

namespace mkzwtk {
namespace {

constexpr std::uint8_t first_plane_fill = 0x20;
constexpr std::uint8_t second_plane_fill = 0xFF;
// How many bytes of whole track blocks one write carries at most (at least one block).
constexpr std::uint32_t write_bytes_target = std::uint32_t{1} << 20;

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

// Fills `block` (track_block_length bytes) with one whole track block, ready to write; only the
// track number byte changes between tracks.
void fill_track_block(std::uint8_t* block, const DiskParameters& p, const DiskProfile& profile) {
    const auto sides = static_cast<std::size_t>(p.sides);
    const std::size_t length = profile.track_length;
    std::uint8_t* at = block;
    for (std::size_t s = 0; s < sides; ++s) *at++ = profile.track_flags;
    for (std::size_t s = 0; s < 2 * sides; ++s) *at++ = 0;  // side words
    ++at;                                                    // track number, set per track
    for (std::size_t s = 0; s < sides; ++s) {
        at = std::fill_n(at, length, first_plane_fill);
        at = std::fill_n(at, length, second_plane_fill);
    }
}

std::size_t track_number_offset(std::int32_t sides) {
    return 3 * static_cast<std::size_t>(sides);
}

}  // namespace

std::uint32_t track_block_length(std::int32_t sides, std::uint16_t track_length) {
    const auto s = static_cast<std::uint32_t>(sides);
    return 3 * s + 1 + 2 * s * track_length;
}

std::uint64_t image_length(std::int32_t sides, std::uint16_t track_length, std::int32_t tracks) {
    return first_track_offset +
           static_cast<std::uint64_t>(tracks) * track_block_length(sides, track_length);
}

int write_image(const DiskParameters& p, const DiskProfile& profile, std::string* kept_backup) {
    if (kept_backup != nullptr) kept_backup->clear();
    // Everything the writer needs is allocated before the file system is touched, so running out
    // of memory fails the run like any other error and changes nothing.
    const auto header = build_header(p, profile);
    // Whole track blocks, as many as fit in about a megabyte, go out in one write: fewer and
    // larger writes cost the kernel less. Allocated without an exception: where memory is short,
    // so may be the room to throw one.
    const std::uint32_t block_length = track_block_length(p.sides, profile.track_length);
    // (Sized the same whatever the number of tracks, so memory stays flat across images.)
    const auto per_write =
        static_cast<std::int32_t>(std::max<std::uint32_t>(write_bytes_target / block_length, 1));
    const std::size_t batch_length = static_cast<std::size_t>(per_write) * block_length;
    const std::unique_ptr<std::uint8_t[]> batch(new (std::nothrow) std::uint8_t[batch_length]);
    if (!batch) {
        return ENOMEM;
    }
    for (std::int32_t i = 0; i < per_write; ++i) {
        fill_track_block(batch.get() + static_cast<std::size_t>(i) * block_length, p, profile);
    }

    OutputFile file;
    int error = 0;
    try {
        error = file.open(p.output_path, image_length(p.sides, profile.track_length, p.tracks));
    } catch (const std::bad_alloc&) {
        error = ENOMEM;
    }
    if (!error) error = file.write(header.data(), header.size());
    for (std::int32_t t = 0; t < p.tracks && !error; t += per_write) {
        const std::int32_t count = std::min(per_write, p.tracks - t);
        for (std::int32_t i = 0; i < count; ++i) {
            batch[static_cast<std::size_t>(i) * block_length + track_number_offset(p.sides)] =
                static_cast<std::uint8_t>(t + i);
        }
        error = file.write(batch.get(), static_cast<std::size_t>(count) * block_length);
    }
    if (!error) error = file.commit();
    if (error) file.discard();
    if (error && kept_backup != nullptr) {
        try {
            *kept_backup = file.kept_backup();
        } catch (const std::bad_alloc&) {
            // The failure itself is still reported, without the backup's path.
        }
    }
    return error;
}

}  // namespace mkzwtk
