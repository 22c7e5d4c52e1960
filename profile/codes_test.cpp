/*
 * Tests the code tables in four ways. The meanings people see must match what derive_profile and
 * format_summary produce. accepts must take exactly each field's set. Data rates must follow the
 * encoding. The rendered lists and the field order must match the documentation and the command
 * line.
 */
#include "profile/codes.h"

#include <gtest/gtest.h>

#include <string>

#include "profile/profile.h"

namespace mkzwtk {
namespace {

// The meanings shown to people say the same as the profile the image and summary are made from.
TEST(Codes, MeaningsAgreeWithTheProfile) {
    // Values in DiskParameters order: path, 96/48 width 0, hole 0, two sides, not protected, rate
    // 0, MFM, 300 rpm, 80 tracks and mode 0. All of them are valid, so derive_profile only indexes
    // inside its tables while one field at a time is varied.
    DiskParameters p{"img", 0, 0, 2, 0, 0, 1, 0, 80, 0};
    for (const Code& code : field_codes(CodeField::data_rate).codes) {
        p.data_rate = code.value;
        EXPECT_EQ(std::to_string(derive_profile(p).kbps) + " kbit/s", code.meaning);
    }
    // Restores the starting rate, since the loop left it at the last code, 5.
    p.data_rate = 0;
    for (const Code& code : field_codes(CodeField::track_width).codes) {
        p.track_width = code.value;
        EXPECT_EQ(std::to_string(derive_profile(p).tpi) + " tpi", code.meaning);
    }
    for (const Code& code : field_codes(CodeField::rpm).codes) {
        p.rpm = code.value;
        EXPECT_EQ(std::to_string(derive_profile(p).shown_rpm) + " rpm", code.meaning);
    }
    for (const Code& code : field_codes(CodeField::encoding).codes) {
        p.encoding = code.value;
        // The commas on both sides keep ", FM, " from matching inside ", MFM, ".
        const std::string summary = format_summary(p, derive_profile(p));
        EXPECT_NE(summary.find(", " + std::string(code.meaning) + ", "), std::string::npos)
            << summary;
    }
}

TEST(Codes, AcceptsExactlyEachFieldsValues) {
    struct Case {
        CodeField field;
        std::int32_t value;
        bool accepted;
    };
    // The cases sit just inside and just outside each set: tracks 0 and 257 fall outside the
    // range, 77 is accepted though not listed, and data rate 4 is the gap between 3 and 5.
    const Case cases[] = {
        {CodeField::track_width, 0, true},  {CodeField::track_width, 1, true},
        {CodeField::track_width, 2, false}, {CodeField::track_width, -1, false},
        {CodeField::disk_hole, 2, true},    {CodeField::disk_hole, 3, false},
        {CodeField::sides, 0, false},       {CodeField::sides, 1, true},
        {CodeField::sides, 2, true},        {CodeField::sides, 3, false},
        {CodeField::write_protect, 1, true}, {CodeField::write_protect, 2, false},
        {CodeField::data_rate, 3, true},    {CodeField::data_rate, 4, false},
        {CodeField::data_rate, 5, true},    {CodeField::data_rate, 6, false},
        {CodeField::encoding, 1, true},     {CodeField::encoding, 2, false},
        {CodeField::rpm, 1, true},          {CodeField::rpm, 2, false},
        {CodeField::tracks, 0, false},      {CodeField::tracks, 1, true},
        {CodeField::tracks, 77, true},      {CodeField::tracks, 256, true},
        {CodeField::tracks, 257, false},    {CodeField::rpm_mode, 3, true},
        {CodeField::rpm_mode, 4, false},    {CodeField::rpm_mode, -1, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(accepts(c.field, c.value), c.accepted)
            << field_codes(c.field).name << " " << c.value;
    }
}

TEST(Codes, DataRatesFollowTheEncoding) {
    // Rates from -1 to 8 cover below the set, the gap at 4 and above the set. FM allows only 0 to
    // 2, MFM also allows 3 and 5, and encoding 2 allows none.
    for (std::int32_t rate = -1; rate <= 8; ++rate) {
        const bool fm = rate >= 0 && rate <= 2;
        const bool mfm = fm || rate == 3 || rate == 5;
        EXPECT_EQ(accepts_data_rate(rate, 0), fm) << rate;
        EXPECT_EQ(accepts_data_rate(rate, 1), mfm) << rate;
        EXPECT_FALSE(accepts_data_rate(rate, 2)) << rate;
    }
}

TEST(Codes, ListedAsTheDocumentationShowsThem) {
    EXPECT_EQ(code_list(CodeField::track_width), "0 = 48 tpi, 1 = 96 tpi");
    EXPECT_EQ(code_list(CodeField::data_rate),
              "0 = 500 kbit/s, 1 = 300 kbit/s, 2 = 250 kbit/s, 3 = 1000 kbit/s (MFM only), "
              "5 = 5000 kbit/s (MFM only)");
    EXPECT_EQ(code_list(CodeField::tracks),
              "1 to 256 (40 = usual at 48 tpi, 80 = usual at 96 tpi)");
}

TEST(Codes, FieldsStandInCommandLineOrder) {
    // Counting starts at 2 because position 1 is the output path. Ending at 11 shows that the nine
    // fields stand in consecutive places.
    int position = 2;
    for (const FieldCodes& f : code_fields()) {
        EXPECT_EQ(f.position, position++) << f.name;
        // Matching addresses show that field_codes reaches the very entry the span yields.
        EXPECT_EQ(&field_codes(f.field), &f) << f.name;
        EXPECT_FALSE(f.codes.empty()) << f.name;
    }
    EXPECT_EQ(position, 11);
}

}  // namespace
}  // namespace mkzwtk
