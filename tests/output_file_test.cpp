// End-to-end tests of how the tool treats the output file: failures are reported with status 13
// and lose nothing; replacing an image keeps links, modes and devices as they were.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "e2e_support.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

bool make_device(const fs::path& path, unsigned major_number, unsigned minor_number) {
    return mknod(path.c_str(), S_IFCHR | 0666, makedev(major_number, minor_number)) == 0;
}

bool is_char_device(const fs::path& path) {
    return fs::is_character_file(fs::symlink_status(path));
}

struct Fault {
    const char* what;
    std::function<void(const fs::path&)> setup;
    std::string output;
    long file_size_limit;
    std::string reason;
    std::vector<std::string> entries_after;
    std::string old_content;  // content of "img" afterwards, when it existed before
};

// Runs each fault in the test's folder and checks the two lines, the status and what is left.
void check_faults(const ToolTest& test, const std::vector<Fault>& faults) {
    const fs::path& dir = test.dir();
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.what);
        f.setup(dir);
        const auto result = run_tool(small_run(f.output), dir.string(),
                                     {.file_size_limit = f.file_size_limit});
        EXPECT_EQ(result.status, 13);
        EXPECT_EQ(result.out, failure_output(small_summary, f.output, f.reason));
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(test.entries(), f.entries_after);
        if (!f.old_content.empty()) {
            EXPECT_EQ(read_file(dir / "img"), f.old_content);
        }
        if (fs::is_directory(dir / "adir")) {
            EXPECT_TRUE(fs::is_empty(dir / "adir"));
        }
        for (const auto& name : test.entries()) fs::remove_all(dir / name);
    }
}

const auto nothing = [](const fs::path&) {};
const auto old_image = [](const fs::path& dir) { write_file(dir / "img", "old image"); };

TEST_F(ToolTest, UnwritablePathsReportStatus13AndLeaveNoFile) {
    check_faults(*this, {
        {"missing directory", nothing, "nodir/img", -1, "No such file or directory", {}, ""},
        {"directory as path", [](const fs::path& d) { fs::create_directory(d / "adir"); },
         "adir", -1, "Is a directory", {"adir"}, ""},
        {"empty path", nothing, "", -1, "No such file or directory", {}, ""},
    });
}

// A link whose target does not exist: the new file would be made where the link points, a
// place no one looked at, so nothing is made there and the reason says what the path is.
TEST_F(PosixToolTest, LinkThatLeadsNowhereIsRefusedAndNothingMadeWhereItPoints) {
    check_faults(*this, {
        {"link to nothing", [](const fs::path& d) { fs::create_symlink("absent.img", d / "lnk"); },
         "lnk", -1, "it is a symbolic link that leads nowhere (name the file it should lead to)",
         {"lnk"}, ""},
    });
}

