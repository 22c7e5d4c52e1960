/*
 * Checks the profile with exact worked numbers: track length, both flag bytes and the summary line
 * for chosen disks. It also checks the RPM-mode scaling against integer division, and the packing
 * and unpacking of known bytes and of any byte. Finally it checks every valid code combination for
 * round-tripping, unused reserved bits and the shown values.
 */
#include "profile/profile.h"

#include <gtest/gtest.h>

namespace mkzwtk {
namespace {

// Arguments follow DiskParameters order. rpm_mode defaults to 0, as when the tenth argument is
// absent.
DiskParameters params(std::int32_t track_width, std::int32_t disk_hole, std::int32_t sides,
                      std::int32_t write_protect, std::int32_t data_rate, std::int32_t encoding,
                      std::int32_t rpm, std::int32_t tracks, std::int32_t rpm_mode = 0) {
    return {"img", track_width, disk_hole, sides, write_protect, data_rate,
            encoding, rpm, tracks, rpm_mode};
}

TEST(DeriveProfile, WorkedExamples) {
    struct Case {
        DiskParameters p;
        std::uint16_t track_length;
        std::uint8_t disk_flags;
        std::uint8_t track_flags;
        const char* summary;
    };
    // Trace of the second case. Disk byte: width 1 (bit 0) + hole 2 << 1 = 4 + (sides-1) << 3 = 8
    // + protect << 4 = 0x10 + mode 3 << 5 = 0x60, giving 0x7D. Track byte: rate 3 + MFM << 3 = 8 +
    // rpm 1 << 5 = 0x20, giving 0x2B. The length 51020 and speed 367 come from the ED row and 360
    // rpm row at mode 3.
    const Case cases[] = {
        {params(1, 0, 2, 0, 2, 1, 0, 80), 7500, 0x09, 0x0A,
         "Parameters: 96 tpi, QD, 2 sides, wp: no, 250 kbps, MFM, 300 rpm, 80 tracks\n"},
        {params(1, 2, 2, 1, 3, 1, 1, 80, 3), 51020, 0x7D, 0x2B,
         "Parameters: 96 tpi, ED, 2 sides, wp: yes, 1000 kbps, MFM, 367 rpm, 80 tracks\n"},
        {params(0, 0, 1, 0, 2, 0, 0, 40), 7500, 0x00, 0x02,
         "Parameters: 48 tpi, SD, 1 sides, wp: no, 250 kbps, FM, 300 rpm, 40 tracks\n"},
        {params(0, 0, 2, 0, 2, 1, 0, 40), 7500, 0x08, 0x0A,
         "Parameters: 48 tpi, DD, 2 sides, wp: no, 250 kbps, MFM, 300 rpm, 40 tracks\n"},
        {params(1, 0, 1, 0, 0, 0, 1, 77), 7500, 0x01, 0x20,
         "Parameters: 96 tpi, SD, 1 sides, wp: no, 500 kbps, FM, 360 rpm, 77 tracks\n"},
        {params(1, 1, 2, 0, 0, 1, 0, 80), 12500, 0x0B, 0x08,
         "Parameters: 96 tpi, HD, 2 sides, wp: no, 500 kbps, MFM, 300 rpm, 80 tracks\n"},
        {params(0, 1, 1, 0, 1, 0, 1, 1, 2), 12690, 0x42, 0x21,
         "Parameters: 48 tpi, HD, 1 sides, wp: no, 300 kbps, FM, 365 rpm, 1 tracks\n"},
        {params(1, 2, 1, 0, 5, 1, 0, 256, 2), 50761, 0x45, 0x0D,
         "Parameters: 96 tpi, ED, 1 sides, wp: no, 5000 kbps, MFM, 304 rpm, 256 tracks\n"},
        {params(0, 2, 2, 1, 1, 0, 0, 256, 1), 50505, 0x3C, 0x01,
         "Parameters: 48 tpi, ED, 2 sides, wp: yes, 300 kbps, FM, 303 rpm, 256 tracks\n"},
    };
    for (const Case& c : cases) {
        const DiskProfile profile = derive_profile(c.p);
        EXPECT_EQ(profile.track_length, c.track_length) << c.summary;
        EXPECT_EQ(profile.disk_flags, c.disk_flags) << c.summary;
        EXPECT_EQ(profile.track_flags, c.track_flags) << c.summary;
        EXPECT_EQ(format_summary(c.p, profile), c.summary);
    }
}

// Every mode-1..3 value is the mode-0 value divided by 0.99, 0.985 and 0.98, truncated; checked
// here with exact integer arithmetic rather than a copy of the tables.
TEST(DeriveProfile, RpmModesScaleLengthAndSpeedTruncated) {
    auto scaled = [](unsigned base, int mode) {
        switch (mode) {
            // For example, 7500 * 100 / 99 = 7575 and 12500 * 1000 / 985 = 12690, matching the
            // tables. The largest product, 50000 * 1000, fits in unsigned.
            case 1: return base * 100 / 99;
            case 2: return base * 1000 / 985;
            case 3: return base * 100 / 98;
            default: return base;
        }
    };
    const unsigned base_lengths[] = {7500, 12500, 50000};
    for (int hole = 0; hole < 3; ++hole) {
        for (int rpm = 0; rpm < 2; ++rpm) {
            for (int mode = 0; mode < 4; ++mode) {
                // Rate 2 with MFM is valid for every hole, so only hole, speed and mode vary.
                const DiskProfile profile = derive_profile(params(1, hole, 2, 0, 2, 1, rpm, 80, mode));
                EXPECT_EQ(profile.track_length, scaled(base_lengths[hole], mode)) << hole << mode;
                EXPECT_EQ(profile.shown_rpm, scaled(rpm == 1 ? 360 : 300, mode)) << rpm << mode;
            }
        }
    }
}

// The flag bytes of known disks, as their images hold them (command-line codes after the path).
TEST(FlagBytes, PackAndUnpackTheBytesOfKnownDisks) {
    struct Case {
        const char* codes;
        DiskFlags disk;
        std::uint8_t disk_byte;
        TrackFlags track;
        std::uint8_t track_byte;
    };
    // This row differs from the second only in protect 0 and 256 tracks. The disk byte loses 0x10,
    // becoming 0x6D, and the track count appears in neither byte.
    const Case cases[] = {
        {"1 0 2 0 2 1 0 80", {1, 0, 2, 0, 0}, 0x09, {2, 1, 0}, 0x0A},
        {"1 2 2 1 3 1 1 80 3", {1, 2, 2, 1, 3}, 0x7D, {3, 1, 1}, 0x2B},
        {"0 0 1 0 2 0 0 40", {0, 0, 1, 0, 0}, 0x00, {2, 0, 0}, 0x02},
        {"1 2 2 0 3 1 1 256 3", {1, 2, 2, 0, 3}, 0x6D, {3, 1, 1}, 0x2B},
        {"0 1 1 0 5 1 0 1 2", {0, 1, 1, 0, 2}, 0x42, {5, 1, 0}, 0x0D},
        {"0 2 2 1 1 0 0 256 1", {0, 2, 2, 1, 1}, 0x3C, {1, 0, 0}, 0x01},
        {"1 0 1 0 0 0 1 77", {1, 0, 1, 0, 0}, 0x01, {0, 0, 1}, 0x20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.codes);
        EXPECT_EQ(pack_disk_flags(c.disk), c.disk_byte);
        EXPECT_EQ(unpack_disk_flags(c.disk_byte), c.disk);
        EXPECT_EQ(pack_track_flags(c.track), c.track_byte);
        EXPECT_EQ(unpack_track_flags(c.track_byte), c.track);
    }
}

// What the reader meets in a damaged image: reserved bits are left out of every field, and a
// field reads back whatever code its bits hold, valid or not.
TEST(FlagBytes, UnpackAnyByte) {
    EXPECT_EQ(disk_flags_reserved, 0x80);
    EXPECT_EQ(track_flags_reserved, 0xD0);
    // 0x89 and 0x09 differ only in the reserved bit 0x80.
    EXPECT_EQ(unpack_disk_flags(0x89), unpack_disk_flags(0x09));
    EXPECT_EQ(unpack_track_flags(0xDA), unpack_track_flags(0x0A));
    // Bits 1 and 2 both set read as hole 3, which no image uses.
    EXPECT_EQ(unpack_disk_flags(0x06).disk_hole, 3);
    // All bits set read as width 1, hole 3, two sides, protected and mode 3, with the reserved bit
    // dropped.
    EXPECT_EQ(unpack_disk_flags(0xFF), (DiskFlags{1, 3, 2, 1, 3}));
    EXPECT_EQ(unpack_track_flags(0x04).data_rate, 4);
    // The low three bits give rate 7, and the reserved bits 0xD0 are dropped.
    EXPECT_EQ(unpack_track_flags(0xFF), (TrackFlags{7, 1, 1}));
}

// Over every valid combination: the flag bytes read back as the codes and use no reserved bit,
// and the shown values follow the codes alone.
TEST(DeriveProfile, FlagBytesPackEveryValidCombination) {
    // The -1 marks the missing code 4, which the loop never uses.
    const int kbps_by_code[] = {500, 300, 250, 1000, -1, 5000};
    for (int tw = 0; tw < 2; ++tw)
    for (int hole = 0; hole < 3; ++hole)
    for (int sides = 1; sides <= 2; ++sides)
    for (int wp = 0; wp < 2; ++wp)
    for (int enc = 0; enc < 2; ++enc)
    for (int rate : {0, 1, 2, 3, 5}) {
        // FM with rate 3 or 5 is invalid and is skipped. This leaves 8 encoding and rate pairs, so
        // the loops cover 24 × 8 × 8 = 1536 combinations.
        if (enc == 0 && rate > 2) continue;
        for (int rpm = 0; rpm < 2; ++rpm)
        for (int mode = 0; mode < 4; ++mode) {
            // One track suffices, because the track count enters neither byte nor any shown value.
            const DiskParameters p = params(tw, hole, sides, wp, rate, enc, rpm, 1, mode);
            const DiskProfile profile = derive_profile(p);
            EXPECT_EQ(unpack_disk_flags(profile.disk_flags),
                      (DiskFlags{tw, hole, sides, wp, mode}));
            EXPECT_EQ(profile.disk_flags & disk_flags_reserved, 0);
            EXPECT_EQ(unpack_track_flags(profile.track_flags), (TrackFlags{rate, enc, rpm}));
            EXPECT_EQ(profile.track_flags & track_flags_reserved, 0);
            EXPECT_EQ(profile.tpi, tw == 1 ? 96 : 48);
            EXPECT_EQ(profile.kbps, kbps_by_code[rate]);
            const char* density = hole == 2 ? "ED" : hole == 1 ? "HD" : enc == 0 ? "SD"
                                : tw == 1 ? "QD" : "DD";
            EXPECT_EQ(profile.density_name, density);
        }
    }
}

}  // namespace
}  // namespace mkzwtk
