// End-to-end tests of the output file under injected faults: strace stops the run at a chosen
// system call of the output path (a signal there, or an error in its place), and whatever the
// step, the path holds the old content or the whole new image and nothing is left behind.
// strace's call order also shows the flushes a power cut would need. Each case skips where
// strace is missing or tracing is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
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

// One system call of a traced run, as strace shows it: "name(arguments) = result".
using Call = TracedCall;

// The output path's calls (and writes to standard output) as one run of `args` makes them.
std::vector<Call> trace_run(const ToolTest& test, const std::vector<std::string>& args,
                            ToolRun& result) {
    const std::string trace = test.dir().string() + ".trace";
    result = run_tool(args, test.dir().string(),
                      {.wrapper = strace_with({"-o", trace, "-e",
                                               "trace=openat,write,pwrite64,ftruncate,"
                                               "fallocate,fdatasync,fsync,flock,close,linkat,"
                                               "renameat,renameat2,unlinkat"})});
    std::vector<Call> calls = read_traced_calls(trace);
    fs::remove(trace);
    return calls;
}

// Which of the run's calls named like calls[index] that call is, counting from 1 (strace's
// `when=`).
int occurrence(const std::vector<Call>& calls, std::size_t index) {
    int count = 0;
    for (std::size_t i = 0; i <= index; ++i) count += calls[i].name == calls[index].name;
    return count;
}

bool is_rename(const Call& call) {
    return call.name == "renameat" || call.name == "renameat2" || call.name == "rename";
}

// A step of the run to inject at: finds that call among the traced ones, or calls.size() when
// the run makes no such call (say, a rename when nothing is replaced).
struct Step {
    const char* what;
    std::function<std::size_t(const std::vector<Call>&)> find;
};

std::size_t first(const std::vector<Call>& calls, const std::function<bool(const Call&)>& is) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (is(calls[i])) return i;
    }
    return calls.size();
}

std::size_t last(const std::vector<Call>& calls, std::size_t before,
                 const std::function<bool(const Call&)>& is) {
    for (std::size_t i = before; i-- > 0;) {
        if (is(calls[i])) return i;
    }
    return calls.size();
}

const std::vector<Step>& steps() {
    static const std::vector<Step> all = {
        {"the lock before the backup",
         [](const auto& c) { return first(c, [](const Call& x) { return x.name == "flock"; }); }},
        {"the third write of the image",
         [](const auto& c) {
             int writes = 0;
             return first(c, [&writes](const Call& x) {
                 return x.name == "write" && x.output && ++writes == 3;
             });
         }},
        {"the first flush",
         [](const auto& c) {
             return first(c, [](const Call& x) { return x.name == "fdatasync"; });
         }},
        {"the last flush",
         [](const auto& c) {
             return last(c, c.size(), [](const Call& x) { return x.name == "fdatasync"; });
         }},
        {"the first link",
         [](const auto& c) { return first(c, [](const Call& x) { return x.name == "linkat"; }); }},
        {"the close before the rename",
         [](const auto& c) {
             const std::size_t rename = first(c, is_rename);
             return rename == c.size()
                        ? c.size()
                        : last(c, rename, [](const Call& x) { return x.name == "close"; });
         }},
        {"the rename", [](const auto& c) { return first(c, is_rename); }},
    };
    return all;
}

enum class Target { new_file, replace, in_place };

struct TargetCase {
    const char* what;
    Target target;
};

const TargetCase targets[] = {
    {"new file", Target::new_file},
    {"replaced image", Target::replace},
    {"hard-linked image written in place", Target::in_place},
};

// An image the tool writes in several writes (each carries about a megabyte of whole track
// blocks), so that a step between two writes of the image exists: ED, one side, 40 tracks.
const std::vector<std::string> several_writes_codes = {"0", "2", "1", "0", "2", "0", "0", "40"};
const std::string several_writes_summary =
    "Parameters: 48 tpi, ED, 1 sides, wp: no, 250 kbps, FM, 300 rpm, 40 tracks\n";

