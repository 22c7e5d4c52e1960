// The image file: its byte layout and the writer that produces it in one sequential pass.
//
// Layout (all integers little-endian): "ZWTK", version 0x0115, the disk flags byte; a table of
// 256 four-byte track offsets (0 for tracks that do not exist); then one block per track: the
// track flags byte of each side, a zero 16-bit word per side, the track number, and per side a
// plane of 0x20 bytes and a plane of 0xFF bytes, each track_length bytes long.
#pragma once

#include <cstdint>
#include <string>

#include "profile/profile.h"

namespace mkzwtk {

// The header's first six bytes: the magic "ZWTK" and the format version, read and written alike.
inline constexpr char image_magic[4] = {'Z', 'W', 'T', 'K'};
inline constexpr std::uint16_t image_version = 0x0115;
inline constexpr std::uint32_t image_header_size = 7;
inline constexpr std::uint32_t track_table_entries = 256;
inline constexpr std::uint32_t first_track_offset = image_header_size + 4 * track_table_entries;

// Bytes in one track block: flag bytes, side words, track number and the planes of every side.
// Inputs: sides 1 or 2, any track length up to 51020. Result fits in 32 bits.
std::uint32_t track_block_length(std::int32_t sides, std::uint16_t track_length);

// Bytes in the whole image: header, table and `tracks` blocks (at most 52,247,303).
std::uint64_t image_length(std::int32_t sides, std::uint16_t track_length, std::int32_t tracks);

// Writes the complete image for validated `parameters` and their `profile` to
// parameters.output_path through the output file (which replaces an existing file atomically or
// writes it in place). Prints nothing. Result: 0 when every byte was written and the file put
// in place; otherwise the errno value of the failure, running out of memory (ENOMEM) included.
// The old file at the path is then as it was, unless it was being written in place and the run
// died, or its old content could not be put back: `kept_backup`, when not null, then receives the
// path of the backup that holds it (else it is made empty).
int write_image(const DiskParameters& parameters, const DiskProfile& profile,
                std::string* kept_backup = nullptr);

}  // namespace mkzwtk
