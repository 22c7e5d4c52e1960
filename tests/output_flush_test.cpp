// End-to-end tests of the flushes: "Done" means the image is on the device under its name, so a
// flush of the file's folder that fails before "Done" fails the run (status 13, with the reason).
// strace puts an error in the place of the chosen fsync (the output file flushes folders with
// fsync and its data with fdatasync). Skips where strace is missing or tracing is refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

TEST_F(PosixToolTest, FailedFolderFlushBeforeDoneFailsTheRun) {
    if (const std::string why = why_no_strace(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* what;
        int links;         // of the old file: 0 none, 1 replaced, 2 written in place
        int fsync;         // the failing fsync, counting from 1
        bool new_image;    // the path holds the new image afterwards (else the old content)
        std::vector<std::string> names;  // left in the folder
    };
    const Case cases[] = {
        // The name is in place when its folder's flush fails: it stays, the run fails.
        {"a new file's name", 0, 1, true, {"img"}},
        {"a replacing name", 1, 1, true, {"img"}},
        // The backup's name fails to be flushed: nothing is touched, the backup goes again.
        {"the backup's name", 2, 1, false, {"img", "other"}},
        // The backup's removal fails to be flushed: the image is written and flushed.
        {"the backup's removal", 2, 2, true, {"img", "other"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.links > 0) write_file(path("img"), "old image");
        if (c.links > 1) fs::create_hard_link(path("img"), path("other"));
        const auto result = run_tool(
            small_run("img"), dir_.string(),
            {.wrapper = strace_with({"-o", "/dev/null", "-e",
                                     "inject=fsync:error=EIO:when=" + std::to_string(c.fsync)})});
        EXPECT_EQ(result.status, 13);
        EXPECT_EQ(result.out, failure_output(small_summary, "img", "Input/output error"));
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(read_file(path("img")) == (c.new_image ? small_image() : "old image"));
        EXPECT_EQ(entries(), c.names);
        for (const auto& name : entries()) fs::remove(dir_ / name);
    }
}

}  // namespace
