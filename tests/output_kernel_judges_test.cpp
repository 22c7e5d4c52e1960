// End-to-end tests of who decides what the run may open: the kernel, with the rules it applies to
// `echo > PATH`, and nothing else: the sticky-folder protections (fs.protected_symlinks,
// fs.protected_regular, fs.protected_fifos) whether or not the run can read them, mounts that
// follow no links, link chains longer than PATH_MAX, a lease another process holds. Where the
// kernel refuses, the victim is never opened: a FIFO with no reader shows it (a run that opened it
// for writing would wait for a reader forever, and is ended by the timeout wrapped around it).
// Cases that need root, user namespaces or special mounts skip with the reason where the machine
// refuses them, and put back whatever machine state they changed.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>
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

// Mounts a small tmpfs that follows no links on the new folder `mounted`. Result: empty once
// mounted (the caller unmounts it), else why not, for a skip.
std::string mount_nosymfollow_tmpfs(const fs::path& mounted) {
    fs::create_directory(mounted);
    if (mount("tmpfs", mounted.c_str(), "tmpfs", MS_NOSYMFOLLOW, "size=1m") != 0) {
        return std::string("mount -o nosymfollow refused: ") + std::strerror(errno);
    }
    return {};
}

// On a mount that follows no links, `echo > mnt/link` fails with ELOOP and opens nothing. So
// does the run: a FIFO behind the link, with no reader, is never waited on.
TEST_F(PosixToolTest, LinkOnANoSymfollowMountOpensNothingBehindIt) {
    if (!is_root()) GTEST_SKIP() << "needs root to mount a tmpfs";
    const fs::path mounted = dir_ / "mnt";
    if (const std::string why = mount_nosymfollow_tmpfs(mounted); !why.empty()) {
        GTEST_SKIP() << why;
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
    const std::string loop = attach_loop_device(path("backing"));
    if (loop.empty()) GTEST_SKIP() << "losetup cannot attach a loop device here";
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

TEST_F(PosixToolTest, ProtectedSymlinksRefuseAnotherUsersLinkInAStickyFolder) {
    if (!is_root()) GTEST_SKIP() << "needs root: the protection stops root";
    const KernelSetting symlinks("fs/protected_symlinks", "1");
    if (!symlinks.pinned()) GTEST_SKIP() << "fs.protected_symlinks cannot be set here";

    const fs::path sticky = dir_ / "sticky";
    fs::create_directory(sticky);
    set_mode(sticky, S_ISVTX | 0777);
    write_file(path("victim"), "secret");
    const fs::path link = sticky / "link";
    fs::create_symlink(path("victim"), link);
    set_owner(link, owner_id);
    // What `echo > link` meets: the kernel refuses to follow the link.
    const int fd = open(link.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        GTEST_SKIP() << "the kernel follows the link despite fs.protected_symlinks=1";
    }
    ASSERT_EQ(errno, EACCES);

    const auto result = run_tool(small_run("sticky/link"), dir_.string());
    EXPECT_EQ(result.status, 13);
    EXPECT_EQ(result.out, failure_output(small_summary, "sticky/link", "Permission denied"));
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(read_file(path("victim")) == "secret");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    EXPECT_EQ(sorted_names(sticky), std::vector<std::string>{"link"});
}

TEST_F(PosixToolTest, ProtectedRegularAndFifosRefuseFilesPlantedInAStickyFolder) {
    if (!is_root()) GTEST_SKIP() << "needs root: the protection stops root";
    struct Case {
        const char* setting;
        bool fifo;
    };
    for (const Case c : {Case{"protected_regular", false}, Case{"protected_fifos", true}}) {
        SCOPED_TRACE(c.setting);
        const KernelSetting setting(std::string("fs/") + c.setting, "1");
        if (!setting.pinned()) GTEST_SKIP() << "fs." << c.setting << " cannot be set here";

        // Another user plants the name in a sticky folder that everyone may write to.
        const fs::path sticky = dir_ / "sticky";
        fs::create_directory(sticky);
        set_mode(sticky, S_ISVTX | 0777);
        const fs::path planted = sticky / "img";
        if (c.fifo) {
            ASSERT_EQ(mkfifo(planted.c_str(), 0666), 0);
        } else {
            write_file(planted, "planted");
        }
        set_owner(planted, owner_id);
        // No reader is on the FIFO: a run that opened it for writing would wait for one until
        // the time limit ends it. The kernel refuses the open at once, and so must the run.
        const auto result = run_tool(small_run("sticky/img"), dir_.string(),
                                     {.wrapper = {"timeout", "-s", "KILL", "60"}});
        EXPECT_EQ(result.status, 13);
        EXPECT_EQ(result.out, failure_output(small_summary, "sticky/img", "Permission denied"));
        EXPECT_EQ(result.err, "");
        if (!c.fifo) {
            EXPECT_TRUE(read_file(planted) == "planted");
        }
        EXPECT_EQ(stat_of(planted).st_uid, static_cast<uid_t>(owner_id));
        EXPECT_EQ(sorted_names(sticky), std::vector<std::string>{"img"});
        fs::remove_all(sticky);
    }
}

// A private mount namespace for the run in which /proc/sys is an empty tmpfs: the kernel still
// applies its own settings, but the run cannot read them.
bool hide_kernel_settings() {
    return unshare(CLONE_NEWNS) == 0 &&
           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount("none", "/proc/sys", "tmpfs", 0, nullptr) == 0;
}

// The run holds no copy of the kernel's rules: what it may open is the kernel's answer, whether
// or not the run could read the settings behind it.
TEST_F(PosixToolTest, PlantedFileIsJudgedByTheKernelWhateverTheRunCanRead) {
    if (!is_root()) GTEST_SKIP() << "needs root: the protection stops root";
    for (const char* value : {"0", "1"}) {
        SCOPED_TRACE(std::string("kernel settings hidden by a tmpfs over /proc/sys, "
                                 "fs.protected_regular=") + value);
        const KernelSetting regular("fs/protected_regular", value);
        if (!regular.pinned()) GTEST_SKIP() << "fs.protected_regular cannot be set here";
        const fs::path sticky = plant_in_sticky_folder(dir_, "hidden", {{"x.img", "planted"}});
        const auto result = run_tool(small_run("hidden/x.img"), dir_.string(),
                                     {.before_exec = hide_kernel_settings});
        if (result.status == 124) {
            GTEST_SKIP() << "a private mount namespace with a tmpfs over /proc/sys is refused";
        }
        if (std::string(value) == "0") {
            EXPECT_EQ(result.status, 0);
            EXPECT_EQ(result.out, small_summary + "Done\n");
            EXPECT_TRUE(read_file(sticky / "x.img") == small_image());
        } else {
            EXPECT_EQ(result.status, 13);
            EXPECT_EQ(result.out,
                      failure_output(small_summary, "hidden/x.img", "Permission denied"));
            EXPECT_TRUE(read_file(sticky / "x.img") == "planted");
            EXPECT_EQ(stat_of(sticky / "x.img").st_uid, static_cast<uid_t>(owner_id));
        }
        EXPECT_EQ(result.err, "");
        EXPECT_EQ(sorted_names(sticky), std::vector<std::string>{"x.img"});
        fs::remove_all(sticky);
    }
    {
        SCOPED_TRACE("too few descriptors to read the settings");
        // The kernel refuses the file; a run short of descriptors must never take it as 0.
        const KernelSetting regular("fs/protected_regular", "1");
        if (!regular.pinned()) GTEST_SKIP() << "fs.protected_regular cannot be set here";
        const fs::path sticky =
            plant_in_sticky_folder(dir_, "few", {{"x.img", "planted"}, {"h.img", "planted"}});
        fs::create_hard_link(sticky / "h.img", sticky / "h.other");
        const auto names_before = sorted_names(sticky);
        for (const std::string name : {"x.img", "h.img"}) {
            for (long limit = 4; limit <= 10; ++limit) {
                SCOPED_TRACE(name + " with " + std::to_string(limit) + " descriptors");
                const auto result = run_tool(small_run("few/" + name), dir_.string(),
                                             {.open_files_limit = limit});
                EXPECT_NE(result.status, 0);
                EXPECT_EQ(result.out.find("Done"), std::string::npos) << result.out;
                EXPECT_TRUE(read_file(sticky / name) == "planted");
                EXPECT_EQ(sorted_names(sticky), names_before);
            }
        }
    }
}

TEST_F(PosixToolTest, LinkOnAMountThatFollowsNoLinksIsRefusedAsTheKernelRefusesIt) {
    if (!is_root()) GTEST_SKIP() << "needs root to mount a tmpfs";
    const fs::path mounted = dir_ / "mnt";
    if (const std::string why = mount_nosymfollow_tmpfs(mounted); !why.empty()) {
        GTEST_SKIP() << why;
    }
    ScopeGuard unmount_it([mounted] { unmount(mounted); });
    write_file(path("victim"), "secret");
    fs::create_symlink(path("victim"), mounted / "link");
    // What `echo > mnt/link` meets: the kernel will not follow the link.
    const int fd = open((mounted / "link").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        GTEST_SKIP() << "the kernel follows links on a nosymfollow mount";
    }

    const auto result = run_tool(small_run("mnt/link"), dir_.string());
    EXPECT_EQ(result.status, 13);
    EXPECT_EQ(result.out,
              failure_output(small_summary, "mnt/link", "Too many levels of symbolic links"));
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(read_file(path("victim")) == "secret");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(mounted / "link")));
    EXPECT_EQ(sorted_names(mounted), std::vector<std::string>{"link"});
}

