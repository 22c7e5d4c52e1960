// End-to-end tests of what another user could do to a run's files while it runs: each opens the
// race window wide (a system call of the run delayed with strace) and looks at what is there
// meanwhile. Skips where strace, FUSE or the file system tools are missing, or when not root.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "e2e_support.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

// A user and a group that exist for the kernel only.
constexpr int stranger_id = 61021;

// Where no unnamed file can be made (NTFS through FUSE, mounted with Unix permissions), the new
// image is first a temporary name in the old file's folder. Replacing a private file, that name
// must be private from its creation, not only once the old file's mode is given to it: another
// user who opens it for writing in between keeps a descriptor that writes into the image after
// it has taken the private file's place. A umask of 0 makes the window plain.
TEST_F(PosixToolTest, TemporaryFileReplacingAPrivateOneIsPrivateFromItsCreation) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root (a FUSE mount, another user's file)";
    const std::string no_strace = why_no_strace();
    if (!no_strace.empty()) GTEST_SKIP() << no_strace;
    if (access("/dev/fuse", R_OK | W_OK) != 0 || !command_succeeds({"which", "ntfs-3g"})) {
        GTEST_SKIP() << "no FUSE here (/dev/fuse or ntfs-3g missing)";
    }
    const fs::path image = dir() / "ntfs.img";
    write_file(image, "");
    fs::resize_file(image, 16 << 20);
    if (!command_succeeds({"mkntfs", "-F", "-q", "-f", image.string()})) {
        GTEST_SKIP() << "mkntfs is missing or failed";
    }
    const fs::path mounted = dir() / "ntfs";
    fs::create_directory(mounted);
    if (!command_succeeds({"ntfs-3g", "-o", "permissions,allow_other", image.string(),
                           mounted.string()})) {
        GTEST_SKIP() << "mounting NTFS through FUSE refused";
    }
    const ScopeGuard unmounted([&] { unmount(mounted); });

    const fs::path target = mounted / "disk.img";
    write_file(target, "private old image");
    ASSERT_EQ(chown(target.c_str(), stranger_id, stranger_id), 0);
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);

    // The owner is given to the new file (fchown) right after it is made: held there for a
    // second, the run shows what its temporary file lets others do before it is the old one's.
    RunLimits limits;
    limits.umask = 0;
    limits.wrapper = strace_with({"-o", "/dev/null", "-e", "inject=fchown:delay_enter=1000000"});
    const pid_t run = start_tool(small_run(target.string()), dir().string(), limits);
    bool seen = false;
    mode_t mode = 0;
    for (int i = 0; i < 400 && !seen; ++i) {
        for (const auto& name : sorted_names(mounted)) {
            struct stat status {};
            if (name.rfind(".disk.img.", 0) == 0 &&
                stat((mounted / name).c_str(), &status) == 0) {
                seen = true;
                mode = status.st_mode & 07777;
            }
        }
        if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(wait_tool(run), 0);
    if (!seen) GTEST_SKIP() << "the file system made the new file with no name: no window";
    EXPECT_EQ(mode & 077, 0U) << "temporary file's mode " << std::oct << mode;
    EXPECT_EQ(read_file(target), small_image());
    struct stat replaced {};
    ASSERT_EQ(stat(target.c_str(), &replaced), 0);
    EXPECT_EQ(replaced.st_mode & 07777, 0600U);
    EXPECT_EQ(replaced.st_uid, static_cast<uid_t>(stranger_id));
}

}  // namespace
