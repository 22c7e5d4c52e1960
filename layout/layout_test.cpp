/*
 * Checks the layout functions against offsets and lengths worked out by hand, for one and two
 * sides.
 */
#include "layout/layout.h"

#include <gtest/gtest.h>

namespace mkzwtk {
namespace {

// A block's head, side by side: flags bytes first, then the side words, then the track number.
TEST(TrackBlockLayout, HeadPartsFollowEachOtherForOneAndTwoSides) {
    // One side: flags byte at 0, side word at 1 and 2, track number at 3, so a 4-byte head.
    EXPECT_EQ(side_word_offset(1, 0), 1u);
    EXPECT_EQ(track_number_offset(1), 3u);
    EXPECT_EQ(track_block_head_length(1), 4u);
    EXPECT_EQ(side_word_offset(2, 0), 2u);
    EXPECT_EQ(side_word_offset(2, 1), 4u);
    EXPECT_EQ(track_number_offset(2), 6u);
    EXPECT_EQ(track_block_head_length(2), 7u);
}

TEST(TrackBlockLayout, LengthCountsTheHeadAndThePlanes) {
    EXPECT_EQ(track_block_length(1, 7500), 2u * 7500 + 4);
    // Two sides at 7500 bytes: a 7-byte head plus four planes gives 30007, the block stride used
    // below.
    EXPECT_EQ(track_block_length(2, 7500), 4u * 7500 + 7);
    EXPECT_EQ(track_block_length(2, 51020), 4u * 51020 + 7);
}

TEST(ImageLayout, BlocksFollowTheTableOneAfterAnother) {
    EXPECT_EQ(track_table_entry_offset(0), 7u);
    EXPECT_EQ(track_table_entry_offset(255), 1027u);
    // The first block follows the 7-byte header and the 1024-byte table (256 entries of 4 bytes).
    EXPECT_EQ(track_block_offset(2, 7500, 0), 1031u);
    EXPECT_EQ(track_block_offset(2, 7500, 3), 1031u + 3 * 30007);
    EXPECT_EQ(image_length(2, 7500, 4), 1031u + 4 * 30007);
    // With no tracks the image is only header and table.
    EXPECT_EQ(image_length(1, 3125, 0), 1031u);
}

}  // namespace
}  // namespace mkzwtk
