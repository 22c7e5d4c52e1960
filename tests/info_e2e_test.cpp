// End-to-end tests of zwtkinfo on images that mkzwtk made.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "e2e_support.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string word; in >> word;) result.push_back(word);
    return result;
}

// Writes the one-track image (16,035 bytes) at `file` with mkzwtk.
void make_one_track_image(const std::string& file, const fs::path& dir) {
    ASSERT_EQ(run_tool(with_path(file, one_track_codes), dir.string()).status, 0);
}

TEST_F(ToolTest, ZwtkinfoReadsBackTheSummaryMkzwtkPrinted) {
    const std::vector<std::string> vectors[] = {
        words("1 0 2 0 2 1 0 80"),    // MFM, QD, 300 rpm
        words("1 2 2 1 3 1 1 80 3"),  // ED, write-protected, 360 rpm, mode 3
        words("0 0 1 0 2 0 0 40"),    // FM, one side
        largest_disk_codes,
        words("0 1 1 0 5 1 0 1 2"),   // one track, one side, 5000 kbps, mode 2
        words("0 1 2 1 1 0 1 77 1"),  // FM on HD, 360 rpm, mode 1
        words("0 0 2 0 0 1 1 2"),     // DD
    };
    std::vector<std::string> files;
    std::string expected;
    for (const std::vector<std::string>& vector : vectors) {
        // Non-ASCII names ("disk-€N.img") must reach the file system and the output whole.
        const std::string name = "disk-\xE2\x82\xAC" + std::to_string(files.size()) + ".img";
        const auto made = run_tool(with_path(name, vector), dir().string());
        ASSERT_EQ(made.status, 0) << ::testing::PrintToString(vector);
        expected += name + ": " + made.out.substr(0, made.out.find('\n') + 1);
        files.push_back(name);
    }
    const auto result = run_zwtkinfo(files, dir().string());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, expected);
    EXPECT_EQ(result.err, "");
}

TEST_F(ToolTest, ZwtkinfoReportsEveryFileAndFailsOnAnyBadOne) {
    make_one_track_image("good.img", dir());
    write_file(path("short.img"), read_file(path("good.img")).substr(0, 2000));
    std::filesystem::create_directory(path("folder"));
    const auto result =
        run_zwtkinfo({"good.img", "short.img", "missing.img", "folder"}, dir().string());
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out,
              "good.img: " + one_track_summary +
              "short.img: not a valid image: file ends at offset 2000 inside track 0\n"
              "missing.img: cannot read: No such file or directory\n"
              "folder: cannot read: Is a directory\n");
    EXPECT_EQ(result.err, "");
}

TEST_F(ToolTest, ZwtkinfoOptions) {
    make_one_track_image("-x.img", dir());
    const std::string usage = "Usage: zwtkinfo [OPTION]... FILE...\n";
    const std::string unknown = "zwtkinfo: unknown option \"-x.img\" "
                                "(zwtkinfo --help lists the options)\n";
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out;  // a regular expression
        std::string err;
    };
    const Case cases[] = {
        {{"--help"}, 0, "Usage: zwtkinfo \\[OPTION\\]\\.\\.\\. FILE\\.\\.\\.\n[\\s\\S]+\n", ""},
        {{"missing.img", "--version"}, 0, "zwtkinfo \\(mkzwtk\\) [0-9]+\\.[0-9]+\\.[0-9]+\n", ""},
        {{}, 2, "", usage},
        {{"-x.img"}, 2, "", unknown},
        {{"--", "-x.img", "--help"}, 1,
         "-x\\.img: Parameters: .*\n--help: cannot read: .*\n", ""},
        // What Windows users type first; elsewhere "/?" is a file name like any other.
        windows_tools() ? Case{{"/?"}, 0, "Usage: zwtkinfo [\\s\\S]+\n", ""}
                        : Case{{"/?"}, 1, "/\\?: cannot read: .*\n", ""},
        {{"--", "/?"}, 1, "/\\?: cannot read: .*\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const auto result = run_zwtkinfo(c.args, dir().string());
        EXPECT_EQ(result.status, c.status);
        EXPECT_TRUE(std::regex_match(result.out, std::regex(c.out))) << result.out;
        EXPECT_EQ(result.err, c.err);
    }
}

TEST_F(ToolTest, ZwtkinfoReadsStandardInput) {
    make_one_track_image("good.img", dir());
    write_file(path("tail.img"), read_file(path("good.img")) + "tail");
    const auto good =
        run_zwtkinfo({"-"}, dir().string(), {}, {.input = from_file(path("good.img"))});
    EXPECT_EQ(good.status, 0);
    EXPECT_EQ(good.out, "-: " + one_track_summary);
    EXPECT_EQ(good.err, "");
    // Standard input on a regular file: its length comes from its size.
    const auto tail =
        run_zwtkinfo({"-"}, dir().string(), {}, {.input = from_file(path("tail.img"))});
    EXPECT_EQ(tail.status, 1);
    EXPECT_EQ(tail.out, "-: not a valid image: 4 bytes after the last track at offset 16035\n");
}

TEST_F(ToolTest, PrintedNamesCannotForgeLines) {
    // No such files: each name gets its "cannot read" line, whatever the system's reason.
    const std::string names[] = {"bad\ngood.img: " + one_track_summary + "x",
                                 "esc\x1B[2J.img"};
    const std::string printed[] = {"bad\\ngood.img: Parameters: 48 tpi, SD, 1 sides, wp: no, "
                                   "250 kbps, FM, 300 rpm, 1 tracks\\nx: cannot read: ",
                                   "esc\\x1B[2J.img: cannot read: "};
    const auto result = run_zwtkinfo({names[0], names[1]}, dir().string());
    EXPECT_EQ(result.status, 1);
    std::istringstream lines(result.out);
    for (const std::string& start : printed) {
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(line.substr(0, start.size()), start);
    }
    std::string rest;
    EXPECT_FALSE(std::getline(lines, rest)) << "more lines than files: " << rest;
}

