#include "profile/profile.h"

#include <algorithm>
#include <array>
#include <cstdio>

namespace mkzwtk {
namespace {

// Bytes per plane, by disk hole (rows) and RPM mode (columns). Modes 1 to 3 are the mode-0 length
// divided by 0.99, 0.985 and 0.98, truncated toward zero.
constexpr std::array<std::array<std::uint16_t, 4>, 3> track_lengths = {{
    {7500, 7575, 7614, 7653},
    {12500, 12626, 12690, 12755},
    {50000, 50505, 50761, 51020},
}};

// Shown rotation speed, by nominal speed (300, 360) and RPM mode, truncated the same way.
constexpr std::array<std::array<std::uint16_t, 4>, 2> shown_rpms = {{
    {300, 303, 304, 306},
    {360, 363, 365, 367},
}};

// kbit/s by data rate code; code 4 does not exist.
constexpr std::array<std::uint16_t, 6> rates_kbps = {500, 300, 250, 1000, 0, 5000};

// Where each field sits: its lowest bit and how many bits it has.
struct Field {
    unsigned shift;
    unsigned width;

    constexpr unsigned mask() const { return ((1u << width) - 1) << shift; }
    constexpr unsigned put(std::int32_t value) const {
        return static_cast<unsigned>(value) << shift & mask();
    }
    constexpr std::int32_t get(std::uint8_t byte) const {
        return static_cast<std::int32_t>((byte & mask()) >> shift);
    }
};

constexpr Field track_width_field{0, 1};
constexpr Field disk_hole_field{1, 2};
constexpr Field sides_field{3, 1};  // holds sides - 1
constexpr Field write_protect_field{4, 1};
constexpr Field rpm_mode_field{5, 2};

constexpr Field data_rate_field{0, 3};
constexpr Field encoding_field{3, 1};
constexpr Field rpm_field{5, 1};

// The reserved bits are exactly those no field covers.
static_assert((track_width_field.mask() | disk_hole_field.mask() | sides_field.mask() |
               write_protect_field.mask() | rpm_mode_field.mask()) ==
              (0xFFu ^ disk_flags_reserved));
static_assert((data_rate_field.mask() | encoding_field.mask() | rpm_field.mask()) ==
              (0xFFu ^ track_flags_reserved));

std::string_view density_for(const DiskParameters& p) {
    switch (p.disk_hole) {
        case 2: return "ED";
        case 1: return "HD";
        default:
            if (p.encoding == 0) return "SD";
            return p.track_width == 1 ? "QD" : "DD";
    }
}

}  // namespace

std::uint8_t pack_disk_flags(const DiskFlags& f) {
    return static_cast<std::uint8_t>(
        track_width_field.put(f.track_width) | disk_hole_field.put(f.disk_hole) |
        sides_field.put(f.sides - 1) | write_protect_field.put(f.write_protect) |
        rpm_mode_field.put(f.rpm_mode));
}

DiskFlags unpack_disk_flags(std::uint8_t byte) {
    return {track_width_field.get(byte), disk_hole_field.get(byte), sides_field.get(byte) + 1,
            write_protect_field.get(byte), rpm_mode_field.get(byte)};
}

std::uint8_t pack_track_flags(const TrackFlags& f) {
    return static_cast<std::uint8_t>(data_rate_field.put(f.data_rate) |
                                     encoding_field.put(f.encoding) | rpm_field.put(f.rpm));
}

TrackFlags unpack_track_flags(std::uint8_t byte) {
    return {data_rate_field.get(byte), encoding_field.get(byte), rpm_field.get(byte)};
}

DiskFlags disk_flags_of(const DiskParameters& p) {
    return {p.track_width, p.disk_hole, p.sides, p.write_protect, p.rpm_mode};
}

TrackFlags track_flags_of(const DiskParameters& p) {
    return {p.data_rate, p.encoding, p.rpm};
}

DiskProfile derive_profile(const DiskParameters& p) {
    const auto hole = static_cast<std::size_t>(p.disk_hole);
    const auto mode = static_cast<std::size_t>(p.rpm_mode);
    DiskProfile profile;
    profile.tpi = p.track_width == 1 ? 96 : 48;
    profile.density_name = density_for(p);
    profile.track_length = track_lengths[hole][mode];
    profile.shown_rpm = shown_rpms[p.rpm == 1 ? 1 : 0][mode];
    profile.kbps = rates_kbps[static_cast<std::size_t>(p.data_rate)];
    profile.disk_flags = pack_disk_flags(disk_flags_of(p));
    profile.track_flags = pack_track_flags(track_flags_of(p));
    return profile;
}

std::string format_summary(const DiskParameters& p, const DiskProfile& profile) {
    // Every field is a small number or a two- or three-letter word: the line fits easily.
    char line[160];
    const int length = std::snprintf(
        line, sizeof line,
        "Parameters: %i tpi, %s, %i sides, wp: %s, %i kbps, %s, %i rpm, %i tracks\n",
        static_cast<int>(profile.tpi), std::string(profile.density_name).c_str(),
        static_cast<int>(p.sides), p.write_protect == 1 ? "yes" : "no",
        static_cast<int>(profile.kbps), p.encoding == 1 ? "MFM" : "FM",
        static_cast<int>(profile.shown_rpm), static_cast<int>(p.tracks));
    if (length < 0) return {};
    return std::string(line, std::min(static_cast<std::size_t>(length), sizeof line - 1));
}

}  // namespace mkzwtk
