// End-to-end tests of the backup a file written in place gets: as private as the file (readable
// and writable by the caller alone, whatever the file's mode and access list say), lasting
// (beside the file, else in /var/tmp but never on a file system in memory, else the run fails
// before touching anything), under a name of its own even when the first is taken, and named in
// the failure line when the old content cannot be put back; whole even where every write of it
// is short. A run is stopped at a chosen step with strace (a SIGKILL there, or an error in a
// call's place) to look at the backup it made.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "e2e_support.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

// A user and a group that exist for the kernel only.
constexpr int stranger_id = 61020;

const std::string old_content = "the old image, to be kept safe";

// strace options that kill the run with SIGKILL at its first fsync: the flush of the folder once
// the backup has its name, before the file's first byte changes. (Not counted in writes: a
// sanitizer's runtime makes writes of its own before the summary line.)
std::vector<std::string> killed_once_backed_up() {
    return strace_with({"-o", "/dev/null", "-e", "inject=fsync:signal=SIGKILL:when=1"});
}

// Whether user `uid` (group `gid`, no others) can open `file` with `flags`. Result: 0 or the
// errno of the refusal.
int open_as(const fs::path& file, int uid, int gid, int flags) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(gid)) != 0 ||
            setuid(static_cast<uid_t>(uid)) != 0) {
            _exit(255);
        }
        const int fd = open(file.c_str(), flags | O_CLOEXEC);
        _exit(fd >= 0 ? 0 : errno);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 255;
}

// The names in `folder` that start with `prefix`.
std::vector<std::string> names_starting(const fs::path& folder, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& name : sorted_names(folder)) {
        if (name.rfind(prefix, 0) == 0) found.push_back(name);
    }
    return found;
}

// Two links, so the image is written in place and backed up first.
void old_file_with_two_links(const ToolTest& test, mode_t mode) {
    write_file(test.path("img"), old_content);
    ASSERT_EQ(chmod(test.path("img").c_str(), mode), 0);
    fs::create_hard_link(test.path("img"), test.path("other"));
}