const std::string& several_writes_image() {
    static const std::string image = expected_image(0x04, 0x02, 1, 50000, 40);
    return image;
}

std::vector<std::string> several_writes_run(const std::string& path) {
    return with_path(path, several_writes_codes);
}

// Old content the image never holds, longer than the small image so that a torn or uncut file
// shows.
const std::string& old_content() {
    static const std::string content = [] {
        std::string text(700'000, '\0');
        for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
        return text;
    }();
    return content;
}

void set_up(const ToolTest& test, Target target) {
    for (const auto& name : test.entries()) fs::remove(test.path(name));
    if (target != Target::new_file) write_file(test.path("img"), old_content());
    if (target == Target::in_place) fs::create_hard_link(test.path("img"), test.path("other"));
}

// What a run ended by `signal` may leave: the old content (no file for a new one) or the whole
// new image, both names of a hard-linked image alike, and nothing else; except that SIGKILL may
// leave the complete new image under its temporary name, or (in place) the backup holding the
// old content byte for byte.
void check_signalled_run(const ToolTest& test, Target target, int signal) {
    bool backup_kept = false;
    for (const auto& name : test.entries()) {
        if (name == "img" || (target == Target::in_place && name == "other")) continue;
        if (signal == SIGKILL && name.rfind(".img.", 0) == 0 && name.size() == 11) {
            EXPECT_TRUE(read_file(test.path(name)) == several_writes_image()) << name << " is not whole";
        } else if (signal == SIGKILL && target == Target::in_place &&
                   name == "img.mkzwtk-backup") {
            EXPECT_TRUE(read_file(test.path(name)) == old_content())
                << "the backup does not hold the old content";
            backup_kept = true;
        } else {
            ADD_FAILURE() << name << " left behind";
        }
    }
    const bool exists = fs::exists(test.path("img"));
    const std::string content = exists ? read_file(test.path("img")) : std::string();
    const bool whole_new = exists && content == several_writes_image();
    const bool old = exists && content == old_content();
    switch (target) {
        case Target::new_file:
            EXPECT_TRUE(!exists || whole_new) << "partial image of " << content.size() << " bytes";
            break;
        case Target::replace:
            EXPECT_TRUE(old || whole_new) << "img holds " << content.size() << " bytes";
            break;
        case Target::in_place: {
            EXPECT_TRUE(backup_kept || old || whole_new)
                << "torn image of " << content.size() << " bytes and no backup";
            struct stat img {};
            struct stat other {};
            ASSERT_EQ(stat(test.path("img").c_str(), &img), 0);
            ASSERT_EQ(stat(test.path("other").c_str(), &other), 0);
            EXPECT_EQ(img.st_ino, other.st_ino) << "the second name lost the image";
            EXPECT_EQ(img.st_nlink, 2u);
            break;
        }
    }
}

TEST_F(PosixToolTest, SignalAtAnyStepLeavesTheOldContentOrTheWholeNewImage) {
    if (const std::string why = why_no_strace(); !why.empty()) GTEST_SKIP() << why;
    // Signals whose default action ends the run: the common ones, two that used to get past the
    // held set (a power failure warning, a real-time signal), and one that nothing can catch.
    const int signals[] = {SIGTERM, SIGINT, SIGHUP, SIGPWR, 36, SIGKILL};
    for (const TargetCase& t : targets) {
        SCOPED_TRACE(t.what);
        set_up(*this, t.target);
        ToolRun traced;
        const std::vector<Call> calls = trace_run(*this, several_writes_run("img"), traced);
        ASSERT_EQ(traced.status, 0) << traced.out << traced.err;
        std::set<std::pair<std::string, int>> done;
        bool wrote = false;
        for (const Step& step : steps()) {
            const std::size_t index = step.find(calls);
            if (index == calls.size()) continue;
            const std::string syscall = calls[index].name;
            const int when = occurrence(calls, index);
            // The last flush may be the first, and so on.
            if (!done.insert({syscall, when}).second) continue;
            wrote |= syscall == "write";
            for (const int signal : signals) {
                // Without unnamed files a SIGKILL, which nothing can catch, leaves whatever
                // temporary name it finds half written.
                if (signal == SIGKILL && portable_output()) continue;
                SCOPED_TRACE(std::string(step.what) + " (" + syscall + " #" +
                             std::to_string(when) + "), signal " + std::to_string(signal) +
                             " " + strsignal(signal));
                set_up(*this, t.target);
                const auto result = run_tool(
                    several_writes_run("img"), dir_.string(),
                    {.wrapper = strace_with({"-o", "/dev/null", "-e",
                                             "inject=" + syscall + ":signal=" +
                                                 std::to_string(signal) +
                                                 ":when=" + std::to_string(when)})});
                // The signal, and nothing else, ended the run.
                EXPECT_EQ(result.status, 128 + signal) << result.out << result.err;
                check_signalled_run(*this, t.target, signal);
            }
        }
        EXPECT_TRUE(wrote) << "the trace shows no write of the image";
    }
}

TEST_F(PosixToolTest, NewContentIsFlushedBeforeItIsNamedAndTheFolderBeforeDone) {
    if (const std::string why = why_no_strace(); !why.empty()) GTEST_SKIP() << why;
    // What a power cut would test, read off the order of the calls: no name is given to content
    // (a new image, a backup) and no backup is removed while written data is not yet flushed, and
    // the folder is flushed after the last name is given and before "Done".
    for (const TargetCase& t : targets) {
        SCOPED_TRACE(t.what);
        set_up(*this, t.target);
        ToolRun result;
        const std::vector<Call> calls = trace_run(*this, several_writes_run("img"), result);
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        std::set<int> unflushed;
        bool closed_unflushed = false;
        bool folder_flushed = true;
        bool named = false;
        for (const Call& call : calls) {
            if (call.name == "write" || call.name == "pwrite64" || call.name == "ftruncate") {
                if (call.output) unflushed.insert(call.fd);
            } else if (call.name == "fdatasync" || call.name == "fsync") {
                unflushed.erase(call.fd);
                folder_flushed |= call.name == "fsync";
            } else if (call.name == "close") {
                closed_unflushed |= unflushed.erase(call.fd) > 0;
            } else if (call.name == "linkat" || is_rename(call) || call.name == "unlinkat") {
                EXPECT_TRUE(unflushed.empty() && !closed_unflushed) << "before " << call.line;
                if (call.name != "unlinkat") {
                    named = true;
                    folder_flushed = false;
                }
            }
            if (call.name == "write" && call.fd == 1 && call.line.find("Done") != std::string::npos) {
                EXPECT_TRUE(folder_flushed) << "Done said before the folder was flushed";
            }
        }
        EXPECT_TRUE(named) << "the trace shows no name given";
    }
}

// A hard-linked image of 100,000 bytes in `folder`: shorter than the new one, so that a failure
// late in the run has written past its end.
std::string set_up_linked(const fs::path& folder) {
    const std::string old_image = old_content().substr(0, 100'000);
    write_file(folder / "img", old_image);
    fs::create_hard_link(folder / "img", folder / "other");
    return old_image;
}

// Both names of the image in `folder` hold `old_image`, and nothing else is there.
void check_old_image_alone(const fs::path& folder, const std::string& old_image) {
    EXPECT_TRUE(read_file(folder / "img") == old_image);
    EXPECT_TRUE(read_file(folder / "other") == old_image);
    EXPECT_EQ(fs::hard_link_count(folder / "img"), 2u);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"img", "other"}));
}

