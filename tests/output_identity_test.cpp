// End-to-end tests of the replaced image's identity seen as a step, not only as an end state: a
// replace really replaced the file (its inode changed, no backup made) rather than writing it in
// place, which would leave the same owner, mode and attributes behind; and the mode is given again
// after the write, which clears setuid for a user without CAP_FSETID.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "e2e_support.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

constexpr int owner_id = 61040;

struct stat stat_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

bool tool_runs_as(int id, const std::string& cwd) {
    const ToolRun result = run_tool({}, cwd, {.uid = id, .gid = id});
    return result.status != 126 && result.status != 127;
}

TEST_F(PosixToolTest, ReplaceReplacesTheFileAndGivesItsModeAgain) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give images to another user";
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    if (!tool_runs_as(owner_id, dir_.string())) {
        GTEST_SKIP() << "another user cannot start the tool from where it is built";
    }
    struct Case {
        const char* what;
        mode_t mode;
        int runner;  // -1: root
    };
    const Case cases[] = {
        // Root may give any identity: a setuid image is replaced, not written in place.
        {"root replaces a user's setuid and setgid image", S_ISUID | S_ISGID | 0755, -1},
        {"root replaces a user's plain image", 0640, -1},
        // The user's own write clears setuid; the mode is given again before the name.
        {"a user replaces their own setuid image", S_ISUID | 0755, owner_id},
        {"a user replaces their own setuid and setgid image", S_ISUID | S_ISGID | 0750, owner_id},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = dir_ / ("case" + std::to_string(++number));
        fs::create_directory(folder);
        ASSERT_EQ(chown(folder.c_str(), owner_id, owner_id), 0);
        write_file(folder / "img", "old image");
        ASSERT_EQ(chown((folder / "img").c_str(), owner_id, owner_id), 0);
        ASSERT_EQ(chmod((folder / "img").c_str(), c.mode), 0);
        const struct stat before = stat_of(folder / "img");

        const auto result =
            run_tool(small_run(folder.filename() / "img"), dir_.string(),
                     c.runner < 0 ? RunLimits{} : RunLimits{.uid = c.runner, .gid = c.runner});
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_EQ(result.out, small_summary + "Done\n");
        EXPECT_TRUE(read_file(folder / "img") == small_image());
        const struct stat after = stat_of(folder / "img");
        EXPECT_NE(after.st_ino, before.st_ino) << "written in place, not replaced";
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        EXPECT_EQ(sorted_names(folder), std::vector<std::string>{"img"});
    }
}

}  // namespace
