/*
 * Tests the page's answers against mkzwtk's and zwtkinfo's own behaviour: argument splitting, the
 * status and line for accepted and refused sets, the JSON texts, the image bytes compared with the
 * file write_image writes, the largest image length, and reports on whole, truncated and overlong
 * files. produce's pieces are gathered by collect and joined before each comparison.
 */
#include "web/page.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "image/image_file.h"

namespace mkzwtk::web {
namespace {

namespace fs = std::filesystem;

// Builds a vector of strings so cases can be written as lists of literals.
std::vector<std::string> words(std::initializer_list<const char*> list) {
    return {list.begin(), list.end()};
}

TEST(SplitArguments, OneArgumentPerLineKeptAsTyped) {
    EXPECT_TRUE(split_arguments("").empty());
    EXPECT_EQ(split_arguments("disk.img"), words({"disk.img"}));
    // Spaces, a leading plus and an empty line all survive as separate arguments.
    EXPECT_EQ(split_arguments("a b\n 1x\n\n+2"), words({"a b", " 1x", "", "+2"}));
    // A trailing line feed gives an empty last argument rather than being dropped.
    EXPECT_EQ(split_arguments("x\n"), words({"x", ""}));
}

TEST(Choose, SaysWhatMkzwtkPrints) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string line;
    };
    // Each set has the output name "d" then the codes; " +1x" is read as 1, as the second
    // summary's 96 tpi shows, and the third set lacks the track count.
    const Case cases[] = {
        {words({"d", "1", "1", "2", "0", "0", "1", "0", "80"}), 0,
         "Parameters: 96 tpi, HD, 2 sides, wp: no, 500 kbps, MFM, 300 rpm, 80 tracks"},
        {words({"d", " +1x", "2", "2", "0", "3", "1", "1", "256", "3"}), 0,
         "Parameters: 96 tpi, ED, 2 sides, wp: no, 1000 kbps, MFM, 367 rpm, 256 tracks"},
        {words({"d", "1", "1", "2", "0", "0", "1", "0"}), 1, "Required parameter missing"},
        {words({"d", "0", "0", "1", "0", "3", "0", "0", "40"}), 8, "Invalid FM data rate"},
        {words({"d", "0", "0", "1", "0", "0", "0", "0", "40", "4"}), 12,
         "Invalid RPM mode parameters"},
    };
    for (const Case& c : cases) {
        const Choice choice = choose(c.arguments);
        EXPECT_EQ(choice.status, c.status) << c.line;
        EXPECT_EQ(choice.line, c.line);
    }
}

TEST(ChoiceJson, RefusedSetsCarryNoDisk) {
    EXPECT_EQ(choice_json(choose(words({"d", "2"}))),
              R"({"status":1,"line":"Required parameter missing"})");
    // One side of one track: the image is 16,035 bytes, 1,031 more than its single 15,004-byte
    // block.
    EXPECT_EQ(choice_json(choose(words({"d", "0", "0", "1", "0", "2", "0", "0", "1"}))),
              "{\"status\":0,\"line\":\"Parameters: 48 tpi, SD, 1 sides, wp: no, 250 kbps, FM, "
              "300 rpm, 1 tracks\",\"sides\":1,\"tracks\":1,\"trackLength\":7500,"
              "\"blockLength\":15004,\"imageLength\":16035}");
}

// The page's image is the file mkzwtk writes, byte for byte, in the same pieces.
int collect(void* into, const std::uint8_t* bytes, std::size_t length) {
    // Copies each piece so the test owns the bytes; returning 0 lets produce continue.
    auto& pieces = *static_cast<std::vector<std::vector<std::uint8_t>>*>(into);
    pieces.emplace_back(bytes, bytes + length);
    return 0;
}

