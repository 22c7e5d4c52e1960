// End-to-end tests of what a replaced image keeps of the old file: its owner, group, mode
// (setuid and setgid included), access list, extended attributes, file flags and other names;
// and what it does not take from its folder (a default access list). The replace is also seen as
// a step, not only as an end state: it really replaced the file (its inode changed, no backup
// made) rather than writing it in place, which would leave the same owner, mode and attributes
// behind; and the mode is given again after the write, which clears setuid for a user without
// CAP_FSETID. Most cases need root (other users, mounts); each skips with the reason where the
// machine refuses, works only inside the test's own folder, and puts back whatever machine state
// it changed.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <linux/fs.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e_support.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

TEST_F(PosixToolTest, ReplacingAnImageKeepsItsIdentity) {
    if (!is_root()) GTEST_SKIP() << "needs root to give images to other users";
    if (!tool_runs_as(other_id, dir_.string())) {
        GTEST_SKIP() << "another user cannot start the tool from where it is built";
    }
    struct Case {
        const char* what;
        mode_t folder_mode;
        mode_t mode;
        bool acl_and_attribute;
        bool hard_link;
        int runner;  // -1: root
    };
    // The case with attributes last: the portable build, which sees none, stops there.
    const Case cases[] = {
        {"user's setuid and setgid image, root replaces it", 0755, S_ISUID | S_ISGID | 0755,
         false, false, -1},
        {"user's setuid and setgid image, a third user replaces it", 0777,
         S_ISUID | S_ISGID | 0777, false, false, other_id},
        {"hard-linked image", 0755, 0644, false, true, -1},
        {"user's image with an ACL entry and a user attribute, root replaces it", 0755, 0640,
         true, false, -1},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.acl_and_attribute && portable_output()) {
            GTEST_SKIP() << "the portable build has no calls for extended attributes (ACLs)";
        }
        const fs::path folder = dir_ / ("case" + std::to_string(++number));
        const fs::path img = folder / "img";
        fs::create_directory(folder);
        set_mode(folder, c.folder_mode);
        write_file(img, "old image");
        set_owner(img, owner_id);
        set_mode(img, c.mode);
        if (c.acl_and_attribute &&
            (!command_succeeds({"setfacl", "-m", "u:" + std::to_string(other_id) + ":rw", img}) ||
             !command_succeeds({"setfattr", "-n", "user.origin", "-v", "kept", img}))) {
            GTEST_SKIP() << "setfacl or setfattr refused here (no ACL or attribute support?)";
        }
        if (c.hard_link) fs::create_hard_link(img, folder / "other");
        const struct stat before = stat_of(img);
        const auto attributes_before = attributes_of(img);
        const auto names_before = sorted_names(folder);

        const auto result = run_tool(small_run(img.lexically_relative(dir_)), dir_.string(),
                                     c.runner < 0 ? RunLimits{} : as_user(c.runner));
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.out, small_summary + "Done\n");
        EXPECT_EQ(result.err, "");
        EXPECT_TRUE(read_file(img) == small_image());
        const struct stat after = stat_of(img);
        EXPECT_EQ(after.st_uid, before.st_uid);
        EXPECT_EQ(after.st_gid, before.st_gid);
        if (c.runner < 0) {
            EXPECT_EQ(after.st_mode, before.st_mode);
        } else {
            // Written in place by someone else: the kernel may drop setuid and setgid, and
            // nothing else changes.
            EXPECT_EQ(after.st_mode & ~mode_t{S_ISUID | S_ISGID},
                      before.st_mode & ~mode_t{S_ISUID | S_ISGID});
        }
        EXPECT_EQ(attributes_of(img), attributes_before);
        if (c.hard_link) {
            EXPECT_EQ(after.st_nlink, 2u);
            EXPECT_TRUE(read_file(folder / "other") == small_image());
        }
        EXPECT_EQ(sorted_names(folder), names_before);
    }
}

