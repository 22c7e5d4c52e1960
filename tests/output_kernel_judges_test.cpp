// End-to-end tests of who decides what the run may open: the kernel, with the rules it applies to
// `echo > PATH`, and nothing else. Where the kernel refuses, the victim is never opened: a FIFO
// with no reader shows it (a run that opened it for writing would wait for a reader forever, and
// is ended by the timeout wrapped around it). Cases that need root, user namespaces or special
// mounts skip with the reason where the machine refuses them.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "e2e_support.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

// A user and group that exist for the kernel only, who plants files, and the user who runs.
constexpr int planter_id = 61010;
constexpr int runner_id = 61011;

// Long enough for a loaded machine, short enough that a run waiting on a FIFO fails the test.
const std::vector<std::string> time_limit = {"timeout", "-s", "KILL", "60"};

bool is_root() {
    return geteuid() == 0;
}

std::vector<std::string> then(std::vector<std::string> words,
                              const std::vector<std::string>& more) {
    words.insert(words.end(), more.begin(), more.end());
    return words;
}

TEST_F(PosixToolTest, PathsEndingInDotsAreFolders) {
    fs::create_directory(path("sub"));
    for (const std::string target : {".", "..", "sub/.", "sub/..", "sub/", "./", "missing/."}) {
        SCOPED_TRACE(target);
        const auto result = run_tool(small_run(target), path("sub"));
        EXPECT_EQ(result.status, 13);
        EXPECT_EQ(result.out, failure_output(small_summary, target, "Is a directory"));
        EXPECT_EQ(result.err, "");
    }
    EXPECT_EQ(entries(), std::vector<std::string>{"sub"});
    EXPECT_TRUE(sorted_names(path("sub")).empty());
}

// A planted file and a planted FIFO in a root's shared sticky folder: `echo >` by another user is
// refused by the kernel (fs.protected_regular, fs.protected_fifos), inside a user namespace too,
// where every owner outside it reads as the overflow id. The run is refused the same way, at once.
TEST_F(PosixToolTest, PlantedFilesAreRefusedInsideAUserNamespaceAsEchoIsRefused) {
    if (!is_root()) GTEST_SKIP() << "needs root to run as other users and pin kernel settings";
    const KernelSetting regular("fs/protected_regular", "1");
    const KernelSetting fifos("fs/protected_fifos", "1");
    if (!regular.pinned() || !fifos.pinned()) {
        GTEST_SKIP() << "fs.protected_regular or fs.protected_fifos cannot be set here";
    }
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    const fs::path sticky = dir_ / "sticky";
    fs::create_directory(sticky);
    ASSERT_EQ(chmod(sticky.c_str(), S_ISVTX | 0777), 0);
    write_file(sticky / "file.img", "planted");
    ASSERT_EQ(mkfifo((sticky / "fifo.img").c_str(), 0666), 0);
    for (const char* name : {"file.img", "fifo.img"}) {
        ASSERT_EQ(chmod((sticky / name).c_str(), 0666), 0);
        ASSERT_EQ(lchown((sticky / name).c_str(), planter_id, planter_id), 0);
    }

    const RunLimits in_namespace{.uid = runner_id, .gid = runner_id,
                                 .wrapper = then(time_limit, {"unshare", "-Ur"})};
    const ToolRun probe = run_tool({}, dir_.string(), in_namespace);
    if (probe.status == 126 || probe.status == 127) {
        GTEST_SKIP() << "another user cannot start the tool from where it is built";
    }
    if (probe.err.find("unshare") != std::string::npos) {
        GTEST_SKIP() << "user namespaces refused here: " << probe.err;
    }
    for (const char* name : {"file.img", "fifo.img"}) {
        SCOPED_TRACE(name);
        const std::string target = std::string("sticky/") + name;
        const auto result = run_tool(small_run(target), dir_.string(), in_namespace);
        EXPECT_EQ(result.status, 13) << "status 137: the run waited on the FIFO";
        EXPECT_EQ(result.out, failure_output(small_summary, target, "Permission denied"));
        EXPECT_EQ(result.err, "");
    }
    EXPECT_TRUE(read_file(sticky / "file.img") == "planted");
    struct stat file {};
    ASSERT_EQ(lstat((sticky / "file.img").c_str(), &file), 0);
    EXPECT_EQ(file.st_uid, static_cast<uid_t>(planter_id));
    EXPECT_EQ(sorted_names(sticky), (std::vector<std::string>{"fifo.img", "file.img"}));
}

// On a mount that follows no links, `echo > mnt/link` fails with ELOOP and opens nothing. So
// does the run: a FIFO behind the link, with no reader, is never waited on.
TEST_F(PosixToolTest, LinkOnANoSymfollowMountOpensNothingBehindIt) {
    if (!is_root()) GTEST_SKIP() << "needs root to mount a tmpfs";
    const fs::path mounted = dir_ / "mnt";
    fs::create_directory(mounted);
    if (mount("tmpfs", mounted.c_str(), "tmpfs", MS_NOSYMFOLLOW, "size=1m") != 0) {
        GTEST_SKIP() << "mount -o nosymfollow refused: " << std::strerror(errno);
    }
    ScopeGuard unmount_it([mounted] { unmount(mounted); });
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0666), 0);
    fs::create_symlink(path("fifo"), mounted / "link");
    const int probe = open((mounted / "link").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (probe >= 0 || errno != ELOOP) {
        if (probe >= 0) close(probe);
        GTEST_SKIP() << "the kernel follows links on a nosymfollow mount";
    }

    const auto result = run_tool(small_run("mnt/link"), dir_.string(), {.wrapper = time_limit});
    EXPECT_EQ(result.status, 13) << "status 137: the run waited on the FIFO behind the link";
    EXPECT_EQ(result.out,
              failure_output(small_summary, "mnt/link", "Too many levels of symbolic links"));
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(sorted_names(mounted), std::vector<std::string>{"link"});
}

// Standard output is another node of the block device the image would go to: the two would
// overwrite each other on the device, as they would through one node.
TEST_F(PosixToolTest, AnotherNodeOfStandardOutputsBlockDeviceIsRefused) {
    if (!is_root()) GTEST_SKIP() << "needs root to set up a loop device";
    write_file(path("backing"), std::string(1 << 20, 'x'));
    const std::string command = "losetup --find --show " + path("backing") + " 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) GTEST_SKIP() << "cannot start losetup";
    char device[256] = {};
    const bool got = std::fgets(device, sizeof device, pipe) != nullptr;
    pclose(pipe);
    if (!got || device[0] != '/') GTEST_SKIP() << "losetup cannot attach a loop device here";
    device[std::strcspn(device, "\n")] = '\0';
    const std::string loop = device;
    ScopeGuard detach([loop] { command_succeeds({"losetup", "--detach", loop}); });
    struct stat node {};
    ASSERT_EQ(stat(loop.c_str(), &node), 0);
    ASSERT_EQ(mknod(path("samedev").c_str(), S_IFBLK | 0600, node.st_rdev), 0);

    Streams streams;
    streams.output = from_file(loop);
    const auto result = run_tool(small_run("samedev"), dir_.string(), {}, streams);
    EXPECT_EQ(result.status, 13);
    // What the run printed went to the device: its first bytes.
    const std::string printed = read_file(loop).substr(0, 4096);
    const std::string expected =
        failure_output(small_summary, "samedev", "it is also standard output");
    EXPECT_EQ(printed.substr(0, expected.size()), expected);
    EXPECT_EQ(printed.find(small_image().substr(0, 64)), std::string::npos);
}

}  // namespace
