#include "escape/escape.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace mkzwtk {
namespace {

using namespace std::string_literals;

struct Case {
    std::string name;
    std::string bare;           // printed on its own
    std::string double_quoted;  // printed between double quotes
};

TEST(EscapeName, OneLineForAnyBytesAndPlainNamesUnchanged) {
    const Case cases[] = {
        // Kept as they are.
        {"", "", ""},
        {"disk.img", "disk.img", "disk.img"},
        {"C:\\disks\\a b.img", "C:\\disks\\a b.img", "C:\\disks\\a b.img"},
        {"\\n", "\\n", "\\n"},  // a backslash and an n, not a line feed
        {"disk-\xE2\x82\xAC.img", "disk-\xE2\x82\xAC.img", "disk-\xE2\x82\xAC.img"},  // U+20AC
        {"\xC2\xA0\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         "\xC2\xA0\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         "\xC2\xA0\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {"it's ~ `x`", "it's ~ `x`", "it's ~ `x`"},
        // The quote is escaped only where it would close the quoted name.
        {"a\"b", "a\"b", "a\\\"b"},
        // Control characters: C's letters where it has them, hex otherwise.
        {"bad\ngood.img: Parameters", "bad\\ngood.img: Parameters", "bad\\ngood.img: Parameters"},
        {"\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r", "\\a\\b\\t\\n\\v\\f\\r"},
        {"a\0b"s, "a\\x00b", "a\\x00b"},
        {"\x1B[2J\x1F\x7F", "\\x1B[2J\\x1F\\x7F", "\\x1B[2J\\x1F\\x7F"},
        {"\xC2\x80\xC2\x9B" "c", "\\xC2\\x80\\xC2\\x9Bc", "\\xC2\\x80\\xC2\\x9Bc"},  // C1
        // Not UTF-8: each byte that starts no well-formed sequence.
        {"\xFF" "a\x80", "\\xFFa\\x80", "\\xFFa\\x80"},                      // stray bytes
        {"\xC0\xAF\xC1\xBF", "\\xC0\\xAF\\xC1\\xBF", "\\xC0\\xAF\\xC1\\xBF"},  // overlong
        {"\xE0\x80\xAF", "\\xE0\\x80\\xAF", "\\xE0\\x80\\xAF"},              // overlong
        {"\xF0\x8F\xBF\xBF", "\\xF0\\x8F\\xBF\\xBF", "\\xF0\\x8F\\xBF\\xBF"},  // overlong
        {"\xED\xA0\x80", "\\xED\\xA0\\x80", "\\xED\\xA0\\x80"},              // surrogate
        {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80", "\\xF4\\x90\\x80\\x80"},  // past U+10FFFF
        {"\xF5\x80\x80\x80", "\\xF5\\x80\\x80\\x80", "\\xF5\\x80\\x80\\x80"},
        {"\xE2\x82", "\\xE2\\x82", "\\xE2\\x82"},          // cut short at the end
        {"\xE2\x82" "a", "\\xE2\\x82a", "\\xE2\\x82a"},    // cut short by another character
        {"\xE2\n\xAC", "\\xE2\\n\\xAC", "\\xE2\\n\\xAC"},
        {"\xE2\x82\xAC\x82", "\xE2\x82\xAC\\x82", "\xE2\x82\xAC\\x82"},  // one byte too many
    };
    for (const Case& c : cases) {
        EXPECT_EQ(escape_name(c.name, Quoting::bare), c.bare) << c.bare;
        EXPECT_EQ(escape_name(c.name, Quoting::double_quoted), c.double_quoted) << c.bare;
        // Written straight to a stream, the same bytes come out.
        std::ostringstream written;
        write_escaped_name(written, c.name, Quoting::double_quoted);
        EXPECT_EQ(written.str(), c.double_quoted) << c.bare;
    }
}

// Whatever the bytes, the result is printable ASCII or well-formed UTF-8 without controls.
TEST(EscapeName, NoByteValueSurvivesAsAControlCharacter) {
    std::string every_byte;
    for (int b = 0; b < 256; ++b) every_byte += static_cast<char>(b);
    const std::string escaped = escape_name(every_byte, Quoting::double_quoted);
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        const auto byte = static_cast<unsigned char>(escaped[i]);
        EXPECT_TRUE(byte >= 0x20 && byte < 0x7F) << "byte " << int{byte} << " at " << i;
    }
    EXPECT_EQ(escape_name(escaped, Quoting::bare), escaped);  // already safe: unchanged
}

}  // namespace
}  // namespace mkzwtk