// A file whose access list keeps a user out, or lets a group member only read, while its mode
// alone would let them in: the backup of it must keep them out as well.
TEST_F(PosixToolTest, BackupIsNoOpenerThanTheFileWhateverItsAccessList) {
    if (!is_root()) GTEST_SKIP() << "needs root to try the backup as other users";
    if (const std::string why = why_no_strace(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    struct Case {
        const char* what;
        mode_t mode;
        std::string acl;  // setfacl -m
        int uid;
        int gid;
        int flags;  // the open the file's rights refuse
        std::string folder_acl;  // setfacl -d -m on the folder once the file is made, or empty
    };
    const std::string stranger = std::to_string(stranger_id);
    const Case cases[] = {
        {"a user the list keeps out reads", 0644, "u:" + stranger + ":---", stranger_id,
         stranger_id, O_RDONLY, ""},
        {"a group member who may only read writes", 0660,
         "g::r--,u:" + stranger + ":rw-,m::rw-", stranger_id + 100, 0, O_WRONLY, ""},
        // A new file in the folder would get the entry: the backup must not.
        {"the folder's default list lets a user in", 0600, "u:" + stranger + ":---",
         stranger_id, stranger_id, O_RDONLY, "u:" + stranger + ":rw-"},
    };
    ScopeGuard no_default_list([this] { command_succeeds({"setfacl", "-k", dir_.string()}); });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        old_file_with_two_links(*this, c.mode);
        if (!command_succeeds({"setfacl", "-m", c.acl, path("img")})) {
            GTEST_SKIP() << "setfacl refused here (acl tools missing, or no ACL support)";
        }
        ASSERT_NE(open_as(path("img"), c.uid, c.gid, c.flags), 0) << "the list lets them in";
        if (!c.folder_acl.empty()) {
            ASSERT_TRUE(command_succeeds({"setfacl", "-d", "-m", c.folder_acl, dir_.string()}));
        }

        const auto result = run_tool(small_run("img"), dir_.string(),
                                     {.wrapper = killed_once_backed_up()});
        ASSERT_EQ(result.status, 128 + SIGKILL) << result.out;
        const fs::path backup = path("img.mkzwtk-backup");
        ASSERT_TRUE(fs::exists(backup)) << "no backup beside the file";
        EXPECT_TRUE(read_file(backup) == old_content);
        EXPECT_EQ(open_as(backup, c.uid, c.gid, c.flags), EACCES);
        struct stat status {};
        ASSERT_EQ(stat(backup.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0600u);
        EXPECT_EQ(status.st_uid, 0u);
        // Linux's build removes an access list the backup inherits. The portable build cannot
        // see one: the mode 0600 makes it the list's mask, so that its entries grant nothing
        // (the open above is refused either way).
        if (!portable_output()) {
            EXPECT_LT(getxattr(backup.c_str(), "system.posix_acl_access", nullptr, 0), 0);
        }
        for (const auto& name : sorted_names(dir_)) fs::remove(dir_ / name);
    }
}

// The backup of a file reached through a descriptor (no folder to put it beside) goes to
// /var/tmp, which lasts through a reboot, not to /tmp; where /var/tmp is a file system in memory
// the run fails before touching the file. A taken backup name beside the file sends the backup
// to the next name beside it, not away from it.
TEST_F(PosixToolTest, BackupGoesWhereItLastsOrTheRunFailsFirst) {
    if (portable_output()) GTEST_SKIP() << "the portable build cannot tell descriptor links";
    if (!is_root()) GTEST_SKIP() << "needs root to mount over /var/tmp in a namespace";
    if (const std::string why = why_no_strace(); !why.empty()) GTEST_SKIP() << why;
    {
        SCOPED_TRACE("a taken name beside the file");
        old_file_with_two_links(*this, 0644);
        write_file(path("img.mkzwtk-backup"), "someone else's");
        const auto result = run_tool(small_run("img"), dir_.string(),
                                     {.wrapper = killed_once_backed_up()});
        ASSERT_EQ(result.status, 128 + SIGKILL) << result.out;
        EXPECT_TRUE(read_file(path("img.mkzwtk-backup")) == "someone else's");
        ASSERT_TRUE(fs::exists(path("img.mkzwtk-backup-2")));
        EXPECT_TRUE(read_file(path("img.mkzwtk-backup-2")) == old_content);
        for (const auto& name : sorted_names(dir_)) fs::remove(dir_ / name);
    }
    old_file_with_two_links(*this, 0644);
    const int fd = open(path("img").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ScopeGuard close_it([fd] { close(fd); });
    {
        SCOPED_TRACE("through a descriptor");
        const auto tmp_before = names_starting("/tmp", "mkzwtk.mkzwtk-backup");
        const auto var_before = names_starting("/var/tmp", "mkzwtk.mkzwtk-backup");
        // The run's backup in /var/tmp goes with the case, whichever check fails first.
        ScopeGuard remove_made([var_before] {
            for (const auto& name : names_starting("/var/tmp", "mkzwtk.mkzwtk-backup")) {
                if (std::find(var_before.begin(), var_before.end(), name) == var_before.end()) {
                    std::error_code ignored;
                    fs::remove(fs::path("/var/tmp") / name, ignored);
                }
            }
        });
        const auto result = run_tool(small_run("/dev/fd/3"), dir_.string(),
                                     {.fd3 = fd, .wrapper = killed_once_backed_up()});
        ASSERT_EQ(result.status, 128 + SIGKILL) << result.out;
        EXPECT_EQ(names_starting("/tmp", "mkzwtk.mkzwtk-backup"), tmp_before);
        const auto var_after = names_starting("/var/tmp", "mkzwtk.mkzwtk-backup");
        std::vector<std::string> made;
        for (const auto& name : var_after) {
            if (std::find(var_before.begin(), var_before.end(), name) == var_before.end()) {
                made.push_back(name);
            }
        }
        ASSERT_EQ(made.size(), 1u) << "no backup in /var/tmp";
        EXPECT_TRUE(read_file(fs::path("/var/tmp") / made[0]) == old_content);
        EXPECT_TRUE(read_file(path("img")) == old_content);
    }
    {
        SCOPED_TRACE("through a descriptor, /var/tmp in memory");
        const auto in_memory = [] {
            return unshare(CLONE_NEWNS) == 0 &&
                   mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   mount("tmpfs", "/var/tmp", "tmpfs", 0, "size=16m") == 0;
        };
        const auto result =
            run_tool(small_run("/dev/fd/3"), dir_.string(), {.fd3 = fd, .before_exec = in_memory});
        if (result.status == 124) GTEST_SKIP() << "a mount namespace with a tmpfs is refused";
        EXPECT_EQ(result.status, 13);
        EXPECT_EQ(result.out,
                  failure_output(small_summary, "/dev/fd/3",
                                 "no place that lasts for a backup of the old file (beside it or "
                                 "in /var/tmp)"));
        EXPECT_TRUE(read_file(path("img")) == old_content);
    }
    EXPECT_EQ(entries(), (std::vector<std::string>{"img", "other"}));
}

// The write fails (no room), and so does putting the old content back: the path is torn, and the
// one failure line says where the old content is.
TEST_F(PosixToolTest, RestoreThatCannotBeDoneNamesTheBackup) {
    if (const std::string why = why_no_strace(); !why.empty()) GTEST_SKIP() << why;
    old_file_with_two_links(*this, 0644);
    // ftruncate: the backup's (1), the image cut to length (2), the old content's length (3).
    const auto result = run_tool(
        small_run("img"), dir_.string(),
        {.wrapper = strace_with({"-o", "/dev/null", "-e",
                                 "inject=ftruncate:error=EDQUOT:when=2+"})});
    const std::string backup = (fs::canonical(dir_) / "img.mkzwtk-backup").string();
    EXPECT_EQ(result.status, 13);
    EXPECT_EQ(result.out, failure_output(small_summary, "img",
                                         "Disk quota exceeded; the old file is kept in \"" +
                                             backup + "\""));
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(read_file(backup) == old_content);
}

// A file too big for the file size limit, written in place: the backup's copy passes the limit.
// That fails the run with one line ("File too large"), never kills it with SIGXFSZ.
TEST_F(PosixToolTest, FileSizeLimitFailsTheBackupWithALineNotASignal) {
    const std::string big(200'000, 'b');
    write_file(path("img"), big);
    fs::create_hard_link(path("img"), path("other"));
    const auto result =
        run_tool(with_path("img", one_track_codes), dir_.string(),
                 {.wrapper = {"prlimit", "--fsize=100000", "--core=0"}});
    if (result.status == 127) GTEST_SKIP() << "prlimit is missing";
    EXPECT_EQ(result.status, 13) << "status 153: ended by SIGXFSZ";
    EXPECT_EQ(result.out, failure_output(one_track_summary, "img", "File too large"));
    EXPECT_TRUE(read_file(path("img")) == big);
    EXPECT_EQ(entries(), (std::vector<std::string>{"img", "other"}));
}


#ifdef MKZWTK_SHORT_PWRITE_SHIM
// Old content of several copy chunks, longer than one, with no two chunks alike.
std::string long_old_content() {
    std::string text(700'000, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
    return text;
}

TEST_F(PosixToolTest, BackupIsWholeWhenEveryWriteOfItIsShort) {
    if (const std::string why = why_no_strace(); !why.empty()) GTEST_SKIP() << why;
    const std::string old = long_old_content();
    const std::string mark = dir_.string() + ".shortened";
    // The shim in every run (and in strace, which writes nothing with pwrite).
    const auto preload = [mark] {
        return setenv("LD_PRELOAD", MKZWTK_SHORT_PWRITE_SHIM, 1) == 0 &&
               setenv("MKZWTK_SHORT_PWRITE_MARK", mark.c_str(), 1) == 0;
    };
    ScopeGuard forget_mark([mark] { fs::remove(mark); });
    struct Case {
        const char* what;
        bool killed;  // once the backup has its name
    };
    for (const Case c : {Case{"killed once backed up", true}, Case{"a whole run", false}}) {
        SCOPED_TRACE(c.what);
        for (const auto& name : sorted_names(dir_)) fs::remove(dir_ / name);
        fs::remove(mark);
        write_file(path("img"), old);
        fs::create_hard_link(path("img"), path("other"));
        const auto result = run_tool(
            small_run("img"), dir_.string(),
            {.wrapper = c.killed ? killed_once_backed_up() : std::vector<std::string>{},
             .before_exec = preload});
        if (result.err.find("runtime does not come first") != std::string::npos) {
            GTEST_SKIP() << "a sanitizer build takes no preloaded library";
        }
        EXPECT_TRUE(fs::exists(mark)) << "no pwrite was shortened";
        if (c.killed) {
            ASSERT_EQ(result.status, 128 + SIGKILL) << result.out << result.err;
            ASSERT_TRUE(fs::exists(path("img.mkzwtk-backup")));
            EXPECT_TRUE(read_file(path("img.mkzwtk-backup")) == old) << "the backup is not whole";
        } else {
            EXPECT_EQ(result.status, 0) << result.out << result.err;
            EXPECT_TRUE(read_file(path("img")) == small_image());
            EXPECT_EQ(sorted_names(dir_), (std::vector<std::string>{"img", "other"}));
        }
    }
}
#endif

}  // namespace