TEST_F(PosixToolTest, FailedInPlaceWritePutsTheOldContentBack) {
    if (const std::string why = why_no_strace(); !why.empty()) GTEST_SKIP() << why;
    // A write of the image fails early, or once past the old length: the old content is put
    // back from the backup, cut to its length, and the backup goes.
    // Write #1 is the summary line, #2 the header, #3 on a megabyte of blocks each: #3 fails
    // with only the header over the old content, #5 once two megabytes went past its end.
    for (const int when : {3, 5}) {
        SCOPED_TRACE("EIO at write #" + std::to_string(when));
        const std::string old_image = set_up_linked(dir_);
        const auto result =
            run_tool(several_writes_run("img"), dir_.string(),
                     {.wrapper = strace_with({"-o", "/dev/null", "-e",
                                              "inject=write:error=EIO:when=" +
                                                  std::to_string(when)})});
        EXPECT_EQ(result.status, 13);
        EXPECT_EQ(result.out, failure_output(several_writes_summary, "img", "Input/output error"));
        EXPECT_EQ(result.err, "");
        check_old_image_alone(dir_, old_image);
        for (const auto& name : entries()) fs::remove(path(name));
    }
}

TEST_F(PosixToolTest, FailedInPlaceWriteOnACloningFileSystemIsCutBackToTheOldLength) {
    if (const std::string why = why_no_strace(); !why.empty()) GTEST_SKIP() << why;
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount an XFS";
    // XFS shares blocks between the image and its backup (a reflink); putting the backup back
    // the same way keeps whatever of the new image lies past the old length unless it is cut.
    // The old length is whole blocks, as images are, where the clone is taken.
    const fs::path disk = dir_ / "xfs";
    const std::string refused =
        mount_new_file_system(path("xfs.fs"), 320 << 20, {"mkfs.xfs", "-q"}, disk);
    if (!refused.empty()) GTEST_SKIP() << refused;
    ScopeGuard unmount_disk([disk] { unmount(disk); });
    std::string old_image = old_content();
    old_image.resize(1 << 20, 'x');
    write_file(disk / "img", old_image);
    fs::create_hard_link(disk / "img", disk / "other");
    // Write #5 fails once two megabytes of the new image went past the old end.
    const auto result = run_tool(
        several_writes_run("xfs/img"), dir_.string(),
        {.wrapper = strace_with({"-o", "/dev/null", "-e", "inject=write:error=EIO:when=5"})});
    EXPECT_EQ(result.status, 13);
    EXPECT_EQ(result.out,
              failure_output(several_writes_summary, "xfs/img", "Input/output error"));
    check_old_image_alone(disk, old_image);
}

