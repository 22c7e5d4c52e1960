// The image file's byte layout: where each part lies and how long it is. The one description
// of the format's structure, shared by the writer that produces images and by zwtkinfo, which
// reads them back; it neither reads nor writes anything itself.
//
// Layout (all integers little-endian): "ZWTK", version 0x0115, the disk flags byte; a table of
// 256 four-byte track offsets (0 for tracks that do not exist); then one block per track: the
// track flags byte of each side, a zero 16-bit word per side, the track number, and per side a
// plane of 0x20 bytes and a plane of 0xFF bytes, each track_length bytes long.
//
// The functions are constexpr so that a reader can size a buffer by them. Their inputs are
// checked values: sides 1 or 2, a track length up to 51020, a track number below 256; every
// result then fits its type.
#pragma once

#include <cstdint>

namespace mkzwtk {

// The header's first six bytes: the magic "ZWTK" and the format version, read and written alike.
inline constexpr char image_magic[4] = {'Z', 'W', 'T', 'K'};
inline constexpr std::uint16_t image_version = 0x0115;
// Offset of the disk flags byte, the header's last.
inline constexpr std::uint32_t disk_flags_offset = 6;
inline constexpr std::uint32_t image_header_size = 7;
inline constexpr std::uint32_t track_table_entries = 256;
inline constexpr std::uint32_t first_track_offset = image_header_size + 4 * track_table_entries;

// Offset in the file of track table entry `track`.
constexpr std::uint32_t track_table_entry_offset(std::uint32_t track) {
    return image_header_size + 4 * track;
}

// Offset, within a track block, of side `side`'s zero 16-bit word (side 0 or 1); the flags
// bytes come before the words, one per side, side `side`'s at offset `side`.
constexpr std::uint32_t side_word_offset(std::int32_t sides, std::int32_t side) {
    return static_cast<std::uint32_t>(sides) + 2 * static_cast<std::uint32_t>(side);
}

// Offset, within a track block, of the track number: the byte after the last side word.
constexpr std::uint32_t track_number_offset(std::int32_t sides) {
    return side_word_offset(sides, sides);
}

// Bytes of a track block's head, everything before its planes: flags bytes, side words and the
// track number.
constexpr std::uint32_t track_block_head_length(std::int32_t sides) {
    return track_number_offset(sides) + 1;
}

// The longest block head there is (two sides), to size a buffer that holds any.
inline constexpr std::uint32_t longest_track_block_head = track_block_head_length(2);

// Bytes in one track block: its head and the two planes of every side.
constexpr std::uint32_t track_block_length(std::int32_t sides, std::uint16_t track_length) {
    return track_block_head_length(sides) + 2 * static_cast<std::uint32_t>(sides) * track_length;
}

// Offset in the file of track `track`'s block: the value of its track table entry.
constexpr std::uint32_t track_block_offset(std::int32_t sides, std::uint16_t track_length,
                                           std::uint32_t track) {
    return first_track_offset + track * track_block_length(sides, track_length);
}

// Bytes in the whole image: header, table and `tracks` blocks (at most 52,247,303).
constexpr std::uint64_t image_length(std::int32_t sides, std::uint16_t track_length,
                                     std::int32_t tracks) {
    return first_track_offset +
           static_cast<std::uint64_t>(tracks) * track_block_length(sides, track_length);
}

}  // namespace mkzwtk
