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

DiskProfile derive_profile(const DiskParameters& p) {
    const auto hole = static_cast<std::size_t>(p.disk_hole);
    const auto mode = static_cast<std::size_t>(p.rpm_mode);
    DiskProfile profile;
    profile.tpi = p.track_width == 1 ? 96 : 48;
    profile.density_name = density_for(p);
    profile.track_length = track_lengths[hole][mode];
    profile.shown_rpm = shown_rpms[p.rpm == 1 ? 1 : 0][mode];
    profile.kbps = rates_kbps[static_cast<std::size_t>(p.data_rate)];
    profile.disk_flags = static_cast<std::uint8_t>(p.track_width | p.disk_hole << 1 |
                                                   (p.sides - 1) << 3 | p.write_protect << 4 |
                                                   p.rpm_mode << 5);
    profile.track_flags = static_cast<std::uint8_t>(p.data_rate | p.encoding << 3 | p.rpm << 5);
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
