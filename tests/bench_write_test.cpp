// End to end: the write benchmark checks PAIRS and keeps to a folder of its own inside DIR,
// which it removes on every path while leaving everything else in DIR as it was; and
// durable_write, its plain durable writer, makes or replaces exactly the file it is given.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

namespace fs = std::filesystem;
using e2e::read_file;
using e2e::sorted_names;

struct BenchRun {
    int status = -1;
    std::string out;
    std::string err;
};

std::string quoted(const std::string& text) {
    std::string result = "'";
    for (const char c : text) {
        if (c == '\'') {
            result.append("'\\''");
        } else {
            result.push_back(c);
        }
    }
    result.push_back('\'');
    return result;
}

// Each test: a folder of its own holding DIR (with one file of the caller's in it) and the
// captured output, so DIR's contents can be compared exactly.
class BenchWriteTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "bench_write_test.XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        dir_ = root_ / "dir";
        fs::create_directory(dir_);
        std::ofstream(dir_ / "keep") << "the caller's file";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Runs program (the benchmark by default) with args, in `folder` when one is given.
    BenchRun run(const std::vector<std::string>& args, const fs::path& program = BENCH_WRITE,
                 const fs::path& folder = {}) const {
        std::string command;
        if (!folder.empty()) command = "cd " + quoted(folder.string()) + " && ";
        command.append(quoted(program.string()));
        for (const std::string& arg : args) command.append(" ").append(quoted(arg));
        command.append(" >").append(quoted((root_ / "out").string()));
        command.append(" 2>").append(quoted((root_ / "err").string()));
        const int raw = std::system(command.c_str());
        BenchRun result;
        result.status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        result.out = read_file(root_ / "out");
        result.err = read_file(root_ / "err");
        return result;
    }

    fs::path root_, dir_;
};

TEST_F(BenchWriteTest, RejectsPairsThatAreNotAPositiveWholeNumber) {
    for (const char* pairs : {"0", "-1", "x", "", "3x", "1000001"}) {
        SCOPED_TRACE(pairs);
        const BenchRun result = run({MKZWTK_TOOL, dir_.string(), pairs});
        EXPECT_EQ(result.status, 2);
        EXPECT_EQ(result.out, "");
        EXPECT_NE(result.err.find("PAIRS must be a whole number from 1 to 100000"),
                  std::string::npos)
            << result.err;
        EXPECT_EQ(sorted_names(dir_), std::vector<std::string>{"keep"});
    }
}

TEST_F(BenchWriteTest, MeasuresInItsOwnFolderAndRemovesOnlyThat) {
    const BenchRun result = run({MKZWTK_TOOL, dir_.string(), "1"});
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    // Both rounds, each with its cp sequence, the three medians and the two ratios and targets.
    for (const char* line :
         {"52247303 bytes, 1 pairs a round\n",
          "\nnew file (cp sequence: cp ref new && sync new DIR)\n",
          "\nreplacing the previous file (cp sequence: cp ref tmp && sync tmp && mv tmp target "
          "&& sync DIR)\n",
          "\n  mkzwtk median: ", "\n  cp sequence median: ", "\n  durable_write median: ",
          "\n  mkzwtk / cp sequence: ", "(target <= 0.95: ", "\n  mkzwtk / durable_write: ",
          "(target <= 1.10: ", "\npeak RSS largest: ", "\npeak RSS smallest: "}) {
        SCOPED_TRACE(line);
        EXPECT_NE(result.out.find(line), std::string::npos) << result.out;
    }
    EXPECT_EQ(sorted_names(dir_), std::vector<std::string>{"keep"});
    EXPECT_EQ(read_file(dir_ / "keep"), "the caller's file");
}

TEST_F(BenchWriteTest, FailedRunStillRemovesItsFolder) {
    const BenchRun result = run({(root_ / "no-such-tool").string(), dir_.string(), "1"});
    EXPECT_EQ(result.status, 4);
    EXPECT_NE(result.err.find("cannot run"), std::string::npos) << result.err;
    EXPECT_EQ(sorted_names(dir_), std::vector<std::string>{"keep"});
}

// durable_write is looked for beside the benchmark; a copy of the benchmark alone cannot run it.
TEST_F(BenchWriteTest, MissingDurableWriteFailsAndRemovesItsFolder) {
    const fs::path alone = root_ / "alone";
    fs::create_directory(alone);
    fs::copy_file(BENCH_WRITE, alone / "bench_write");
    const BenchRun result = run({MKZWTK_TOOL, dir_.string(), "1"}, alone / "bench_write");
    EXPECT_EQ(result.status, 4);
    EXPECT_NE(result.err.find("cannot run: " + (alone / "durable_write").string()),
              std::string::npos)
        << result.err;
    EXPECT_EQ(sorted_names(dir_), std::vector<std::string>{"keep"});
}

TEST_F(BenchWriteTest, MissingDirIsOneLineAndStatus3) {
    const BenchRun result = run({MKZWTK_TOOL, (root_ / "missing").string(), "1"});
    EXPECT_EQ(result.status, 3);
    EXPECT_NE(result.err.find("cannot create a folder in"), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
}

TEST_F(BenchWriteTest, DurableWriteMakesOrReplacesTheWholeFile) {
    // Not a multiple of its 1 MiB writes, so the last short write is checked too.
    constexpr std::size_t bytes = 3 * 1024 * 1024 + 5;
    fs::create_directory(dir_ / "sub");
    std::ofstream(dir_ / "sub" / "old.img") << "old content";
    fs::create_hard_link(dir_ / "sub" / "old.img", dir_ / "other-name");
    const struct {
        std::string target;  // as given
        fs::path folder;     // where durable_write runs, when not here
        const char* file;    // where it lands, in dir_
    } cases[] = {
        {(dir_ / "new.img").string(), {}, "new.img"},
        {(dir_ / "sub" / "old.img").string(), {}, "sub/old.img"},  // over an existing file
        {"new.img", dir_, "new.img"},                              // a bare name: here
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const BenchRun result = run({std::to_string(bytes), c.target}, DURABLE_WRITE, c.folder);
        EXPECT_EQ(result.status, 0) << result.err;
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(read_file(dir_ / c.file), std::string(bytes, '\xE5'));
    }
    // The old file was replaced by a new one, not written over: its other name keeps it.
    EXPECT_EQ(read_file(dir_ / "other-name"), "old content");
    EXPECT_EQ(sorted_names(dir_).size(), 4u);  // keep, new.img, other-name, sub: no temporary names
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "sub"), fs::directory_iterator()), 1);
}

TEST_F(BenchWriteTest, DurableWriteRefusesBadArgumentsAndMissingFolders) {
    const std::string target = (dir_ / "x.img").string();
    const struct {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{}, 2, "Usage: durable_write BYTES TARGET"},
        {{"12", target, "extra"}, 2, "Usage: durable_write BYTES TARGET"},
        {{"-1", target}, 2, "Usage: durable_write BYTES TARGET"},
        {{"1k", target}, 2, "Usage: durable_write BYTES TARGET"},
        {{"", target}, 2, "Usage: durable_write BYTES TARGET"},
        {{"12", dir_.string() + "/"}, 2, "TARGET names a file"},
        {{"12", (dir_ / "missing" / "x.img").string()}, 3, "cannot open folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const BenchRun result = run(c.args, DURABLE_WRITE);
        EXPECT_EQ(result.status, c.status);
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
        EXPECT_EQ(sorted_names(dir_), std::vector<std::string>{"keep"});
    }
}

}  // namespace
