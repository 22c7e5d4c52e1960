// End-to-end tests of the output file under every signal that would end the run, one by one:
// while a file is written in place each waits until the file is whole again (and then ends the
// run), and while a replacing image has a temporary name each removes that name first. A signal
// the caller ignores (nohup) stays ignored: the run finishes. strace sends the signal at a chosen
// system call; each case skips where strace is missing or tracing is refused.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "e2e_support.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

// An image written in several writes (about a megabyte each): ED, one side, 40 tracks.
std::vector<std::string> several_writes_run(const std::string& path) {
    return with_path(path, {"0", "2", "1", "0", "2", "0", "0", "40"});
}

const std::string& several_writes_image() {
    static const std::string image = expected_image(0x04, 0x02, 1, 50000, 40);
    return image;
}

// Every signal whose default action ends the process and that can be caught (those that dump core
// too), but SIGXFSZ and SIGPIPE, which the tool ignores (to see EFBIG and EPIPE instead).
std::vector<int> ending_signals() {
    std::vector<int> all = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGTRAP,   SIGABRT,
                            SIGBUS,  SIGFPE,  SIGUSR1, SIGSEGV,   SIGUSR2,
                            SIGALRM, SIGTERM, SIGXCPU, SIGVTALRM, SIGPROF,   SIGSYS};
#ifdef SIGSTKFLT
    all.push_back(SIGSTKFLT);
#endif
#ifdef SIGIO
    all.push_back(SIGIO);
#endif
#ifdef SIGPWR
    all.push_back(SIGPWR);
#endif
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) all.push_back(s);
    return all;
}

// Run in the child before the run starts: no core file in the test's folder from the signals
// that dump one, and every signal at its default action, whatever the test program was started
// with (a shell's background job ignores SIGINT and SIGQUIT).
bool default_signals_no_core() {
    const struct rlimit none {0, 0};
    bool done = setrlimit(RLIMIT_CORE, &none) == 0;
    for (int s = 1; s < NSIG; ++s) {
        if (s != SIGKILL && s != SIGSTOP) std::signal(s, SIG_DFL);
    }
    return done;
}

// Which close, counting from 1, comes right before the rename of a replacing run (strace's
// `when=`), or 0 where the trace shows no rename.
int close_before_rename(const ToolTest& test) {
    const std::string trace = test.dir().string() + ".trace";
    const auto result =
        run_tool(several_writes_run("img"), test.dir().string(),
                 {.wrapper = strace_with({"-o", trace, "-e", "trace=close,renameat,renameat2"})});
    EXPECT_EQ(result.status, 0) << result.out;
    int closes = 0;
    int found = 0;
    std::ifstream in(trace);
    for (std::string line; found == 0 && std::getline(in, line);) {
        if (line.find("close(") != std::string::npos) ++closes;
        if (line.find("renameat") != std::string::npos) found = closes;
    }
    fs::remove(trace);
    return found;
}

TEST_F(PosixToolTest, EveryEndingSignalWaitsForTheInPlaceWriteToFinish) {
    if (const std::string why = why_no_strace(); !why.empty()) GTEST_SKIP() << why;
    for (const int signal : ending_signals()) {
        SCOPED_TRACE(std::to_string(signal) + " " + strsignal(signal));
        for (const auto& name : entries()) fs::remove(dir_ / name);
        write_file(path("img"), "old image");
        fs::create_hard_link(path("img"), path("other"));
        // The third write: the image's second, half-way through the file.
        const auto result = run_tool(
            several_writes_run("img"), dir_.string(),
            {.wrapper = strace_with({"-o", "/dev/null", "-e",
                                     "inject=write:signal=" + std::to_string(signal) +
                                         ":when=3"}),
             .before_exec = default_signals_no_core});
        EXPECT_EQ(result.status, 128 + signal) << result.out << result.err;
        EXPECT_TRUE(read_file(path("img")) == several_writes_image()) << "the write did not finish";
        EXPECT_EQ(entries(), (std::vector<std::string>{"img", "other"}));
        EXPECT_EQ(fs::hard_link_count(path("img")), 2u);
    }
}

TEST_F(PosixToolTest, EveryEndingSignalRemovesTheTemporaryName) {
    if (portable_output()) GTEST_SKIP() << "the step looked for is the Linux build's";
    if (const std::string why = why_no_strace(); !why.empty()) GTEST_SKIP() << why;
    write_file(path("img"), "old image");
    const int when = close_before_rename(*this);
    ASSERT_GT(when, 0) << "the trace shows no rename";
    for (const int signal : ending_signals()) {
        SCOPED_TRACE(std::to_string(signal) + " " + strsignal(signal));
        for (const auto& name : entries()) fs::remove(dir_ / name);
        write_file(path("img"), "old image");
        const auto result = run_tool(
            several_writes_run("img"), dir_.string(),
            {.wrapper = strace_with({"-o", "/dev/null", "-e",
                                     "inject=close:signal=" + std::to_string(signal) +
                                         ":when=" + std::to_string(when)}),
             .before_exec = default_signals_no_core});
        EXPECT_EQ(result.status, 128 + signal) << result.out << result.err;
        EXPECT_TRUE(read_file(path("img")) == "old image");
        EXPECT_EQ(entries(), std::vector<std::string>{"img"}) << "the temporary name stayed";
    }
}

TEST_F(PosixToolTest, SignalTheCallerIgnoresLetsTheRunFinish) {
    if (const std::string why = why_no_strace(); !why.empty()) GTEST_SKIP() << why;
    write_file(path("img"), "old image");
    const int before_rename = close_before_rename(*this);
    ASSERT_GT(before_rename, 0) << "the trace shows no rename";
    struct Case {
        const char* what;
        bool in_place;
        std::string inject;
    };
    const Case cases[] = {
        {"replaced image, before the rename", false,
         "inject=close:signal=SIGHUP:when=" + std::to_string(before_rename)},
        {"written in place, half-way", true, "inject=write:signal=SIGHUP:when=3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& name : entries()) fs::remove(dir_ / name);
        write_file(path("img"), "old image");
        if (c.in_place) fs::create_hard_link(path("img"), path("other"));
        // As nohup starts it: SIGHUP ignored, which a program started inherits.
        const auto result = run_tool(
            several_writes_run("img"), dir_.string(),
            {.wrapper = strace_with({"-o", "/dev/null", "-e", c.inject}),
             .before_exec = [] {
                 return default_signals_no_core() && std::signal(SIGHUP, SIG_IGN) != SIG_ERR;
             }});
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_TRUE(read_file(path("img")) == several_writes_image());
        EXPECT_EQ(entries(), c.in_place ? (std::vector<std::string>{"img", "other"})
                                        : std::vector<std::string>{"img"});
    }
}

}  // namespace
