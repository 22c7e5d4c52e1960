// The numeric codes of mkzwtk's command line, each with what it means: the one table that the
// argument checks, zwtkinfo's reading of the flag bytes, the page and the generated bash
// completion and documentation tables all read.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace mkzwtk {

// One code of a field and what it means ("1", "96 tpi").
struct Code {
    std::int32_t value = 0;
    std::string_view meaning;
    bool mfm_only = false;  // a data rate that FM encoding does not allow
};

// The fields given as codes, in command-line order.
enum class CodeField {
    track_width,
    disk_hole,
    sides,
    write_protect,
    data_rate,
    encoding,
    rpm,
    tracks,
    rpm_mode,
};

// One field: where it stands on the command line and which values it takes. A listed field
// takes exactly its codes; a ranged field takes every value from `lowest` to `highest`, and its
// codes are only the usual choices, offered first.
struct FieldCodes {
    CodeField field = CodeField::track_width;
    std::string_view name;    // as in the usage line, e.g. "TRACK_WIDTH"
    std::string_view label;   // for people, e.g. "Track width"
    int position = 0;         // argument position; 1 is the output path
    bool optional = false;    // may be left out (then it takes the value of its first code)
    std::span<const Code> codes;
    bool ranged = false;
    std::int32_t lowest = 0;   // ranged fields only
    std::int32_t highest = 0;  // ranged fields only
};

// A disk people often make, with the codes that make it.
struct CommonDisk {
    std::string_view name;               // e.g. "3.5\" 1.44 MB high density"
    std::array<std::int32_t, 8> codes;   // TRACK_WIDTH to TRACKS, in command-line order
};

// Every field, in command-line order. Never fails.
std::span<const FieldCodes> code_fields();

// The table entry of `field`. Never fails.
const FieldCodes& field_codes(CodeField field);

// The code `value` of `field` when it is one of its listed codes; nullptr otherwise (for a ranged
// field, any value that is not one of its usual choices). Never fails.
const Code* find_code(CodeField field, std::int32_t value);

// The field's codes as the documentation lists them: "0 = 48 tpi, 1 = 96 tpi"; a data rate FM
// does not allow ends in " (MFM only)"; a ranged field reads "1 to 256 (40 = usual at 48 tpi,
// 80 = usual at 96 tpi)". Never fails.
std::string code_list(CodeField field);

// The common disk types, in the order the README lists them. Never fails.
std::span<const CommonDisk> common_disks();

// Whether `field` takes `value` (for the data rate: with either encoding). Never fails.
bool accepts(CodeField field, std::int32_t value);

// Whether the data rate code `rate` is allowed with encoding `encoding` (0 = FM, 1 = MFM; any
// other encoding allows none). Never fails.
bool accepts_data_rate(std::int32_t rate, std::int32_t encoding);

}  // namespace mkzwtk
