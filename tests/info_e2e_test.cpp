// End-to-end tests of zwtkinfo on images that mkzwtk made.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

using namespace e2e;

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string word; in >> word;) result.push_back(word);
    return result;
}

TEST_F(ToolTest, ZwtkinfoReadsBackTheSummaryMkzwtkPrinted) {
    const char* vectors[] = {
        "1 0 2 0 2 1 0 80",       // MFM, QD, 300 rpm
        "1 2 2 1 3 1 1 80 3",     // ED, write-protected, 360 rpm, mode 3
        "0 0 1 0 2 0 0 40",       // FM, one side
        "1 2 2 0 3 1 1 256 3",    // the largest image
        "0 1 1 0 5 1 0 1 2",      // one track, one side, 5000 kbps, mode 2
        "0 1 2 1 1 0 1 77 1",     // FM on HD, 360 rpm, mode 1
        "0 0 2 0 0 1 1 2",        // DD
    };
    std::vector<std::string> files;
    std::string expected;
    for (const char* vector : vectors) {
        // Non-ASCII names ("disk-€N.img") must reach the file system and the output whole.
        const std::string name = "disk-\xE2\x82\xAC" + std::to_string(files.size()) + ".img";
        const auto made = run_tool(with_path(name, words(vector)), dir().string());
        ASSERT_EQ(made.status, 0) << vector;
        expected += name + ": " + made.out.substr(0, made.out.find('\n') + 1);
        files.push_back(name);
    }
    const auto result = run_zwtkinfo(files, dir().string());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.err, "");
}

TEST_F(ToolTest, ZwtkinfoReportsEveryFileAndFailsOnAnyBadOne) {
    ASSERT_EQ(run_tool({"good.img", "0", "0", "1", "0", "2", "0", "0", "1"}, dir().string()).status,
              0);
    write_file(path("short.img"), read_file(path("good.img")).substr(0, 2000));
    std::filesystem::create_directory(path("folder"));
    const auto result =
        run_zwtkinfo({"good.img", "short.img", "missing.img", "folder"}, dir().string());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              "good.img: Parameters: 48 tpi, SD, 1 sides, wp: no, 250 kbps, FM, 300 rpm, 1 tracks\n"
              "short.img: not a valid image: file ends at offset 2000 inside track 0\n"
              "missing.img: cannot read: No such file or directory\n"
              "folder: cannot read: Is a directory\n");
    EXPECT_EQ(result.err, "");
}

TEST_F(ToolTest, ZwtkinfoWithoutFilesPrintsUsage) {
    const auto result = run_zwtkinfo({}, dir().string());
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "Usage: zwtkinfo FILE...\n");
}

}  // namespace
