/*
 * Holds the codes of every numeric command-line field as constant tables, gathered in one `fields`
 * table whose entries stand in CodeField order, so that a field's entry is found by plain
 * indexing. find_code scans a field's codes linearly. accepts uses the range for a ranged field
 * and the listed codes otherwise, and accepts_data_rate adds the MFM-only rule on top. code_list
 * renders the same tables as documentation text. A static_assert checks the field order at compile
 * time.
 */
#include "profile/codes.h"

#include <array>

namespace mkzwtk {
namespace {

constexpr std::array<Code, 2> track_widths = {{{0, "48 tpi"}, {1, "96 tpi"}}};
constexpr std::array<Code, 3> disk_holes = {{
    {0, "double-density hole (SD, DD or QD)"},
    {1, "high density (HD)"},
    {2, "extra-high density (ED)"},
}};
constexpr std::array<Code, 2> sides = {{{1, "one side"}, {2, "two sides"}}};
constexpr std::array<Code, 2> write_protects = {{{0, "not write-protected"},
                                                 {1, "write-protected"}}};
// Code 4 is not a data rate.
constexpr std::array<Code, 5> data_rates = {{
    {0, "500 kbit/s"},
    {1, "300 kbit/s"},
    {2, "250 kbit/s"},
    {3, "1000 kbit/s", true},
    {5, "5000 kbit/s", true},
}};
constexpr std::array<Code, 2> encodings = {{{0, "FM"}, {1, "MFM"}}};
constexpr std::array<Code, 2> rpms = {{{0, "300 rpm"}, {1, "360 rpm"}}};
// Any count from 1 to 256 is valid: these are the usual ones.
constexpr std::array<Code, 2> usual_tracks = {{{40, "usual at 48 tpi"},
                                               {80, "usual at 96 tpi"}}};
constexpr std::array<Code, 4> rpm_modes = {{
    {0, "track length as is"},
    {1, "track and speed x 1/0.99"},
    {2, "track and speed x 1/0.985"},
    {3, "track and speed x 1/0.98"},
}};

// Positions run from 2 to 10 in a row. Only TRACKS is ranged (1 to 256), and only RPM_MODE may be
// left out.
constexpr std::array<FieldCodes, 9> fields = {{
    {CodeField::track_width, "TRACK_WIDTH", "Track width", 2, false, track_widths},
    {CodeField::disk_hole, "DISK_HOLE", "Disk hole", 3, false, disk_holes},
    {CodeField::sides, "SIDES", "Sides", 4, false, sides},
    {CodeField::write_protect, "WRITE_PROTECT", "Write protect", 5, false, write_protects},
    {CodeField::data_rate, "DATA_RATE", "Data rate", 6, false, data_rates},
    {CodeField::encoding, "ENCODING", "Encoding", 7, false, encodings},
    {CodeField::rpm, "RPM", "RPM", 8, false, rpms},
    {CodeField::tracks, "TRACKS", "Tracks", 9, false, usual_tracks, true, 1, 256},
    {CodeField::rpm_mode, "RPM_MODE", "RPM mode", 10, true, rpm_modes},
}};

// Each row has eight codes, TRACK_WIDTH to TRACKS, with no RPM mode. For example, the 1.44 MB row
// reads as 96 tpi, HD hole, two sides, not write-protected, 500 kbit/s, MFM, 300 rpm and 80
// tracks.
constexpr std::array<CommonDisk, 6> disks = {{
    {"5.25\" 360 KB double density", {0, 0, 2, 0, 2, 1, 0, 40}},
    {"5.25\" 1.2 MB high density", {1, 1, 2, 0, 0, 1, 1, 80}},
    {"3.5\" 720 KB double density", {1, 0, 2, 0, 2, 1, 0, 80}},
    {"3.5\" 1.44 MB high density", {1, 1, 2, 0, 0, 1, 0, 80}},
    {"3.5\" 2.88 MB extra-high density", {1, 2, 2, 0, 3, 1, 0, 80}},
    {"5.25\" single density, single-sided (FM)", {0, 0, 1, 0, 2, 0, 0, 40}},
}};

// The table is indexed by the enumeration: each entry must stand at its own field's place.
constexpr bool in_field_order() {
    // Compares every entry's enumerator with its index, so any misordered row fails the
    // static_assert.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (static_cast<std::size_t>(fields[i].field) != i) return false;
    }
    return true;
}
static_assert(in_field_order());

}  // namespace

std::span<const FieldCodes> code_fields() {
    return fields;
}

std::string code_list(CodeField field) {
    const FieldCodes& f = field_codes(field);
    std::string list;
    for (const Code& code : f.codes) {
        if (!list.empty()) list += ", ";
        list += std::to_string(code.value);
        list += " = ";
        list += code.meaning;
        if (code.mfm_only) list += " (MFM only)";
    }
    if (!f.ranged) return list;
    // For TRACKS this wraps the listed codes in the range, giving "1 to 256 (40 = usual at 48 tpi,
    // 80 = usual at 96 tpi)".
    return std::to_string(f.lowest) + " to " + std::to_string(f.highest) + " (" + list + ")";
}

std::span<const CommonDisk> common_disks() {
    return disks;
}

const FieldCodes& field_codes(CodeField field) {
    // Plain indexing is correct only because in_field_order holds.
    return fields[static_cast<std::size_t>(field)];
}

const Code* find_code(CodeField field, std::int32_t value) {
    for (const Code& code : field_codes(field).codes) {
        // The returned pointer points into a static table, so it stays valid for the whole run.
        if (code.value == value) return &code;
    }
    return nullptr;
}

bool accepts(CodeField field, std::int32_t value) {
    const FieldCodes& f = field_codes(field);
    // A ranged field ignores its listed codes: 77 tracks is accepted though not listed.
    if (f.ranged) return value >= f.lowest && value <= f.highest;
    return find_code(field, value) != nullptr;
}

bool accepts_data_rate(std::int32_t rate, std::int32_t encoding) {
    if (!accepts(CodeField::encoding, encoding)) return false;
    const Code* code = find_code(CodeField::data_rate, rate);
    // Rate 3 with encoding 0 is found, but it is MFM-only and FM is not MFM, so the result is
    // false. Encoding 2 is rejected by the first check, even with rate 0.
    return code != nullptr && (!code->mfm_only || encoding == 1);
}

}  // namespace mkzwtk