TEST_F(PosixToolTest, ZwtkinfoPrintsAnyExistingNameOnOneLine) {
    // A name with a line feed and bytes that are not UTF-8, holding a real image.
    const std::string name = "bad\ngood.img: Parameters: 96 tpi, ED\n\xFF\xC3x.img";
    make_one_track_image(name, dir());
    const auto result = run_zwtkinfo({name}, dir().string());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out,
              "bad\\ngood.img: Parameters: 96 tpi, ED\\n\\xFF\\xC3x.img: " +
                  one_track_summary);
}

TEST_F(PosixToolTest, ASparseFileIsJudgedBySizeNotRead) {
    make_one_track_image("hole.img", dir());
    std::error_code ec;
    fs::resize_file(path("hole.img"), 20ull << 30, ec);  // 20 GiB, nearly all of it a hole
    if (ec) GTEST_SKIP() << "cannot make a 20 GiB sparse file here: " << ec.message();
    // Reading the hole took about a minute of system time; the size is enough.
    RunLimits limits;
    limits.cpu_seconds_limit = 10;
    const auto result = run_zwtkinfo({"hole.img"}, dir().string(), limits);
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "hole.img: not a valid image: " + std::to_string((20ull << 30) - 16035) +
                              " bytes after the last track at offset 16035\n");
}

// Starts a process that writes `image` into the FIFO `fifo`, then zeros for as long as they are
// read, up to 1 GiB. Its status: 0 when a closed reader stopped it, 1 when it wrote everything.
pid_t start_endless_writer(const std::string& fifo, const std::string& image) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    signal(SIGPIPE, SIG_IGN);
    const int fd = open(fifo.c_str(), O_WRONLY);
    if (fd < 0) _exit(2);
    const std::string zeros(65536, '\0');
    std::size_t written = 0;
    for (const std::string* chunk = &image; written < (1u << 30); chunk = &zeros) {
        if (write(fd, chunk->data(), chunk->size()) < 0) _exit(errno == EPIPE ? 0 : 2);
        written += chunk->size();
    }
    _exit(1);
}

TEST_F(PosixToolTest, AnEndlessPipeIsAnsweredAfterTheImage) {
    make_one_track_image("good.img", dir());
    const std::string image = read_file(path("good.img"));
    const std::string line = "not a valid image: data after the last track at offset 16035\n";
    ASSERT_EQ(mkfifo(path("pipe").c_str(), 0600), 0) << std::strerror(errno);
    for (const bool from_standard_input : {false, true}) {
        SCOPED_TRACE(from_standard_input);
        const pid_t writer = start_endless_writer(path("pipe"), image);
        ASSERT_GT(writer, 0);
        RunLimits limits;
        limits.cpu_seconds_limit = 20;  // a reader that does not stop dies instead of hanging
        const auto result =
            from_standard_input
                ? run_zwtkinfo({"-"}, dir().string(), limits, {.input = from_file(path("pipe"))})
                : run_zwtkinfo({"pipe"}, dir().string(), limits);
        // Should zwtkinfo not have opened the FIFO, the writer is still waiting: release it.
        const int release = open(path("pipe").c_str(), O_RDONLY | O_NONBLOCK);
        if (release >= 0) close(release);
        EXPECT_EQ(result.status, 1);
        EXPECT_EQ(result.out, (from_standard_input ? "-: " : "pipe: ") + line);
        EXPECT_EQ(wait_tool(writer), 0) << "the writer was not stopped by zwtkinfo";
    }
}

TEST_F(PosixToolTest, AReportThatCannotBeWrittenFailsWithStatus3) {
    if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
    make_one_track_image("good.img", dir());
    // More lines than the output buffer holds: the failure comes while files are still read.
    const std::vector<std::string> many(400, "good.img");
    struct Case {
        std::vector<std::string> args;
        Stream output;
        std::string err;
    };
    const std::string no_space = "zwtkinfo: cannot write the report: No space left on device\n";
    const std::string closed = "zwtkinfo: cannot write the report: Bad file descriptor\n";
    const Case cases[] = {
        {{"good.img"}, from_file("/dev/full"), no_space},
        {many, from_file("/dev/full"), no_space},
        {{"--help"}, from_file("/dev/full"), no_space},
        {{"good.img"}, closed_stream(), closed},
        {many, closed_stream(), closed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size() == 1 ? c.args[0] : "many files");
        Streams streams;
        streams.output = c.output;
        const auto result = run_zwtkinfo(c.args, dir().string(), {}, streams);
        EXPECT_EQ(result.status, 3);
        EXPECT_EQ(result.err, c.err);
    }
}

TEST_F(PosixToolTest, ZwtkinfoWithClosedStandardDescriptors) {
    make_one_track_image("good.img", dir());
    // Standard input closed: "-" cannot be read, and no file takes its place.
    Streams no_input_streams;
    no_input_streams.input = closed_stream();
    const auto no_input = run_zwtkinfo({"good.img", "-"}, dir().string(), {}, no_input_streams);
    EXPECT_EQ(no_input.status, 1);
    EXPECT_EQ(no_input.out,
              "good.img: " + one_track_summary + "-: cannot read: Bad file descriptor\n");
    // Standard error closed too: the lost report still shows in the status.
    const auto nothing_open = run_zwtkinfo({"good.img"}, dir().string(), {},
                                           {.input = closed_stream(), .output = closed_stream(),
                                            .error = closed_stream()});
    EXPECT_EQ(nothing_open.status, 3);
}

}  // namespace
