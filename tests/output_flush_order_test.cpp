// End-to-end tests of the output file's flushes and the steps around its names, read off the
// order of the system calls strace shows (a power cut would test the same): every name given or
// removed (a new image, a backup, the backup's removal) is followed by a flush of a folder
// descriptor, or of the whole file system, before "Done"; the old content put back after a
// failed write is flushed before its backup goes; a block device is flushed; an interrupted flush
// is made again; an error closing the new file before the rename fails the run; the /proc way of
// naming an unnamed file serves where AT_EMPTY_PATH does not; a bind-mounted file is written in
// place without a new file made to be renamed over it first. Skips where strace is missing or
// tracing is refused.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include "e2e_support.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

constexpr int owner_id = 61030;

// One system call of a traced run; only calls whose result the trace shows are kept.
using Call = TracedCall;

std::vector<Call> read_calls(const fs::path& trace) {
    std::vector<Call> calls = read_traced_calls(trace);
    std::erase_if(calls, [](const Call& call) { return !call.finished; });
    return calls;
}

const std::string traced_calls =
    "trace=openat,write,pwrite64,ftruncate,fdatasync,fsync,syncfs,sync,close,linkat,renameat,"
    "renameat2,unlinkat";

// Runs `args` under strace (with `inject`, strace -e options, added), recording the calls.
std::vector<Call> traced_run(const ToolTest& test, const std::vector<std::string>& args,
                             ToolRun& result, RunLimits limits = {},
                             const std::vector<std::string>& inject = {}) {
    const std::string trace = test.dir().string() + ".trace";
    std::vector<std::string> options = {"-o", trace, "-e", traced_calls};
    for (const auto& option : inject) {
        options.push_back("-e");
        options.push_back(option);
    }
    limits.wrapper = strace_with(options);
    result = run_tool(args, test.dir().string(), limits);
    std::vector<Call> calls = read_calls(trace);
    fs::remove(trace);
    return calls;
}

bool names(const Call& call) {
    return call.name == "linkat" || call.name == "renameat" || call.name == "renameat2" ||
           call.name == "unlinkat";
}

bool says_done(const Call& call) {
    return call.name == "write" && call.fd == 1 && call.line.find("Done") != std::string::npos;
}

// The order a power cut needs: every name given or removed is followed, before "Done", by an
// fsync of a descriptor opened on a folder (not of any descriptor) or by a flush of the whole
// file system. Failures name the call left unflushed.
void expect_names_flushed_before_done(const std::vector<Call>& calls) {
    std::set<int> folders;
    std::string unflushed;
    bool done = false;
    for (const Call& call : calls) {
        if (call.name == "openat" && call.result >= 0 &&
            call.line.find("O_DIRECTORY") != std::string::npos &&
            call.line.find("O_PATH") == std::string::npos) {
            folders.insert(static_cast<int>(call.result));
        } else if (call.name == "close") {
            folders.erase(call.fd);
        } else if (names(call) && call.result == 0) {
            unflushed = call.line;
        } else if (((call.name == "fsync" && folders.count(call.fd) > 0) ||
                    call.name == "syncfs" || call.name == "sync") &&
                   call.result == 0) {
            unflushed.clear();
        } else if (says_done(call)) {
            done = true;
            EXPECT_EQ(unflushed, "") << "Done said with this change of a name not flushed";
        }
    }
    EXPECT_TRUE(done) << "the trace shows no Done";
}

enum class Target { new_file, replace, in_place };

void set_up(const fs::path& folder, Target target) {
    if (target != Target::new_file) write_file(folder / "img", "old image");
    if (target == Target::in_place) fs::create_hard_link(folder / "img", folder / "other");
}

