/*
 * Tests write_image in a fresh temporary folder for each test. The written file must match what
 * render_image fills into a buffer of image_length bytes. A path under a folder that does not
 * exist must give ENOENT and leave the folder empty.
 */
#include "image/image_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "image/image.h"
#include "layout/layout.h"

namespace mkzwtk {
namespace {

namespace fs = std::filesystem;

class WriteImage : public ::testing::Test {
protected:
    void SetUp() override {
        // A random suffix keeps runs that share the temporary folder apart, and remove_all in
        // TearDown takes the folder along with whatever a test wrote into it.
        dir_ = fs::temp_directory_path() /
               ("image_file_test." + std::to_string(std::random_device{}()));
        fs::create_directory(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string read_file(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    fs::path dir_;
};

// The file holds the very bytes the image renders to, over several pieces.
TEST_F(WriteImage, TheFileHoldsTheRenderedImage) {
    const DiskParameters p{(dir_ / "disk.img").string(), 1, 0, 2, 0, 2, 1, 0, 80, 0};
    const DiskProfile profile = derive_profile(p);
    std::vector<std::uint8_t> image(image_length(p.sides, profile.track_length, p.tracks));
    ASSERT_EQ(render_image(p, profile, image), 0);
    ASSERT_EQ(write_image(p, profile), 0);
    EXPECT_TRUE(read_file(p.output_path) == std::string(image.begin(), image.end()));
}

TEST_F(WriteImage, UnopenablePathGivesTheReasonAndNoFile) {
    DiskParameters p{(dir_ / "missing" / "x.img").string(), 0, 0, 1, 0, 2, 0, 0, 1, 0};
    DiskProfile profile;
    profile.track_length = 7500;
    EXPECT_EQ(write_image(p, profile), ENOENT);
    // Nothing was created: the sink opens the file only when the first bytes arrive, and that open
    // is what failed.
    EXPECT_TRUE(fs::is_empty(dir_));
}

}  // namespace
}  // namespace mkzwtk