TEST_F(PosixToolTest, LinkChainLongerThanPathMaxIsFollowedAsTheKernelDoes) {
    // Each link's text is well under PATH_MAX; joined, the two are longer than it.
    std::string dots;
    for (int i = 0; i < 1500; ++i) dots += "./";
    write_file(path("img"), "old image");
    fs::create_symlink(dots + "img", path("l1"));
    fs::create_symlink(dots + "l1", path("l0"));
    const int fd = open(path("l0").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << "the kernel does not follow the chain: " << std::strerror(errno);
    close(fd);

    const auto result = run_tool(small_run("l0"), dir_.string());
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, small_summary + "Done\n");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(read_file(path("img")) == small_image());
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path("l0"))));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(path("l1"))));
    EXPECT_EQ(entries(), (std::vector<std::string>{"img", "l0", "l1"}));
}

TEST_F(PosixToolTest, ReadLeaseHeldElsewhereIsWaitedForAsEchoWaits) {
    write_file(path("img"), "old image");
    // Another process holds a read lease (as a file server does for its clients), and lets it
    // go a moment after it is told that someone opens the file for writing.
    const std::string img = path("img");
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t holder = fork();
    if (holder == 0) {
        close(ready[0]);
        sigset_t breaking;
        sigemptyset(&breaking);
        sigaddset(&breaking, SIGIO);
        sigprocmask(SIG_BLOCK, &breaking, nullptr);
        const int fd = open(img.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || fcntl(fd, F_SETLEASE, F_RDLCK) != 0) _exit(2);
        const char byte = 1;
        if (write(ready[1], &byte, 1) != 1) _exit(1);
        close(ready[1]);
        const timespec patience{120, 0};
        if (sigtimedwait(&breaking, nullptr, &patience) != SIGIO) _exit(3);
        const timespec moment{0, 200'000'000};
        nanosleep(&moment, nullptr);
        if (fcntl(fd, F_SETLEASE, F_UNLCK) != 0) _exit(4);
        close(fd);
        _exit(0);
    }
    ASSERT_GT(holder, 0);
    close(ready[1]);
    char byte = 0;
    const bool leased = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!leased) {
        wait_tool(holder);
        GTEST_SKIP() << "fcntl(F_SETLEASE) refused here";
    }

    const auto result = run_tool(small_run("img"), dir_.string());
    EXPECT_EQ(wait_tool(holder), 0) << "the lease holder was never told to let go";
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, small_summary + "Done\n");
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(read_file(path("img")) == small_image());
    EXPECT_EQ(entries(), std::vector<std::string>{"img"});
}

}  // namespace