TEST_F(PosixToolTest, EveryChangedNameIsFlushedThroughItsFolderBeforeDone) {
    if (const std::string why = why_no_strace(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* what;
        Target target;
        std::vector<std::string> names;  // left afterwards
    };
    const Case cases[] = {
        {"new file", Target::new_file, {"img"}},
        {"replaced image", Target::replace, {"img"}},
        // The backup's name and its removal.
        {"hard-linked image written in place", Target::in_place, {"img", "other"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& name : entries()) fs::remove(dir_ / name);
        set_up(dir_, c.target);
        ToolRun result;
        const auto calls = traced_run(*this, small_run("img"), result);
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_TRUE(read_file(path("img")) == small_image());
        EXPECT_EQ(entries(), c.names);
        expect_names_flushed_before_done(calls);
    }
}

TEST_F(PosixToolTest, FolderTheRunCannotReadIsFlushedWithItsFileSystem) {
    if (portable_output()) {
        GTEST_SKIP() << "the portable build holds a folder open for reading (no O_PATH), so it "
                        "refuses one it cannot read before any flush";
    }
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the tool as another user";
    if (const std::string why = why_no_strace(); !why.empty()) GTEST_SKIP() << why;
    const RunLimits as_owner{.uid = owner_id, .gid = owner_id};
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    const ToolRun probe = run_tool({}, dir_.string(), as_owner);
    if (probe.status == 126 || probe.status == 127) {
        GTEST_SKIP() << "another user cannot start the tool from where it is built";
    }
    // Writable and searchable by its owner, not readable: no descriptor of it can be fsynced.
    const fs::path folder = dir_ / "blind";
    for (const Target target : {Target::new_file, Target::in_place}) {
        SCOPED_TRACE(target == Target::new_file ? "new file" : "written in place");
        fs::remove_all(folder);
        fs::create_directory(folder);
        set_up(folder, target);
        for (const auto& name : sorted_names(folder)) {
            ASSERT_EQ(lchown((folder / name).c_str(), owner_id, owner_id), 0);
        }
        ASSERT_EQ(chown(folder.c_str(), owner_id, owner_id), 0);
        ASSERT_EQ(chmod(folder.c_str(), 0300), 0);
        ToolRun result;
        const auto calls = traced_run(*this, small_run("blind/img"), result, as_owner);
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
        EXPECT_TRUE(read_file(folder / "img") == small_image());
        expect_names_flushed_before_done(calls);
    }
}

TEST_F(PosixToolTest, RestoredContentIsFlushedBeforeItsBackupGoes) {
    if (const std::string why = why_no_strace(); !why.empty()) GTEST_SKIP() << why;
    set_up(dir_, Target::in_place);
    ToolRun result;
    // Which write is the image's first, counted as strace counts them: a clean run shows it (a
    // sanitizer's runtime makes writes of its own before the summary line).
    int image_write = 0;
    for (const Call& call : traced_run(*this, small_run("img"), result)) {
        if (call.name != "write") continue;
        ++image_write;
        if (call.output) break;
    }
    ASSERT_EQ(result.status, 0) << result.out;
    for (const auto& name : entries()) fs::remove(dir_ / name);
    set_up(dir_, Target::in_place);
    const auto calls = traced_run(*this, small_run("img"), result, {},
                                  {"inject=write:error=EIO:when=" + std::to_string(image_write)});
    ASSERT_EQ(result.status, 13) << result.out;
    EXPECT_EQ(read_file(path("img")), "old image");
    EXPECT_EQ(entries(), (std::vector<std::string>{"img", "other"}));
    // The target's descriptor: the one the failed write went to.
    int target = -1;
    for (const Call& call : calls) {
        if (call.name == "write" && call.fd > 2 &&
            call.line.find("INJECTED") != std::string::npos) {
            target = call.fd;
        }
    }
    ASSERT_GE(target, 0) << "the trace shows no failed write";
    bool written = false;  // since the target was last flushed
    bool backup_removed = false;
    for (const Call& call : calls) {
        if (call.fd == target && (call.name == "write" || call.name == "pwrite64" ||
                                  call.name == "ftruncate")) {
            written = true;
        } else if (call.fd == target && (call.name == "fdatasync" || call.name == "fsync")) {
            written = false;
        } else if (call.name == "unlinkat" &&
                   call.line.find("mkzwtk-backup") != std::string::npos) {
            backup_removed = true;
            EXPECT_FALSE(written) << "the backup went before the old content was flushed back";
        }
    }
    EXPECT_TRUE(backup_removed);
}

TEST_F(PosixToolTest, BlockDeviceIsFlushedBeforeDone) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to set up a loop device";
    if (const std::string why = why_no_strace(); !why.empty()) GTEST_SKIP() << why;
    write_file(path("backing"), std::string(1 << 20, 'x'));
    const std::string loop = attach_loop_device(path("backing"));
    if (loop.empty()) GTEST_SKIP() << "losetup cannot attach a loop device here";
    ScopeGuard detach([loop] { command_succeeds({"losetup", "--detach", loop}); });

    ToolRun result;
    const auto calls = traced_run(*this, small_run(loop), result);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(read_file(loop).substr(0, small_image().size()) == small_image());
    int device_fd = -1;
    bool flushed = false;
    for (const Call& call : calls) {
        if (call.name == "openat" && call.line.find("\"" + loop + "\"") != std::string::npos &&
            call.result >= 0) {
            device_fd = static_cast<int>(call.result);
        } else if (call.fd == device_fd && (call.name == "fdatasync" || call.name == "fsync")) {
            flushed = call.result == 0;
        } else if (says_done(call)) {
            EXPECT_TRUE(flushed) << "Done said before the device was flushed";
        }
    }
    EXPECT_GE(device_fd, 0) << "the trace shows no open of " << loop;
}

TEST_F(PosixToolTest, InterruptedFlushIsMadeAgain) {
    if (const std::string why = why_no_strace(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* what;
        Target target;
        std::string inject;
    };
    const Case cases[] = {
        {"the new file's data", Target::new_file, "inject=fdatasync:error=EINTR:when=1"},
        {"the new file's folder", Target::new_file, "inject=fsync:error=EINTR:when=1"},
        {"the image written in place", Target::in_place, "inject=fdatasync:error=EINTR:when=2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& name : entries()) fs::remove(dir_ / name);
        set_up(dir_, c.target);
        ToolRun result;
        const auto calls = traced_run(*this, small_run("img"), result, {}, {c.inject});
        EXPECT_EQ(result.status, 0) << result.out;
        EXPECT_EQ(result.out, small_summary + "Done\n");
        EXPECT_TRUE(read_file(path("img")) == small_image());
        int interrupted = 0;
        for (const Call& call : calls) interrupted += call.line.find("EINTR") != std::string::npos;
        EXPECT_EQ(interrupted, 1) << "the interruption did not happen";
    }
}

TEST_F(PosixToolTest, CloseErrorBeforeTheRenameFailsTheRunAndKeepsTheOldImage) {
    if (const std::string why = why_no_strace(); !why.empty()) GTEST_SKIP() << why;
    set_up(dir_, Target::replace);
    ToolRun traced;
    const auto calls = traced_run(*this, small_run("img"), traced);
    ASSERT_EQ(traced.status, 0) << traced.out;
    // The close right before the rename, counted among all closes.
    int closes = 0;
    int before_rename = 0;
    for (const Call& call : calls) {
        if (call.name == "close") ++closes;
        if (call.name == "renameat" || call.name == "renameat2") {
            before_rename = closes;
            break;
        }
    }
    ASSERT_GT(before_rename, 0) << "the trace shows no rename";
    write_file(path("img"), "old image");
    const auto result = run_tool(
        small_run("img"), dir_.string(),
        {.wrapper = strace_with({"-o", "/dev/null", "-e",
                                 "inject=close:error=EIO:when=" + std::to_string(before_rename)})});
    EXPECT_EQ(result.status, 13);
    EXPECT_EQ(result.out, failure_output(small_summary, "img", "Input/output error"));
    EXPECT_EQ(read_file(path("img")), "old image");
    EXPECT_EQ(entries(), std::vector<std::string>{"img"});
}

TEST_F(PosixToolTest, UnnamedFileIsNamedThroughProcWhereItsDescriptorCannotBeLinked) {
    if (portable_output()) GTEST_SKIP() << "the portable build makes no unnamed files";
    if (const std::string why = why_no_strace(); !why.empty()) GTEST_SKIP() << why;
    ToolRun result;
    const auto calls = traced_run(*this, small_run("img"), result, {},
                                  {"inject=linkat:error=ENOENT:when=1"});
    EXPECT_EQ(result.status, 0) << result.out;
    EXPECT_EQ(result.out, small_summary + "Done\n");
    EXPECT_TRUE(read_file(path("img")) == small_image());
    EXPECT_EQ(entries(), std::vector<std::string>{"img"});
    bool through_proc = false;
    for (const Call& call : calls) {
        through_proc |= call.name == "linkat" && call.result == 0 &&
                        call.line.find("/proc/self/fd/") != std::string::npos;
    }
    EXPECT_TRUE(through_proc) << "no link made through /proc";
}

TEST_F(PosixToolTest, BindMountedFileIsWrittenInPlaceWithNoRenameTried) {
    if (portable_output()) GTEST_SKIP() << "the portable build cannot tell a mount point";
    if (geteuid() != 0) GTEST_SKIP() << "needs root to bind-mount a file";
    if (const std::string why = why_no_strace(); !why.empty()) GTEST_SKIP() << why;
    write_file(path("source"), "old image");
    write_file(path("img"), "");
    if (mount(path("source").c_str(), path("img").c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "mount --bind refused: " << std::strerror(errno);
    }
    ScopeGuard unmount_img([this] { unmount(path("img")); });
    ToolRun result;
    const auto calls = traced_run(*this, small_run("img"), result);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_TRUE(read_file(path("source")) == small_image());
    // Known to be a mount point, so planned in place: no new image made and renamed over it.
    for (const Call& call : calls) {
        EXPECT_FALSE(call.name == "renameat" || call.name == "renameat2") << call.line;
    }
    EXPECT_EQ(entries(), (std::vector<std::string>{"img", "source"}));
}

}  // namespace