TEST(Produce, HandsOverTheBytesMkzwtkWrites) {
    // The first argument is the output file name, so write_image writes to this path; the random
    // number keeps separate runs apart.
    const fs::path path = fs::temp_directory_path() /
                          ("page_test." + std::to_string(std::random_device{}()) + ".img");
    const Choice choice = choose(words({path.c_str(), "1", "0", "2", "1", "1", "0", "1", "30",
                                        "2"}));
    ASSERT_EQ(choice.status, 0);
    ASSERT_EQ(write_image(choice.parameters, choice.profile), 0);
    std::ifstream in(path, std::ios::binary);
    const std::vector<std::uint8_t> written{std::istreambuf_iterator<char>(in), {}};
    fs::remove(path);

    std::vector<std::vector<std::uint8_t>> pieces;
    ASSERT_EQ(produce(choice, {.take = collect, .context = &pieces}), 0);
    // The image for two sides of 30 tracks is expected to span more than one piece, so this shows
    // the output is split.
    EXPECT_GT(pieces.size(), 1u) << "handed over whole, not a megabyte at a time";
    std::vector<std::uint8_t> image;
    for (const auto& piece : pieces) image.insert(image.end(), piece.begin(), piece.end());
    EXPECT_EQ(image.size(), choice.image_length);
    EXPECT_EQ(image, written);

    pieces.clear();
    // A refused set returns EINVAL and leaves pieces empty, showing the sink is never called.
    EXPECT_EQ(produce(choose(words({"d"})), {.take = collect, .context = &pieces}), EINVAL);
    EXPECT_TRUE(pieces.empty());
}

TEST(LargestImage, IsTheLargestDisksImage) {
    // This disk, with 256 tracks, is the one whose length largest_image_length must equal.
    const Choice largest = choose(words({"d", "1", "2", "2", "0", "3", "1", "1", "256", "3"}));
    EXPECT_EQ(largest_image_length(), largest.image_length);
    EXPECT_EQ(largest_image_length(), 52'247'303u);
}

// zwtkinfo's line from the start of a file and its length; the name escaped as zwtkinfo does.
TEST(Inspect, JudgesTheStartOfAFileOfKnownLength) {
    // One side of two tracks, long enough that 2000 bytes end inside track 0.
    const Choice choice = choose(words({"d", "0", "0", "1", "0", "2", "0", "0", "2"}));
    std::vector<std::vector<std::uint8_t>> pieces;
    ASSERT_EQ(produce(choice, {.take = collect, .context = &pieces}), 0);
    std::vector<std::uint8_t> image;
    for (const auto& piece : pieces) image.insert(image.end(), piece.begin(), piece.end());
    struct Case {
        std::size_t head;
        std::uint64_t length;
        Inspection expected;
    };
    const std::size_t n = image.size();
    // Cases: the whole file; the whole head declared 7 bytes longer, reported as trailing bytes at
    // offset n; a 2000-byte file cut inside track 0; an empty file cut inside the header. Each
    // line starts with the name, its line feed written as \n.
    const Case cases[] = {
        {n, n, {0, "a\\nb.img: " + choice.line}},
        {n, n + 7, {1, "a\\nb.img: not a valid image: 7 bytes after the last track at offset " +
                           std::to_string(n)}},
        {2000, 2000, {1, "a\\nb.img: not a valid image: file ends at offset 2000 inside track 0"}},
        {0, 0, {1, "a\\nb.img: not a valid image: file ends at offset 0 inside the header"}},
    };
    for (const Case& c : cases) {
        const Inspection found =
            inspect("a\nb.img", std::span<const std::uint8_t>(image).first(c.head), c.length);
        EXPECT_EQ(found.status, c.expected.status) << c.expected.line;
        EXPECT_EQ(found.line, c.expected.line);
    }
    // A quote and a backslash in the line are each escaped with a backslash.
    EXPECT_EQ(inspection_json({1, "x: \"y\"\\"}), R"({"status":1,"line":"x: \"y\"\\"})");
}

TEST(TableJson, ListsEveryFieldAndDisk) {
    const std::string json = table_json();
    // rfind from position 0 can match only at the start, so this checks that the JSON begins with
    // the first field.
    EXPECT_EQ(json.rfind("{\"fields\":[{\"name\":\"TRACK_WIDTH\",\"label\":\"Track width\","
                         "\"position\":2,", 0), 0u) << json;
    EXPECT_NE(json.find("{\"value\":5,\"meaning\":\"5000 kbit/s\",\"mfmOnly\":true}"),
              std::string::npos);
    EXPECT_NE(json.find("\"ranged\":true,\"lowest\":1,\"highest\":256"), std::string::npos);
    EXPECT_NE(json.find("{\"name\":\"3.5\\\" 1.44 MB high density\",\"codes\":[1,1,2,0,0,1,0,80]}"),
              std::string::npos);
    // The last 26 characters close the disks list and hold largestImage, the same 52,247,303 as
    // the largest disk above.
    EXPECT_EQ(json.substr(json.size() - 26), "],\"largestImage\":52247303}");
}

}  // namespace
}  // namespace mkzwtk::web
