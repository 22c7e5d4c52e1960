// Disk profile: what the checked parameters mean in readable terms (tpi, density, speed, rate)
// and in the image file (track length and the two packed flag bytes), plus the summary line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mkzwtk {

// The checked command-line values. Every numeric code keeps its command-line meaning:
// encoding 0 = FM, 1 = MFM; rpm 0 = 300, 1 = 360; track_width 0 = 48 tpi, 1 = 96 tpi;
// disk_hole 0 = double-density class, 1 = HD, 2 = ED.
struct DiskParameters {
    std::string output_path;
    std::int32_t track_width = 0;
    std::int32_t disk_hole = 0;
    std::int32_t sides = 1;
    std::int32_t write_protect = 0;
    std::int32_t data_rate = 0;
    std::int32_t encoding = 0;
    std::int32_t rpm = 0;
    std::int32_t tracks = 1;
    std::int32_t rpm_mode = 0;  // 0 when the tenth argument is absent
};

struct DiskProfile {
    std::uint8_t tpi = 48;              // 48 or 96 tracks per inch
    std::string_view density_name;      // "SD", "DD", "QD", "HD" or "ED"
    std::uint16_t track_length = 0;     // bytes in each of the two planes of one side of a track
    std::uint16_t shown_rpm = 0;        // rotation speed shown to the user
    std::uint16_t kbps = 0;             // data rate in kbit/s shown to the user
    std::uint8_t disk_flags = 0;        // packed disk-wide flags, stored in the image header
    std::uint8_t track_flags = 0;       // packed per-side flags, stored for every side of every track
};

// The disk flags byte stored once in the image header, field by field (codes as in
// DiskParameters). Where each field's bits lie is written once, beside pack and unpack in
// profile.cpp.
struct DiskFlags {
    std::int32_t track_width = 0;
    std::int32_t disk_hole = 0;
    std::int32_t sides = 1;
    std::int32_t write_protect = 0;
    std::int32_t rpm_mode = 0;
    friend bool operator==(const DiskFlags&, const DiskFlags&) = default;
};

// The track flags byte stored for every side of every track, field by field.
struct TrackFlags {
    std::int32_t data_rate = 0;
    std::int32_t encoding = 0;
    std::int32_t rpm = 0;
    friend bool operator==(const TrackFlags&, const TrackFlags&) = default;
};

// The bits of each byte that no field uses (checked against the fields' bits where they are
// defined): set in no image this tool writes.
inline constexpr std::uint8_t disk_flags_reserved = 0x80;
inline constexpr std::uint8_t track_flags_reserved = 0xD0;

// Packs checked codes (each in its valid set, sides 1 or 2) into the disk flags byte. Values
// outside their set are a caller error: only as many low bits as the field has are stored.
// Never fails.
std::uint8_t pack_disk_flags(const DiskFlags& flags);

// Reads every field back from any byte. The reserved bit is ignored; a field may then hold a
// code no image uses (disk_hole 3), which the caller judges. Never fails.
DiskFlags unpack_disk_flags(std::uint8_t byte);

// Packs checked codes into the track flags byte, as pack_disk_flags. Never fails.
std::uint8_t pack_track_flags(const TrackFlags& flags);

// Reads every field back from any byte, reserved bits ignored; data_rate may then be a code no
// image uses (4, 6, 7), which the caller judges. Never fails.
TrackFlags unpack_track_flags(std::uint8_t byte);

// The fields of each flag byte, taken from checked parameters. Never fail.
DiskFlags disk_flags_of(const DiskParameters& parameters);
TrackFlags track_flags_of(const DiskParameters& parameters);

// Derives the profile from parameters that passed validate_arguments (every code in its valid
// set; anything else is a caller error). Pure table look-ups; cannot fail.
DiskProfile derive_profile(const DiskParameters& parameters);

// The one-line summary printed before the image is written, ending in "\n", e.g.
// "Parameters: 96 tpi, QD, 2 sides, wp: no, 250 kbps, MFM, 300 rpm, 80 tracks\n".
std::string format_summary(const DiskParameters& parameters, const DiskProfile& profile);

}  // namespace mkzwtk
