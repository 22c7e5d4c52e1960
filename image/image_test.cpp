/*
 * Checks the two ways an image comes out: render_image filling a buffer of exactly image_length
 * bytes, and produce_image handing pieces to a sink callback. The collect sink records each
 * piece's length and the bytes in order, and can fail one chosen call. With it, the tests compare
 * both outputs byte for byte, check how the image is cut into pieces, and check that a sink's
 * error stops production.
 */
#include "image/image.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "layout/layout.h"

namespace mkzwtk {
namespace {

using Bytes = std::vector<std::uint8_t>;

// What a sink was given: every piece's length, and the bytes in order. Fails with `fail_with`
// on call number `fail_at` (counting from 1), if set.
struct Collected {
    std::vector<std::size_t> pieces;
    Bytes bytes;
    // 0 means no call fails, since calls are counted from 1.
    int fail_at = 0;
    int fail_with = 0;
};

int collect(void* context, const std::uint8_t* bytes, std::size_t length) {
    auto& collected = *static_cast<Collected*>(context);
    collected.pieces.push_back(length);
    // A failing call is still counted in pieces, but its bytes are not kept.
    if (static_cast<int>(collected.pieces.size()) == collected.fail_at) return collected.fail_with;
    collected.bytes.insert(collected.bytes.end(), bytes, bytes + length);
    return 0;
}

Bytes rendered(const DiskParameters& p, const DiskProfile& profile) {
    Bytes image(image_length(p.sides, profile.track_length, p.tracks));
    EXPECT_EQ(render_image(p, profile, image), 0);
    return image;
}

TEST(ImageBytes, OneTrackOneSideByteForByteBothWays) {
    const DiskParameters p{"", 0, 0, 1, 0, 2, 0, 0, 1, 0};
    DiskProfile profile;
    profile.track_length = 7500;
    profile.disk_flags = 0x00;
    profile.track_flags = 0x02;

    // The image is spelled out by hand: 7 header bytes, 256 four-byte table entries and a 4-byte
    // block head, then 15,000 plane bytes, so 1031 + 4 + 15000 = 16035 in all.
    std::string text("ZWTK\x15\x01\x00", 7);
    text += std::string("\x07\x04\x00\x00", 4);  // entry 0: 1031
    text += std::string(1020, '\0');              // entries 1 to 255
    text += std::string("\x02\x00\x00\x00", 4);  // flags, side word, track 0
    text += std::string(7500, '\x20') + std::string(7500, '\xFF');
    const Bytes expected(text.begin(), text.end());

    EXPECT_EQ(rendered(p, profile), expected);
    Collected collected;
    ASSERT_EQ(produce_image(p, profile, {.take = collect, .context = &collected}), 0);
    EXPECT_EQ(collected.bytes, expected);
}

// Two-sided MFM at 96 tpi: blocks of 30,007 bytes, 34 to a piece of at most a megabyte.
TEST(ImageBytes, PiecesAreWholeBlocksAndMakeTheRenderedImage) {
    const DiskParameters p{"", 1, 0, 2, 0, 2, 1, 0, 80, 0};
    const DiskProfile profile = derive_profile(p);
    ASSERT_EQ(track_block_length(2, profile.track_length), 30007u);
    const Bytes image = rendered(p, profile);
    // Each block starts with the track flags byte and holds its own track number at
    // track_number_offset.
    for (std::uint32_t t = 0; t < 80; ++t) {
        const std::uint32_t block = track_block_offset(2, profile.track_length, t);
        ASSERT_EQ(image[block + track_number_offset(2)], t) << "track " << t;
        ASSERT_EQ(image[block], profile.track_flags) << "track " << t;
    }

    Collected collected;
    ASSERT_EQ(produce_image(p, profile, {.take = collect, .context = &collected}), 0);
    // The 1031-byte header piece comes first, then 80 blocks as 34 + 34 + 12. 34 × 30,007 =
    // 1,020,238 fits in 1,048,576, while 35 blocks (1,050,245) would not.
    EXPECT_EQ(collected.pieces, (std::vector<std::size_t>{1031, 34 * 30007, 34 * 30007,
                                                          12 * 30007}));
    EXPECT_TRUE(collected.bytes == image);
}

TEST(ImageBytes, ASinkErrorEndsTheProduction) {
    const DiskParameters p{"", 1, 0, 2, 0, 2, 1, 0, 80, 0};
    Collected collected;
    // The first piece goes through and the second fails, so a count of 2 shows production stopped
    // at the failing call.
    collected.fail_at = 2;
    collected.fail_with = ENOSPC;
    EXPECT_EQ(produce_image(p, derive_profile(p), {.take = collect, .context = &collected}),
              ENOSPC);
    EXPECT_EQ(collected.pieces.size(), 2u);
}

TEST(ImageBytes, ABufferOfAnyOtherSizeIsRefusedUntouched) {
    const DiskParameters p{"", 1, 0, 2, 0, 2, 1, 0, 2, 0};
    const DiskProfile profile = derive_profile(p);
    // One byte short and one byte over. The 0x55 fill shows render_image wrote nothing before
    // refusing.
    for (const std::int64_t off : {-1, 1}) {
        Bytes image(static_cast<std::size_t>(
                        static_cast<std::int64_t>(image_length(2, profile.track_length, 2)) + off),
                    0x55);
        EXPECT_EQ(render_image(p, profile, image), EINVAL);
        EXPECT_EQ(image, Bytes(image.size(), 0x55));
    }
}

}  // namespace
}  // namespace mkzwtk
