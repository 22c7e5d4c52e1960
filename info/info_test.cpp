#include "info/info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "image/image.h"
#include "layout/layout.h"
#include "profile/profile.h"

namespace mkzwtk {
namespace {

// Judges `bytes` as a file's whole content.
ImageReport inspect_bytes(const std::string& bytes) {
    std::FILE* file = std::tmpfile();
    EXPECT_NE(file, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::rewind(file);
    ImageReport report = inspect_image(file);
    std::fclose(file);
    return report;
}

// A stream with no size to ask for: `bytes`, then with `endless` zero bytes for as long as they
// are read, like a pipe whose writer never stops (up to 16 MiB, so that a reader that does not
// stop fails the test instead of hanging it). Counts what was taken from it.
struct EndlessStream {
    std::string bytes;
    bool endless = false;
    std::size_t served = 0;
};

ssize_t read_endless(void* cookie, char* into, std::size_t size) {
    auto& stream = *static_cast<EndlessStream*>(cookie);
    std::size_t n = 0;
    if (stream.served < stream.bytes.size()) {
        n = std::min(size, stream.bytes.size() - stream.served);
        std::memcpy(into, stream.bytes.data() + stream.served, n);
    } else if (stream.endless && stream.served < stream.bytes.size() + (16u << 20)) {
        n = size;
        std::memset(into, 0, n);
    }
    stream.served += n;
    return static_cast<ssize_t>(n);
}

ImageReport inspect_stream(EndlessStream& stream) {
    std::FILE* file = fopencookie(&stream, "rb", {read_endless, nullptr, nullptr, nullptr});
    EXPECT_NE(file, nullptr);
    ImageReport report = inspect_image(file);
    std::fclose(file);
    return report;
}

// A real image as the writer makes it.
std::string written_image(const DiskParameters& p) {
    const DiskProfile profile = derive_profile(p);
    std::vector<std::uint8_t> image(image_length(p.sides, profile.track_length, p.tracks));
    EXPECT_EQ(render_image(p, profile, image), 0);
    return {image.begin(), image.end()};
}

TEST(InspectImage, WrittenImagesReadBackAsTheirSummary) {
    const DiskParameters cases[] = {
        {"", 1, 0, 2, 0, 2, 1, 0, 4, 0},  {"", 0, 0, 1, 1, 1, 0, 1, 1, 3},
        {"", 1, 2, 2, 1, 5, 1, 1, 3, 2},  {"", 0, 1, 1, 0, 0, 1, 0, 2, 1},
    };
    for (const DiskParameters& p : cases) {
        std::string summary = format_summary(p, derive_profile(p));
        summary.pop_back();
        const ImageReport report = inspect_bytes(written_image(p));
        EXPECT_EQ(report.kind, ImageReport::Kind::well_formed) << report.text;
        EXPECT_EQ(report.text, summary);
    }
}

// Four two-sided MFM tracks at 96 tpi, hole 0: blocks of 30,007 bytes at 1031, 31038, 61045 and
// 91052; 121,059 bytes in all. Disk flags 0x09, track flags 0x0A.
TEST(InspectImage, NamesTheFirstProblemAndWhereItIs) {
    const std::string good = written_image({"", 1, 0, 2, 0, 2, 1, 0, 4, 0});
    ASSERT_EQ(good.size(), 121059u);
    auto set = [](std::size_t offset, char value) {
        return [=](std::string& b) { b[offset] = value; };
    };
    auto cut = [](std::size_t size) { return [=](std::string& b) { b.resize(size); }; };
    struct Corruption {
        std::function<void(std::string&)> change;
        std::string problem;
        std::string stream_problem = "";  // read from a stream, when it says something else
    };
    const Corruption cases[] = {
        {cut(0), "file ends at offset 0 inside the header"},
        {cut(5), "file ends at offset 5 inside the header"},
        // One byte short of the header, and the header whole with no table after it.
        {cut(6), "file ends at offset 6 inside the header"},
        {cut(7), "file ends at offset 7 inside the track table"},
        {cut(500), "file ends at offset 500 inside the track table"},
        {cut(61145), "file ends at offset 61145 inside track 2"},
        {cut(91052), "file ends at offset 91052 inside track 3"},
        {cut(91053), "file ends at offset 91053 inside track 3"},
        {cut(121058), "file ends at offset 121058 inside track 3"},
        {[](std::string& b) { b += '\0'; }, "1 bytes after the last track at offset 121059",
         "data after the last track at offset 121059"},
        {set(0, 'Y'), "bad magic at offset 0"},
        {set(3, 'k'), "bad magic at offset 0"},
        {set(4, 0x16), "unknown version 0x0116 at offset 4"},
        {set(6, static_cast<char>(0x89)), "reserved bit set in disk flags at offset 6"},
        {set(6, 0x0F), "unknown disk hole code 3 at offset 6"},
        // One side instead of two: the second table entry no longer fits the block length.
        {set(6, 0x01), "track 1 offset 31038 at offset 11, expected 16035"},
        {set(6, 0x29), "track 1 offset 31038 at offset 11, expected 31338"},
        {set(7, 0), "track 0 offset 1024 at offset 7, expected 1031"},
        {[](std::string& b) { b.replace(7, 4, 4, '\0'); },
         "track 0 offset 0 at offset 7, expected 1031"},
        {set(19, 0x1F), "track 3 offset 90911 at offset 19, expected 91052"},
        {set(47, 5), "track 10 offset 5 at offset 47, expected 0"},
        {set(1031, 0x0C), "unknown data rate code 4 at offset 1031"},
        {set(1031, 0x1A), "reserved bit set in track flags at offset 1031"},
        {set(1031, 0x03), "data rate code 3 not valid with FM at offset 1031"},
        // Track 0's two flag bytes: each is judged on its own before they are compared.
        {set(1032, 0x1A), "reserved bit set in track flags at offset 1032"},
        {set(1031, 0x2A), "track flags 0x2A at offset 1031 and 0x0A at offset 1032 differ"},
        {set(1032, 0x0B), "track flags 0x0A at offset 1031 and 0x0B at offset 1032 differ"},
        {set(31039, 0x2A), "track flags 0x2A at offset 31039, expected 0x0A"},
        {set(1033, 1), "side word 0x0001 at offset 1033, expected 0"},
        {set(31041, 1), "side word 0x0100 at offset 31040, expected 0"},
        {set(61051, 7), "track number 7 at offset 61051, expected 2"},
        // Lower than expected, as when a block is repeated: track 1's number in track 2's block.
        {set(61051, 1), "track number 1 at offset 61051, expected 2"},
    };
    for (const Corruption& c : cases) {
        std::string bytes = good;
        c.change(bytes);
        const ImageReport report = inspect_bytes(bytes);
        EXPECT_EQ(report.kind, ImageReport::Kind::malformed) << c.problem;
        EXPECT_EQ(report.text, c.problem);
        EndlessStream stream{bytes};
        const ImageReport streamed = inspect_stream(stream);
        EXPECT_EQ(streamed.kind, ImageReport::Kind::malformed) << c.problem;
        EXPECT_EQ(streamed.text, c.stream_problem.empty() ? c.problem : c.stream_problem);
    }
}

TEST(InspectImage, StreamsAreReadNoFurtherThanTheImage) {
    const std::string good = written_image({"", 1, 0, 2, 0, 2, 1, 0, 4, 0});
    EndlessStream exact{good};
    EXPECT_EQ(inspect_stream(exact).kind, ImageReport::Kind::well_formed);

    EndlessStream endless{good, true};
    const ImageReport report = inspect_stream(endless);
    EXPECT_EQ(report.kind, ImageReport::Kind::malformed);
    EXPECT_EQ(report.text, "data after the last track at offset 121059");
    // The image and no more than the reader's and the stream's buffers beyond it.
    EXPECT_LT(endless.served, good.size() + 2 * 65536);
}

TEST(InspectImage, ARegularFileIsJudgedFromItsCurrentPosition) {
    const std::string good = written_image({"", 0, 0, 1, 0, 2, 0, 0, 2, 0});
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const std::string before = "leading bytes another reader took";
    std::fwrite(before.data(), 1, before.size(), file);
    std::fwrite(good.data(), 1, good.size(), file);
    std::fwrite("tail", 1, 4, file);
    std::fseek(file, static_cast<long>(before.size()), SEEK_SET);
    const ImageReport report = inspect_image(file);
    std::fclose(file);
    EXPECT_EQ(report.text, "4 bytes after the last track at offset " +
                               std::to_string(good.size()));
}

// A part of a file held in memory: its length is told, what follows the image is never read.
TEST(InspectImage, AToldLengthIsJudgedWithoutReadingPastTheImage) {
    const std::string good = written_image({"", 1, 0, 2, 0, 2, 1, 0, 4, 0});
    struct Case {
        std::uint64_t file_length;
        ImageReport::Kind kind;
        std::string text;
    };
    const Case cases[] = {
        {good.size(), ImageReport::Kind::well_formed,
         "Parameters: 96 tpi, QD, 2 sides, wp: no, 250 kbps, MFM, 300 rpm, 4 tracks"},
        {good.size() + 20'000'000'000, ImageReport::Kind::malformed,
         "20000000000 bytes after the last track at offset 121059"},
    };
    for (const Case& c : cases) {
        EndlessStream stream{good, true};
        std::FILE* file = fopencookie(&stream, "rb", {read_endless, nullptr, nullptr, nullptr});
        ASSERT_NE(file, nullptr);
        const ImageReport report = inspect_image_of_length(file, c.file_length);
        std::fclose(file);
        EXPECT_EQ(report.kind, c.kind);
        EXPECT_EQ(report.text, c.text);
        EXPECT_LE(stream.served, good.size() + 65536) << "read past the image";
    }
}

TEST(InspectImage, PlaneContentIsNotJudged) {
    std::string bytes = written_image({"", 1, 0, 2, 0, 2, 1, 0, 4, 0});
    bytes[1031 + 7] = 'x';
    bytes[bytes.size() - 1] = 0;
    EXPECT_EQ(inspect_bytes(bytes).kind, ImageReport::Kind::well_formed);
}

TEST(FormatReport, OneLinePerKind) {
    using Kind = ImageReport::Kind;
    EXPECT_EQ(format_report("a.img", {Kind::well_formed, "Parameters: x"}),
              "a.img: Parameters: x\n");
    EXPECT_EQ(format_report("b.img", {Kind::malformed, "bad magic at offset 0"}),
              "b.img: not a valid image: bad magic at offset 0\n");
    EXPECT_EQ(format_report("c.img", {Kind::unreadable, "Permission denied"}),
              "c.img: cannot read: Permission denied\n");
    // A name cannot forge a line of its own.
    EXPECT_EQ(format_report("bad\ngood.img: Parameters: x\nx",
                            {Kind::well_formed, "Parameters: y"}),
              "bad\\ngood.img: Parameters: x\\nx: Parameters: y\n");
}

TEST(RunInfo, OptionsOperandsAndStandardInput) {
    const std::string image = written_image({"", 0, 0, 1, 0, 2, 0, 0, 1, 0});
    const std::string summary =
        "Parameters: 48 tpi, SD, 1 sides, wp: no, 250 kbps, FM, 300 rpm, 1 tracks\n";
    const std::string usage = "Usage: zwtkinfo [OPTION]... FILE...\n";
    struct Case {
        std::vector<const char*> argv;  // after the program name
        int status;
        std::string out_start;  // what standard output starts with
        std::string err;
    };
    const Case cases[] = {
        {{}, 2, "", usage},
        {{"--"}, 2, "", usage},
        {{"--help"}, 0, usage, ""},
        {{"-", "--help", "missing"}, 0, usage, ""},  // options count anywhere before "--"
        {{"--version"}, 0, "zwtkinfo (mkzwtk) ", ""},
        {{"-x", "-"}, 2, "",
         "zwtkinfo: unknown option \"-x\" (zwtkinfo --help lists the options)\n"},
        {{"--he\"lp\n"}, 2, "",
         "zwtkinfo: unknown option \"--he\\\"lp\\n\" (zwtkinfo --help lists the options)\n"},
        {{"-"}, 0, "-: " + summary, ""},
        {{"-", "--", "-", "--help"}, 1,
         "-: " + summary + "-: not a valid image: file ends at offset 0 inside the header\n"
         "--help: cannot read: ", ""},
    };
    for (const Case& c : cases) {
        std::FILE* in = std::tmpfile();
        ASSERT_NE(in, nullptr);
        std::fwrite(image.data(), 1, image.size(), in);
        std::rewind(in);
        std::vector<const char*> argv = {"zwtkinfo"};
        argv.insert(argv.end(), c.argv.begin(), c.argv.end());
        std::ostringstream out;
        std::ostringstream err;
        const std::string what = ::testing::PrintToString(c.argv);
        EXPECT_EQ(run_info(static_cast<int>(argv.size()), argv.data(), in, out, err), c.status)
            << what;
        EXPECT_EQ(out.str().substr(0, c.out_start.size()), c.out_start) << what;
        EXPECT_EQ(err.str(), c.err) << what;
        std::fclose(in);
    }
}

TEST(RunInfo, HelpFitsAnEightyColumnConsole) {
    // A line of exactly 80 columns wraps there and shows a blank line after it.
    const char* argv[] = {"zwtkinfo", "--help"};
    std::ostringstream out;
    std::ostringstream err;
    ASSERT_EQ(run_info(2, argv, stdin, out, err), 0);
    std::istringstream lines(out.str());
    for (std::string line; std::getline(lines, line);) {
        EXPECT_LE(line.size(), 79U) << line;
    }
}

TEST(FinishInfo, AReportThatWasNotWrittenFailsTheRun) {
    std::ostringstream err;
    EXPECT_EQ(finish_info(1, 0, err), 1);
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(finish_info(0, ENOSPC, err), 3);
    EXPECT_EQ(err.str(), "zwtkinfo: cannot write the report: No space left on device\n");
}

}  // namespace
}  // namespace mkzwtk
