// End-to-end tests of the output file against a user racing the run: while root writes there,
// another user swaps the names in a folder they may change, to have root write a file it should
// not (one of root's own, or one the user planted) or give a file of root's the image's mode.
// Nothing outside the caller's reach changes. The cases need root; each skips with the reason
// where the machine refuses, works only inside the test's own folder, and puts back whatever
// machine state it changed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e_support.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

// Starts a process that, as user `id`, watches `folder` and swaps every name that appears in it
// for a symbolic link to `victim`, until it is killed. Result: its process id once it watches,
// or -1.
pid_t start_swapper(const fs::path& folder, const fs::path& victim, int id) {
    const std::string folder_text = folder.string();
    const std::string victim_text = victim.string();
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(ready[0]);
        const int watch = inotify_init1(IN_CLOEXEC);
        if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(id)) != 0 ||
            setuid(static_cast<uid_t>(id)) != 0 || chdir(folder_text.c_str()) != 0 ||
            watch < 0 || inotify_add_watch(watch, ".", IN_CREATE) < 0) {
            _exit(1);
        }
        const char byte = 1;
        if (write(ready[1], &byte, 1) != 1) _exit(1);
        close(ready[1]);
        alignas(inotify_event) char events[4096];
        for (;;) {
            const ssize_t length = read(watch, events, sizeof events);
            if (length < 0 && errno == EINTR) continue;
            if (length <= 0) _exit(1);
            for (char* at = events; at < events + length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                struct stat st {};
                // The links it makes itself show up as new names too: leave those alone.
                if (event->len > 0 && lstat(event->name, &st) == 0 && !S_ISLNK(st.st_mode)) {
                    unlink(event->name);
                    if (symlink(victim_text.c_str(), event->name) != 0) _exit(1);
                }
                at += sizeof(inotify_event) + event->len;
            }
        }
    }
    close(ready[1]);
    char byte = 0;
    const bool watching = pid > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (pid > 0 && !watching) {
        kill(pid, SIGKILL);
        wait_tool(pid);
    }
    return watching ? pid : -1;
}

TEST_F(PosixToolTest, NameSwappedForALinkWhileRootWritesChangesNothingOutside) {
    if (!is_root()) GTEST_SKIP() << "needs root: the run under attack is root's";
    // A folder of the user's own holding their setuid, world-writable image, and a file of
    // root's that the user wants to get at.
    const fs::path home = dir_ / "home";
    fs::create_directory(home);
    set_owner(home, owner_id);
    // Made outside and moved in, so that the swapper (which watches for new names) lets it be.
    const auto put_old_image = [this, &home] {
        write_file(path("staged"), "old image");
        set_owner(path("staged"), owner_id);
        set_mode(path("staged"), S_ISUID | 0777);
        fs::rename(path("staged"), home / "img");
    };
    put_old_image();
    write_file(path("victim"), "secret");
    set_mode(path("victim"), 0600);
    const struct stat before = stat_of(path("victim"));

    const pid_t swapper = start_swapper(home, path("victim"), owner_id);
    if (swapper < 0) GTEST_SKIP() << "cannot watch the folder as another user (inotify)";
    ScopeGuard stop_swapper([swapper] {
        kill(swapper, SIGKILL);
        wait_tool(swapper);
    });
    // The race is not won every time: each run either wrote the image under the name or
    // failed with its one line, never said "Done" over a name holding something else.
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        // The largest image first (the longest write), then many short runs.
        const bool large = run == 0;
        put_old_image();
        const auto result =
            run_tool(with_path("home/img", large ? largest_disk_codes : small_codes),
                     dir_.string());
        const std::string& summary = large ? largest_disk_summary : small_summary;
        if (result.status == 0) {
            EXPECT_EQ(result.out, summary + "Done\n");
            EXPECT_TRUE(S_ISREG(stat_of(home / "img").st_mode)) << "Done, but img is no file";
            EXPECT_TRUE(read_file(home / "img") == (large ? largest_disk_image() : small_image()));
        } else {
            EXPECT_EQ(result.status, 13);
            EXPECT_EQ(result.out.rfind(summary + "Cannot write image file", 0), 0u) << result.out;
        }
        EXPECT_EQ(result.err, "");
    }

    const struct stat after = stat_of(path("victim"));
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_TRUE(read_file(path("victim")) == "secret");
}

TEST_F(PosixToolTest, FilesSwappedByTheirOwnerWhileRootLooksAreNeverWritten) {
    if (!is_root()) GTEST_SKIP() << "needs root: the run under attack is root's";
    const KernelSetting regular("fs/protected_regular", "1");
    if (!regular.pinned()) GTEST_SKIP() << "fs.protected_regular cannot be set here";
    const fs::path sticky =
        plant_in_sticky_folder(dir_, "sticky", {{"x.img", "x content"}, {"y", "y content"}});

    // The owner swaps the two names as fast as it can, so that every lookup of the path by the
    // run may find another file than the one before.
    const std::string folder = sticky.string();
    int ready[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t swapper = fork();
    if (swapper == 0) {
        close(ready[0]);
        if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(owner_id)) != 0 ||
            setuid(static_cast<uid_t>(owner_id)) != 0 || chdir(folder.c_str()) != 0) {
            _exit(1);
        }
        for (bool told = false;; told = true) {
            if (renameat2(AT_FDCWD, "x.img", AT_FDCWD, "y", RENAME_EXCHANGE) != 0) _exit(2);
            if (!told) {
                const char byte = 1;
                if (write(ready[1], &byte, 1) != 1) _exit(1);
                close(ready[1]);
            }
        }
    }
    ASSERT_GT(swapper, 0);
    close(ready[1]);
    char byte = 0;
    const bool swapping = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    ScopeGuard stop_swapper([swapper] {
        kill(swapper, SIGKILL);
        wait_tool(swapper);
    });
    if (!swapping) GTEST_SKIP() << "renameat2(RENAME_EXCHANGE) refused here";

    int done = 0;
    int other_outcome = 0;
    std::string first_other;
    for (int run = 0; run < 200; ++run) {
        const auto result = run_tool(small_run("sticky/x.img"), dir_.string());
        if (result.out.find("Done") != std::string::npos) ++done;
        // Refused as planted; a run that found the path changing every time gives up instead.
        if (result.status != 13 ||
            (result.out != failure_output(small_summary, "sticky/x.img", "Permission denied") &&
             result.out != failure_output(small_summary, "sticky/x.img",
                                          "Resource temporarily unavailable"))) {
            if (other_outcome++ == 0) first_other = std::to_string(result.status) + ": " + result.out;
        }
    }
    kill(swapper, SIGKILL);
    EXPECT_EQ(wait_tool(swapper), 128 + SIGKILL) << "the swapper stopped swapping";
    EXPECT_EQ(done, 0) << "runs that wrote a planted file";
    EXPECT_EQ(other_outcome, 0) << "first: " << first_other;
    EXPECT_EQ(sorted_names(sticky), (std::vector<std::string>{"x.img", "y"}));
    std::vector<std::string> contents = {read_file(sticky / "x.img"), read_file(sticky / "y")};
    std::sort(contents.begin(), contents.end());
    EXPECT_EQ(contents, (std::vector<std::string>{"x content", "y content"}));
    EXPECT_EQ(stat_of(sticky / "x.img").st_uid, static_cast<uid_t>(owner_id));
    EXPECT_EQ(stat_of(sticky / "y").st_uid, static_cast<uid_t>(owner_id));
}

}  // namespace