// A file with a second name is written in place (every name shows the new image), backed up
// first beside it: a run that finishes leaves no backup and no one else's file touched; a write
// that fails part-way, past the old content's length (a file size limit; on Windows, under Wine,
// it fails mid-write), puts the old content back under both names.
TEST_F(ToolTest, InPlaceWritesAreBackedUpAndAFailedOneIsUndone) {
    std::string old_content;
    for (int i = 0; old_content.size() < 20'000; ++i) {
        old_content += "old image " + std::to_string(i) + "\n";
    }
    write_file(path("img"), old_content);
    fs::create_hard_link(path("img"), path("other"));
    write_file(path("img.mkzwtk-backup"), "someone else's file");

    auto result = run_tool(small_run("img"), dir_.string());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, small_summary + "Done\n");
    EXPECT_TRUE(read_file(path("img")) == small_image());
    EXPECT_TRUE(read_file(path("other")) == small_image());
    EXPECT_EQ(read_file(path("img.mkzwtk-backup")), "someone else's file");
    EXPECT_EQ(entries(), (std::vector<std::string>{"img", "img.mkzwtk-backup", "other"}));

    fs::remove(path("img.mkzwtk-backup"));
    write_file(path("img"), old_content);
    result = run_tool(small_run("img"), dir_.string(), {.file_size_limit = 100'000});
    EXPECT_EQ(result.status, 13);
    // The reason is the system's ("File too large" on Linux).
    const std::string failure = small_summary + "Cannot write image file \"img\": ";
    EXPECT_EQ(result.out.substr(0, failure.size()), failure) << result.out;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(read_file(path("img")) == old_content);
    EXPECT_TRUE(read_file(path("other")) == old_content);
    EXPECT_EQ(entries(), (std::vector<std::string>{"img", "other"}));
}

TEST_F(PosixToolTest, WritesFailingPartWayReportStatus13AndLoseNothing) {
    check_faults(*this, {
        {"new file", nothing, "img", 100'000, "File too large", {}, ""},
        {"existing file", old_image, "img", 100'000, "File too large", {"img"}, "old image"},
        {"existing file behind a link",
         [](const fs::path& d) { old_image(d); fs::create_symlink("img", d / "link"); },
         "link", 100'000, "File too large", {"img", "link"}, "old image"},
    });
}

TEST_F(PosixToolTest, AlwaysFullDeviceReportsNoSpace) {
    if (!make_device(path("full"), 1, 7)) GTEST_SKIP() << "mknod refused: " << strerror(errno);
    const auto result = run_tool(small_run("full"), dir_.string());
    EXPECT_EQ(result.status, 13);
    EXPECT_EQ(result.out, failure_output(small_summary, "full", "No space left on device"));
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(is_char_device(path("full")));
    EXPECT_EQ(entries(), std::vector<std::string>{"full"});
}

TEST_F(PosixToolTest, NullDeviceIsWrittenInPlace) {
    if (!make_device(path("null"), 1, 3)) GTEST_SKIP() << "mknod refused: " << strerror(errno);
    const auto result = run_tool(small_run("null"), dir_.string());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, small_summary + "Done\n");
    EXPECT_TRUE(is_char_device(path("null")));
    EXPECT_EQ(entries(), std::vector<std::string>{"null"});
}

TEST_F(PosixToolTest, LinksAreFollowedAndTheReplacedFileKeepsItsMode) {
    // link -> sub/hop, and sub/hop -> real.img relative to sub/.
    fs::create_directory(path("sub"));
    write_file(path("sub/real.img"), "old image");
    fs::permissions(path("sub/real.img"), fs::perms(0640));
    fs::create_symlink("real.img", path("sub/hop"));
    fs::create_symlink("sub/hop", path("link"));

    const auto result = run_tool(small_run("link"), dir_.string(), {.umask = 077});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, small_summary + "Done\n");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path("link"))));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path("sub/hop"))));
    EXPECT_TRUE(read_file(path("sub/real.img")) == small_image());
    EXPECT_EQ(fs::status(path("sub/real.img")).permissions(), fs::perms(0640));
    EXPECT_EQ(entries(), (std::vector<std::string>{"link", "sub"}));
}

TEST_F(PosixToolTest, NewFileModeHonoursTheUmask) {
    const std::pair<int, unsigned> cases[] = {{022, 0644}, {027, 0640}, {0, 0666}, {077, 0600}};
    for (const auto& [mask, mode] : cases) {
        SCOPED_TRACE(mask);
        const auto result = run_tool(small_run("img"), dir_.string(), {.umask = mask});
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(fs::status(path("img")).permissions(), fs::perms(mode));
        fs::remove(path("img"));
    }
}

TEST_F(PosixToolTest, NameTooLongToExtendIsWrittenWhole) {
    // A name this long leaves no room for a temporary name made from it.
    const std::string name(250, 'n');
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing);
        if (existing) write_file(path(name), "old image");
        const auto result = run_tool(small_run(name), dir_.string());
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, small_summary + "Done\n");
        EXPECT_TRUE(read_file(path(name)) == small_image());
        EXPECT_EQ(entries(), std::vector<std::string>{name});
    }
}

TEST_F(PosixToolTest, ConcurrentRunsEachSucceedAndOneWholeImageRemains) {
    const int track_counts[] = {10, 20, 30, 40};
    std::vector<ToolRun> results(std::size(track_counts));
    std::vector<std::thread> runs;
    for (std::size_t i = 0; i < results.size(); ++i) {
        runs.emplace_back([&, i] {
            std::vector<std::string> codes = small_codes;
            codes.back() = std::to_string(track_counts[i]);
            results[i] = run_tool(with_path("img", codes), dir_.string());
        });
    }
    for (auto& run : runs) run.join();
    for (const ToolRun& result : results) EXPECT_EQ(result.status, 0) << result.out;
    const std::string image = read_file(path("img"));
    bool whole = false;
    for (int tracks : track_counts) whole |= image == expected_image(0x00, 0x02, 1, 7500, tracks);
    EXPECT_TRUE(whole) << "the path holds no complete image (" << image.size() << " bytes)";
    EXPECT_EQ(entries(), std::vector<std::string>{"img"});
}

}  // namespace
