// End-to-end tests of the built tool: exact output, exit status and image bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

using namespace e2e;

// Each case writes disk.img with mkzwtk and checks the exit status, the summary followed by
// "Done", empty error output and every byte of the file; the file is removed after each case so
// the next one starts in an empty folder.
TEST_F(ToolTest, ValidArgumentsWriteTheExactImage) {
    struct Case {
        std::vector<std::string> codes;
        std::string summary;
        std::function<std::string()> image;  // what the file must hold, built when it is needed
    };
    // Returns a closure that captures the layout by value, so expected_image runs only when its
    // case is checked, and the largest case can use largest_disk_image, which is built once.
    auto image = [](std::uint8_t disk_flags, std::uint8_t track_flags, int sides,
                    std::uint32_t length, int tracks) {
        return [=] { return expected_image(disk_flags, track_flags, sides, length, tracks); };
    };
    // The last case must match the first: " 1" reads as 1, "+0" and "no" as 0, "2.9" as 2, "80x"
    // as 80, and "zz" gives RPM mode 0, so both runs print the same summary and write image(0x09,
    // 0x0A, 2, 7500, 80).
    const Case cases[] = {
        {{"1", "0", "2", "0", "2", "1", "0", "80"},
         "Parameters: 96 tpi, QD, 2 sides, wp: no, 250 kbps, MFM, 300 rpm, 80 tracks\n",
         image(0x09, 0x0A, 2, 7500, 80)},
        {{"1", "2", "2", "1", "3", "1", "1", "80", "3"},
         "Parameters: 96 tpi, ED, 2 sides, wp: yes, 1000 kbps, MFM, 367 rpm, 80 tracks\n",
         image(0x7D, 0x2B, 2, 51020, 80)},
        {{"0", "0", "1", "0", "2", "0", "0", "40"},
         "Parameters: 48 tpi, SD, 1 sides, wp: no, 250 kbps, FM, 300 rpm, 40 tracks\n",
         image(0x00, 0x02, 1, 7500, 40)},
        {largest_disk_codes, largest_disk_summary, largest_disk_image},
        {{"0", "1", "1", "0", "5", "1", "0", "1", "2"},
         "Parameters: 48 tpi, HD, 1 sides, wp: no, 5000 kbps, MFM, 304 rpm, 1 tracks\n",
         image(0x42, 0x0D, 1, 12690, 1)},
        // Lenient reading: blanks, '+', junk after digits, letters read as 0.
        {{" 1", "+0", "2", "no", "2.9", "1", "0", "80x", "zz"},
         "Parameters: 96 tpi, QD, 2 sides, wp: no, 250 kbps, MFM, 300 rpm, 80 tracks\n",
         image(0x09, 0x0A, 2, 7500, 80)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.summary);
        const auto result = run_tool(with_path("disk.img", c.codes), dir_.string());
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, c.summary + "Done\n");
        EXPECT_EQ(result.err, "");
        const std::string written = read_file(path("disk.img"));
        const std::string expected = c.image();
        // Sizes are compared on their own so that a length mismatch shows both numbers; the byte
        // check uses EXPECT_TRUE so a failure does not print images of up to 52 MB.
        EXPECT_EQ(written.size(), expected.size());
        EXPECT_TRUE(written == expected) << "image bytes differ from the layout";
        std::filesystem::remove(path("disk.img"));
    }
}

// The old file holds 5,000,000 bytes, far more than the 16,035 of the one-track image, so a tool
// that writes over it without truncating leaves a tail that the whole-file comparison catches.
TEST_F(ToolTest, ExistingFileIsReplacedWhole) {
    write_file(path("disk.img"), std::string(5'000'000, 'x'));
    const auto result = run_tool(with_path("disk.img", one_track_codes), dir_.string());
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(read_file(path("disk.img")) == one_track_image());
}

TEST_F(ToolTest, NonAsciiFileNameIsCreatedAndReplaced) {
    const std::string name = "disk-\xC3\xA4\xE2\x82\xAC.img";  // "disk-ä€.img" in UTF-8
    // The first pass (1 track) creates the file and the second (2 tracks) replaces it; after each
    // pass the folder must hold exactly that name, with no temporary or mangled names.
    for (const char* tracks : {"1", "2"}) {
        const auto result =
            run_tool({name, "0", "0", "1", "0", "2", "0", "0", tracks}, dir_.string());
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_EQ(entries(), std::vector<std::string>{name});
    }
    EXPECT_TRUE(read_file(path(name)) == expected_image(0x00, 0x02, 1, 7500, 2));
}

// Each case runs twice: in an empty folder, where no file may appear, and again with "img" holding
// "old image", which must stay unchanged and stay the only entry.
TEST_F(ToolTest, BadArgumentsPrintOneMessageAndTouchNoFile) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    const std::vector<std::string> none;
    // The "4294967297" case is 2^32 + 1, which would read as a valid 1 track if the number were
    // cut to 32 bits; it must be rejected like 257.
    const Case cases[] = {
        {none, "Required parameter missing\n", 1},
        {{"img", "1", "0", "2", "0", "2", "1", "0"}, "Required parameter missing\n", 1},
        {{"img", "9", "9", "9", "9", "9", "9", "9", "9", "9", "9"}, "Too many parameters\n", 2},
        {{"img", "2", "0", "3", "0", "2", "1", "0", "80"}, "Invalid track width\n", 3},
        {{"img", "1", "3", "2", "0", "2", "1", "0", "80"}, "Invalid disk hole\n", 4},
        {{"img", "1", "0", "0", "0", "2", "1", "0", "80"}, "Invalid number of sides\n", 5},
        {{"img", "1", "0", "2", "2", "2", "1", "0", "80"}, "Invalid write protect value\n", 6},
        {{"img", "1", "0", "2", "0", "7", "2", "0", "80"}, "Invalid encoding\n", 7},
        {{"img", "1", "0", "2", "0", "3", "0", "0", "80"}, "Invalid FM data rate\n", 8},
        {{"img", "1", "0", "2", "0", "4", "1", "0", "80"}, "Invalid MFM data rate\n", 9},
        {{"img", "1", "0", "2", "0", "2", "1", "2", "80"}, "Invalid RPM\n", 10},
        {{"img", "1", "0", "2", "0", "2", "1", "0", "257"}, "Invalid number of tracks\n", 11},
        {{"img", "1", "0", "2", "0", "2", "1", "0", "4294967297"}, "Invalid number of tracks\n",
         11},
        {{"img", "1", "0", "2", "0", "2", "1", "0", "80", "4"}, "Invalid RPM mode parameters\n",
         12},
    };
    // The expected status numbers rise in the order of the cases, from 1 for a missing parameter
    // to 12 for bad RPM mode parameters.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.out);
        auto result = run_tool(c.args, dir_.string());
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.out, c.out);
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(entries().empty()) << "a rejected run created a file";

        write_file(path("img"), "old image");
        result = run_tool(c.args, dir_.string());
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(read_file(path("img")), "old image");
        EXPECT_EQ(entries(), std::vector<std::string>{"img"});
        std::filesystem::remove(path("img"));
    }
}

}  // namespace
