#include "escape/escape.h"

#include <cstddef>
#include <cstdint>
#include <ostream>

namespace mkzwtk {
namespace {

// Length of the well-formed UTF-8 sequence that starts at `at` (RFC 3629), or 0 when the byte
// there does not start one.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[at + i]); };
    const std::uint8_t lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    std::uint8_t second_low = 0x80;  // the second byte's range narrows for some lead bytes
    std::uint8_t second_high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) second_low = 0xA0;   // no overlong forms
        if (lead == 0xED) second_high = 0x9F;  // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) second_low = 0x90;   // no overlong forms
        if (lead == 0xF4) second_high = 0x8F;  // nothing past U+10FFFF
    } else {
        return 0;  // a continuation byte, an overlong lead (C0, C1) or F5 to FF
    }
    if (text.size() - at < length) return 0;
    if (byte(1) < second_low || byte(1) > second_high) return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
    }
    return length;
}

template <typename Out>
void append_hex_escape(Out& out, std::uint8_t byte) {
    static constexpr char digits[] = "0123456789ABCDEF";
    const char escape[4] = {'\\', 'x', digits[byte >> 4], digits[byte & 0x0F]};
    out.append(escape, sizeof escape);
}

// C's letter escape for a control character, or 0 where C has none.
char letter_escape(std::uint8_t byte) {
    switch (byte) {
        case '\a': return 'a';
        case '\b': return 'b';
        case '\t': return 't';
        case '\n': return 'n';
        case '\v': return 'v';
        case '\f': return 'f';
        case '\r': return 'r';
        default: return 0;
    }
}

// The escaping itself, for any `out` that takes append(bytes, count).
template <typename Out>
void escape_into(Out& out, std::string_view name, Quoting quoting) {
    std::size_t at = 0;
    while (at < name.size()) {
        const auto byte = static_cast<std::uint8_t>(name[at]);
        const std::size_t length = utf8_sequence_length(name, at);
        if (length == 0) {
            append_hex_escape(out, byte);
            ++at;
            continue;
        }
        // C1 controls are the two-byte sequences C2 80 to C2 9F.
        const bool c1_control =
            byte == 0xC2 && static_cast<std::uint8_t>(name[at + 1]) <= 0x9F;
        if (byte < 0x20 || byte == 0x7F || c1_control) {
            if (const char letter = letter_escape(byte)) {
                const char escape[2] = {'\\', letter};
                out.append(escape, sizeof escape);
            } else {
                for (std::size_t i = 0; i < length; ++i) {
                    append_hex_escape(out, static_cast<std::uint8_t>(name[at + i]));
                }
            }
        } else if (byte == '"' && quoting == Quoting::double_quoted) {
            out.append("\\\"", 2);
        } else {
            out.append(name.data() + at, length);
        }
        at += length;
    }
}

// Writes straight to a stream, so that nothing is allocated on the way.
struct StreamOut {
    std::ostream& stream;
    void append(const char* bytes, std::size_t count) {
        stream.write(bytes, static_cast<std::streamsize>(count));
    }
};

}  // namespace

std::string escape_name(std::string_view name, Quoting quoting) {
    std::string out;
    out.reserve(name.size());
    escape_into(out, name, quoting);
    return out;
}

void write_escaped_name(std::ostream& out, std::string_view name, Quoting quoting) {
    StreamOut stream{out};
    escape_into(stream, name, quoting);
}

}  // namespace mkzwtk