TEST_F(PosixToolTest, InPlaceWriteWithoutRoomIsRefusedBeforeTheFileIsTouched) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
    // Room for the old image and its backup, not for the new image.
    const fs::path disk = dir_ / "disk";
    fs::create_directory(disk);
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=640k") != 0) {
        GTEST_SKIP() << "mount -t tmpfs refused: " << std::strerror(errno);
    }
    ScopeGuard unmount_disk([disk] { unmount(disk); });
    const std::string old_image = set_up_linked(disk);
    // A time long past, so that any write shows in it.
    const timespec past[2] = {{978307200, 0}, {978307200, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (disk / "img").c_str(), past, 0), 0);

    const auto result = run_tool(small_run("disk/img"), dir_.string());
    EXPECT_EQ(result.status, 13);
    EXPECT_EQ(result.out, failure_output(small_summary, "disk/img", "No space left on device"));
    EXPECT_EQ(result.err, "");
    check_old_image_alone(disk, old_image);
    struct stat after {};
    ASSERT_EQ(stat((disk / "img").c_str(), &after), 0);
    EXPECT_EQ(after.st_mtim.tv_sec, past[1].tv_sec) << "the old image was written to";
    EXPECT_EQ(after.st_mtim.tv_nsec, 0);
}

}  // namespace