// Replaces `folder`/img, which has the file flags `flags`, and checks that the new file has them.
void check_flags_carried(const fs::path& dir, const fs::path& folder, int flags) {
    const fs::path img = folder / "img";
    const auto inode = stat_of(img).st_ino;
    const auto result = run_tool(small_run(img.lexically_relative(dir)), dir.string());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, small_summary + "Done\n");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(read_file(img) == small_image());
    // A new file, not the old one written over: the flags were carried, not kept.
    EXPECT_NE(stat_of(img).st_ino, inode);
    EXPECT_EQ(flags_of(img) & flags, flags) << std::hex << flags_of(img);
    EXPECT_EQ(sorted_names(folder), std::vector<std::string>{"img"});
}

TEST_F(PosixToolTest, ReplacedImageKeepsItsFileFlags) {
    if (portable_output()) GTEST_SKIP() << "file flags are Linux interfaces the portable build leaves out";
    {
        SCOPED_TRACE("no dump, no atime updates, synchronous writes");
        const fs::path folder = dir_ / "flags";
        fs::create_directory(folder);
        write_file(folder / "img", "old image");
        constexpr int flags = FS_NODUMP_FL | FS_NOATIME_FL | FS_SYNC_FL;
        if (const int error = change_flags(folder / "img", flags, true)) {
            GTEST_SKIP() << "chattr +dAS refused here: " << std::strerror(error);
        }
        if (flags_of(folder / "img") == -1 || (flags_of(folder / "img") & flags) != flags) {
            GTEST_SKIP() << "the file system does not keep +dAS";
        }
        check_flags_carried(dir_, folder, flags);
    }
    {
        // No copy-on-write matters for images on btrfs, and can only be set on an empty file.
        SCOPED_TRACE("no copy-on-write on btrfs");
        if (!is_root()) GTEST_SKIP() << "needs root to mount a btrfs";
        const fs::path folder = dir_ / "btrfs";
        const std::string refused =
            mount_new_file_system(path("btrfs.fs"), 128 << 20, {"mkfs.btrfs", "-q"}, folder);
        if (!refused.empty()) GTEST_SKIP() << refused;
        ScopeGuard unmount_it([folder] { unmount(folder); });
        write_file(folder / "img", "");
        ASSERT_EQ(change_flags(folder / "img", FS_NOCOW_FL, true), 0);
        write_file(folder / "img", "old image");
        ASSERT_EQ(flags_of(folder / "img") & FS_NOCOW_FL, FS_NOCOW_FL);
        check_flags_carried(dir_, folder, FS_NOCOW_FL);
    }
}

TEST_F(PosixToolTest, ReplacedImageTakesNoAccessListFromItsFolder) {
    if (portable_output()) {
        GTEST_SKIP() << "the portable build has no calls for extended attributes (ACLs)";
    }
    const fs::path folder = dir_ / "shared";
    fs::create_directory(folder);
    write_file(folder / "img", "old image");
    set_mode(folder / "img", 0640);
    // Set after the image was made, so only a new file in the folder inherits the entry.
    if (!command_succeeds({"setfacl", "-d", "-m", "u:" + std::to_string(owner_id) + ":rw",
                           folder.string()})) {
        GTEST_SKIP() << "setfacl -d refused here (acl tools missing, or no ACL support)";
    }
    write_file(folder / "probe", "");
    const bool inherits = attributes_of(folder / "probe").count("system.posix_acl_access") == 1;
    fs::remove(folder / "probe");
    if (!inherits) GTEST_SKIP() << "new files do not inherit the folder's default ACL here";
    const struct stat before = stat_of(folder / "img");
    const auto attributes_before = attributes_of(folder / "img");
    ASSERT_EQ(attributes_before.count("system.posix_acl_access"), 0u);

    const auto result = run_tool(small_run("shared/img"), dir_.string());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, small_summary + "Done\n");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(read_file(folder / "img") == small_image());
    const struct stat after = stat_of(folder / "img");
    EXPECT_NE(after.st_ino, before.st_ino) << "not replaced: the case shows nothing";
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(attributes_of(folder / "img"), attributes_before);
    EXPECT_EQ(sorted_names(folder), std::vector<std::string>{"img"});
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
