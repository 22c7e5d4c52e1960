#include "image/image.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <new>

#include "layout/layout.h"

namespace mkzwtk {
namespace {

constexpr std::uint8_t first_plane_fill = 0x20;
constexpr std::uint8_t second_plane_fill = 0xFF;
// How many bytes of whole track blocks one piece carries at most (at least one block).
constexpr std::uint32_t piece_bytes_target = std::uint32_t{1} << 20;

void put_le16(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

void put_le32(std::uint8_t* at, std::uint32_t value) {
    put_le16(at, value);
    put_le16(at + 2, value >> 16);
}

// Fills `head` (first_track_offset bytes) with the header and the complete track table:
// everything before the first track block.
void fill_head(std::uint8_t* head, const DiskParameters& p, const DiskProfile& profile) {
    std::fill_n(head, first_track_offset, std::uint8_t{0});
    std::memcpy(head, image_magic, sizeof image_magic);
    put_le16(head + sizeof image_magic, image_version);
    head[disk_flags_offset] = profile.disk_flags;
    for (std::uint32_t t = 0; t < static_cast<std::uint32_t>(p.tracks); ++t) {
        put_le32(head + track_table_entry_offset(t),
                 track_block_offset(p.sides, profile.track_length, t));
    }
}

// Fills `count` whole track blocks from `blocks` on, ready to write, as the blocks of tracks
// `first_track` onwards.
void fill_track_blocks(std::uint8_t* blocks, std::int32_t count, const DiskParameters& p,
                       const DiskProfile& profile, std::int32_t first_track) {
    const auto sides = static_cast<std::size_t>(p.sides);
    const std::size_t length = profile.track_length;
    const std::size_t block_length = track_block_length(p.sides, profile.track_length);
    for (std::int32_t i = 0; i < count; ++i) {
        std::uint8_t* at = blocks + static_cast<std::size_t>(i) * block_length;
        at = std::fill_n(at, sides, profile.track_flags);
        at = std::fill_n(at, 2 * sides, std::uint8_t{0});  // side words
        *at++ = static_cast<std::uint8_t>(first_track + i);
        for (std::size_t s = 0; s < sides; ++s) {
            at = std::fill_n(at, length, first_plane_fill);
            at = std::fill_n(at, length, second_plane_fill);
        }
    }
}

// Sets the track numbers of `count` blocks filled by fill_track_blocks, for tracks
// `first_track` onwards: the only bytes that differ between tracks.
void number_track_blocks(std::uint8_t* blocks, std::int32_t count, const DiskParameters& p,
                         const DiskProfile& profile, std::int32_t first_track) {
    const std::size_t block_length = track_block_length(p.sides, profile.track_length);
    for (std::int32_t i = 0; i < count; ++i) {
        blocks[static_cast<std::size_t>(i) * block_length + track_number_offset(p.sides)] =
            static_cast<std::uint8_t>(first_track + i);
    }
}

}  // namespace

int render_image(const DiskParameters& p, const DiskProfile& profile,
                 std::span<std::uint8_t> image) {
    if (image.size() != image_length(p.sides, profile.track_length, p.tracks)) return EINVAL;
    fill_head(image.data(), p, profile);
    fill_track_blocks(image.data() + first_track_offset, p.tracks, p, profile, 0);
    return 0;
}

int produce_image(const DiskParameters& p, const DiskProfile& profile, ImageSink sink) {
    std::uint8_t head[first_track_offset];
    fill_head(head, p, profile);
    // Whole track blocks, as many as fit in about a megabyte, go out in one piece: fewer and
    // larger writes cost the kernel less. The piece is filled once and only the track numbers
    // change from one to the next. Allocated without an exception: where memory is short, so
    // may be the room to throw one. (Sized the same whatever the number of tracks, so memory
    // stays flat across images.)
    const std::uint32_t block_length = track_block_length(p.sides, profile.track_length);
    const auto per_piece =
        static_cast<std::int32_t>(std::max<std::uint32_t>(piece_bytes_target / block_length, 1));
    const std::size_t piece_length = static_cast<std::size_t>(per_piece) * block_length;
    const std::unique_ptr<std::uint8_t[]> piece(new (std::nothrow) std::uint8_t[piece_length]);
    if (!piece) return ENOMEM;
    fill_track_blocks(piece.get(), per_piece, p, profile, 0);

    int error = sink.take(sink.context, head, sizeof head);
    for (std::int32_t t = 0; t < p.tracks && !error; t += per_piece) {
        const std::int32_t count = std::min(per_piece, p.tracks - t);
        number_track_blocks(piece.get(), count, p, profile, t);
        const std::size_t length = static_cast<std::size_t>(count) * block_length;
        error = sink.take(sink.context, piece.get(), length);
    }
    return error;
}

}  // namespace mkzwtk
