#include "image/image.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

namespace mkzwtk {
namespace {

namespace fs = std::filesystem;

class WriteImage : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("image_test." + std::to_string(std::random_device{}()));
        fs::create_directory(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string read_file(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    fs::path dir_;
};

TEST(TrackBlockLength, CountsFlagsWordsNumberAndPlanes) {
    EXPECT_EQ(track_block_length(1, 7500), 2u * 7500 + 4);
    EXPECT_EQ(track_block_length(2, 7500), 4u * 7500 + 7);
    EXPECT_EQ(track_block_length(2, 51020), 4u * 51020 + 7);
}

TEST_F(WriteImage, OneTrackOneSideByteForByte) {
    DiskParameters p{(dir_ / "one.img").string(), 0, 0, 1, 0, 2, 0, 0, 1, 0};
    DiskProfile profile;
    profile.track_length = 7500;
    profile.disk_flags = 0x00;
    profile.track_flags = 0x02;
    ASSERT_EQ(write_image(p, profile), 0);

    std::string expected("ZWTK\x15\x01\x00", 7);
    expected += std::string("\x07\x04\x00\x00", 4);  // entry 0: 1031
    expected += std::string(1020, '\0');              // entries 1 to 255
    expected += std::string("\x02\x00\x00\x00", 4);  // flags, side word, track 0
    expected += std::string(7500, '\x20') + std::string(7500, '\xFF');
    EXPECT_EQ(read_file(p.output_path), expected);
}

TEST_F(WriteImage, UnopenablePathGivesTheReasonAndNoFile) {
    DiskParameters p{(dir_ / "missing" / "x.img").string(), 0, 0, 1, 0, 2, 0, 0, 1, 0};
    DiskProfile profile;
    profile.track_length = 7500;
    EXPECT_EQ(write_image(p, profile), ENOENT);
    EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
}  // namespace mkzwtk
