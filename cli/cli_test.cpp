/*
 * Tests for the command-line layer: how parse_decimal reads numbers, the order and messages of
 * validate_arguments' checks, the exit codes and lines printed by run, and the one-line message of
 * report_write_failure. Most cases start from the single valid list that args_with builds and
 * change chosen positions, so each case shows one check failing or passing. The run test writes a
 * real image into a fresh temporary directory and removes that directory at the end.
 */
#include "cli/cli.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace mkzwtk {
namespace {

namespace fs = std::filesystem;

// The expected values show the rules: leading blanks and one sign are skipped, digits are read up
// to the first other byte, no digits gives 0, and values out of range stick at the int32 limits.
// For example, "2147483648" gives 2147483647, "-4294967297" gives INT32_MIN, and "\xA0" "1" gives
// 0 because 0xA0 is not a blank.
TEST(ParseDecimal, ReadsLeadingNumberAndIgnoresTheRest) {
    struct Case {
        const char* text;
        std::int32_t value;
    };
    const Case cases[] = {
        {"0", 0},          {"1", 1},           {"80", 80},         {"256", 256},
        {" 1", 1},         {"\t\n\v\f\r 2", 2}, {"+2", 2},          {"-1", -1},
        {"+0", 0},         {"-0", 0},          {"1.5", 1},         {"1x", 1},
        {"12abc34", 12},   {"abc", 0},         {"", 0},            {"+", 0},
        {"-", 0},          {"+-1", 0},         {"- 1", 0},         {"x1", 0},
        {"1 2", 1},        {"007", 7},         {"\xA0" "1", 0},
        {"2147483647", 2147483647},            {"-2147483648", -2147483647 - 1},
        {"2147483648", 2147483647},            {"-2147483649", -2147483647 - 1},
        {"4294967297", 2147483647},            {"-4294967297", -2147483647 - 1},
        {"99999999999999999999999999999", 2147483647},
        {"-99999999999999999999999999999", -2147483647 - 1},
    };
    for (const Case& c : cases) {
        // The quoted text names the failing case, since the table has no labels.
        EXPECT_EQ(parse_decimal(c.text), c.value) << '"' << c.text << '"';
    }
}

// A valid argument list (after the program name) with some positions replaced.
std::vector<const char*> args_with(std::initializer_list<std::pair<std::size_t, const char*>> changes,
                                   bool with_rpm_mode = false) {
    // Positions after the program name: 1 path, 2 track width, 3 disk hole, 4 sides, 5 write
    // protect, 6 data rate, 7 encoding, 8 rpm, 9 tracks, and an optional 10 rpm mode.
    std::vector<const char*> args = {"img", "1", "0", "2", "0", "2", "1", "0", "80"};
    if (with_rpm_mode) args.push_back("0");
    // Positions count from 1, so position 1 is args[0]. Position 10 exists only when with_rpm_mode
    // is true.
    for (const auto& [position, text] : changes) args[position - 1] = text;
    return args;
}

TEST(ValidateArguments, FirstFailedCheckWinsWithItsMessage) {
    struct Case {
        std::vector<const char*> args;
        ExitStatus status;
        const char* message;
    };
    // Eleven entries, one more than the longest valid list, so the count check fires before any
    // "x" is read.
    const std::vector<const char*> eleven = {"i", "x", "x", "x", "x", "x", "x", "x", "x", "x", "x"};
    // Where two values are bad, the earlier check wins: a track width of -1 beats a side count of
    // 3, and 0 tracks beats rpm mode 4. With FM (encoding 0), data rates 3, 5 and -1 are refused.
    // With MFM (encoding 1), 4 and 6 are refused. "4294967297" tracks sticks at INT32_MAX and so
    // is refused instead of wrapping round to 1.
    const Case cases[] = {
        {{}, ExitStatus::missing_parameter, "Required parameter missing\n"},
        {{"img", "1", "0", "2", "0", "2", "1", "0"}, ExitStatus::missing_parameter,
         "Required parameter missing\n"},
        {eleven, ExitStatus::too_many_parameters, "Too many parameters\n"},
        {args_with({{2, "2"}}), ExitStatus::invalid_track_width, "Invalid track width\n"},
        {args_with({{2, "-1"}, {4, "3"}}), ExitStatus::invalid_track_width,
         "Invalid track width\n"},
        {args_with({{3, "3"}}), ExitStatus::invalid_disk_hole, "Invalid disk hole\n"},
        {args_with({{4, "0"}}), ExitStatus::invalid_sides, "Invalid number of sides\n"},
        {args_with({{5, "2"}}), ExitStatus::invalid_write_protect,
         "Invalid write protect value\n"},
        {args_with({{7, "2"}}), ExitStatus::invalid_encoding, "Invalid encoding\n"},
        // The encoding is checked before the data rate, although it stands after it.
        {args_with({{6, "4"}, {7, "2"}}), ExitStatus::invalid_encoding, "Invalid encoding\n"},
        {args_with({{6, "3"}, {7, "0"}}), ExitStatus::invalid_fm_data_rate,
         "Invalid FM data rate\n"},
        {args_with({{6, "5"}, {7, "0"}}), ExitStatus::invalid_fm_data_rate,
         "Invalid FM data rate\n"},
        {args_with({{6, "-1"}, {7, "0"}}), ExitStatus::invalid_fm_data_rate,
         "Invalid FM data rate\n"},
        {args_with({{6, "4"}}), ExitStatus::invalid_mfm_data_rate, "Invalid MFM data rate\n"},
        {args_with({{6, "6"}, {8, "9"}}), ExitStatus::invalid_mfm_data_rate,
         "Invalid MFM data rate\n"},
        {args_with({{8, "2"}}), ExitStatus::invalid_rpm, "Invalid RPM\n"},
        {args_with({{9, "0"}}), ExitStatus::invalid_tracks, "Invalid number of tracks\n"},
        {args_with({{9, "257"}}), ExitStatus::invalid_tracks, "Invalid number of tracks\n"},
        {args_with({{9, "4294967297"}}), ExitStatus::invalid_tracks,
         "Invalid number of tracks\n"},
        {args_with({{10, "4"}}, true), ExitStatus::invalid_rpm_mode,
         "Invalid RPM mode parameters\n"},
        {args_with({{9, "0"}, {10, "4"}}, true), ExitStatus::invalid_tracks,
         "Invalid number of tracks\n"},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        const auto result = validate_arguments(c.args, out);
        // Stops at the first case that is accepted, because std::get would throw on it.
        ASSERT_TRUE(std::holds_alternative<ExitStatus>(result)) << c.message;
        EXPECT_EQ(std::get<ExitStatus>(result), c.status) << c.message;
        EXPECT_EQ(out.str(), c.message);
    }
}

TEST(ValidateArguments, AcceptsValidListsSilently) {
    struct Case {
        std::vector<const char*> args;
        DiskParameters expected;
    };
    // Case three: "abc" reads as 0, giving track width 0, and "zz" gives rpm mode 0. Case five: an
    // empty path is accepted, "1x" gives data rate 1, which FM allows, and the single track is the
    // lowest count allowed.
    const Case cases[] = {
        {args_with({}), {"img", 1, 0, 2, 0, 2, 1, 0, 80, 0}},
        {args_with({{10, "3"}}, true), {"img", 1, 0, 2, 0, 2, 1, 0, 80, 3}},
        // Lenient reading: letters read as 0, blanks and '+' are skipped, junk is ignored.
        {args_with({{2, "abc"}, {3, "+0"}, {4, " 1"}, {10, "zz"}}, true),
         {"img", 0, 0, 1, 0, 2, 1, 0, 80, 0}},
        {args_with({{6, "5"}, {9, "256"}, {8, "1.5"}}), {"img", 1, 0, 2, 0, 5, 1, 1, 256, 0}},
        {args_with({{1, ""}, {6, "1x"}, {7, "0"}, {9, "1"}}), {"", 1, 0, 2, 0, 1, 0, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        const auto result = validate_arguments(c.args, out);
        ASSERT_TRUE(std::holds_alternative<DiskParameters>(result)) << out.str();
        const auto& p = std::get<DiskParameters>(result);
        const auto& e = c.expected;
        EXPECT_EQ(p.output_path, e.output_path);
        // Comparing the fields as two vectors reports every differing field in one failure.
        EXPECT_EQ((std::vector<std::int32_t>{p.track_width, p.disk_hole, p.sides, p.write_protect,
                                             p.data_rate, p.encoding, p.rpm, p.tracks,
                                             p.rpm_mode}),
                  (std::vector<std::int32_t>{e.track_width, e.disk_hole, e.sides,
                                             e.write_protect, e.data_rate, e.encoding, e.rpm,
                                             e.tracks, e.rpm_mode}));
        EXPECT_EQ(out.str(), "");
    }
}

TEST(Run, NoProgramNameCountsAsNoArguments) {
    std::ostringstream out;
    // With argc 0, argv is never read, and the exit code 1 is missing_parameter.
    EXPECT_EQ(run(0, nullptr, out), 1);
    EXPECT_EQ(out.str(), "Required parameter missing\n");
}

TEST(Run, RejectedRunPrintsOnlyTheMessage) {
    // Rpm mode 9 is refused with exit code 12. Nothing but the message is printed, since no
    // summary comes before validation passes.
    const char* argv[] = {"mkzwtk", "img", "1", "0", "2", "0", "2", "1", "0", "80", "9"};
    std::ostringstream out;
    EXPECT_EQ(run(11, argv, out), 12);
    EXPECT_EQ(out.str(), "Invalid RPM mode parameters\n");
}

// A run that reaches the writer: the summary line, then "Done" or the failure line, all printed
// by the run itself.
TEST(Run, PrintsTheSummaryThenDoneOrTheFailure) {
    // A random suffix keeps runs that happen at the same time out of each other's directories.
    const fs::path dir =
        fs::temp_directory_path() / ("cli_test." + std::to_string(std::random_device{}()));
    fs::create_directory(dir);
    const std::string written = (dir / "one.img").string();
    // The "missing" directory is never created, so opening this file fails with ENOENT and the run
    // exits with 13.
    const std::string unwritable = (dir / "missing" / "x.img").string();
    // From the arguments below: width 0 gives 48 tpi, hole 0 gives SD, write protect 0 gives "no",
    // rate 2 with FM gives 250 kbps, rpm 0 gives 300 rpm.
    const std::string summary =
        "Parameters: 48 tpi, SD, 1 sides, wp: no, 250 kbps, FM, 300 rpm, 1 tracks\n";
    struct Case {
        std::string path;
        int status;
        std::string last_line;
    };
    const Case cases[] = {
        {written, 0, "Done\n"},
        {unwritable, 13,
         "Cannot write image file \"" + unwritable + "\": No such file or directory\n"},
    };
    for (const Case& c : cases) {
        const char* argv[] = {"mkzwtk", c.path.c_str(), "0", "0", "1", "0", "2", "0", "0", "1"};
        std::ostringstream out;
        EXPECT_EQ(run(10, argv, out), c.status) << c.path;
        EXPECT_EQ(out.str(), summary + c.last_line);
    }
    // Only the first case's file exists. It holds the 1031 bytes before the track blocks and one
    // single-sided block: two planes of 7500 bytes, plus a flag byte, a two-byte side word and a
    // track number byte.
    EXPECT_EQ(fs::file_size(written), 1031u + 2 * 7500 + 4);
    fs::remove_all(dir);
}

TEST(ReportWriteFailure, OneLineWhateverThePathHolds) {
    std::ostringstream out;
    // The newline, the fake "Done", the quote and the stray 0xFF byte are all escaped, so the
    // report stays on one line and cannot pass for a success line.
    report_write_failure("a\nDone\n\"b\xFF", ENOSPC, out);
    EXPECT_EQ(out.str(),
              "Cannot write image file \"a\\nDone\\n\\\"b\\xFF\": No space left on device\n");
}

TEST(ReportWriteFailure, NamesTheBackupOnTheSameLineWhenOneWasKept) {
    std::ostringstream out;
    // The backup path is escaped the same way. An empty backup path means none was kept, so
    // nothing is added after the error text.
    report_write_failure("img", EDQUOT, out, "/d\nDone/img.mkzwtk-backup");
    EXPECT_EQ(out.str(), "Cannot write image file \"img\": Disk quota exceeded; the old file is "
                         "kept in \"/d\\nDone/img.mkzwtk-backup\"\n");
    std::ostringstream none;
    report_write_failure("img", EDQUOT, none, "");
    EXPECT_EQ(none.str(), "Cannot write image file \"img\": Disk quota exceeded\n");
}

}  // namespace
}  // namespace mkzwtk
