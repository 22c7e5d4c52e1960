// End to end: the write benchmark checks PAIRS and keeps to a folder of its own inside DIR,
// which it removes on every path while leaving everything else in DIR as it was.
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

    BenchRun run(const std::vector<std::string>& args) const {
        std::string command = quoted(BENCH_WRITE);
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
    EXPECT_NE(result.out.find("52247303 bytes, 1 pairs a round"), std::string::npos);
    EXPECT_NE(result.out.find("new files:"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("(target <= 0.90)"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("cp + mv median:"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("(target <= 1.00)"), std::string::npos) << result.out;
    EXPECT_EQ(sorted_names(dir_), std::vector<std::string>{"keep"});
    EXPECT_EQ(read_file(dir_ / "keep"), "the caller's file");
}

TEST_F(BenchWriteTest, FailedRunStillRemovesItsFolder) {
    const BenchRun result = run({(root_ / "no-such-tool").string(), dir_.string(), "1"});
    EXPECT_EQ(result.status, 4);
    EXPECT_NE(result.err.find("cannot run"), std::string::npos) << result.err;
    EXPECT_EQ(sorted_names(dir_), std::vector<std::string>{"keep"});
}

TEST_F(BenchWriteTest, MissingDirIsOneLineAndStatus3) {
    const BenchRun result = run({MKZWTK_TOOL, (root_ / "missing").string(), "1"});
    EXPECT_EQ(result.status, 3);
    EXPECT_NE(result.err.find("cannot create a folder in"), std::string::npos) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1);
}

}  // namespace
