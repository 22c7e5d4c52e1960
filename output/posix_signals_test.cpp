// The cleanup list: an ending signal removes every name on it, and the caller's handlers are
// back once it is empty. Each case runs in a child process, whose signal dispositions and death
// the parent looks at.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "output/posix.h"

namespace mkzwtk::posix {
namespace {

namespace fs = std::filesystem;

class CleanupList : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() /
                  ("mkzwtk_cleanup_" + std::to_string(::getpid()) + "_" +
                   std::to_string(std::random_device{}()));
        fs::create_directory(folder_);
        for (const char* name : {"a", "b", "c"}) std::ofstream(folder_ / name) << name;
    }
    void TearDown() override { fs::remove_all(folder_); }

    // Runs `body` in a child; its result: the child's wait status.
    template <typename Body>
    int in_child(Body body) {
        const pid_t child = ::fork();
        if (child == 0) {
            body();
            ::_exit(0);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        return status;
    }

    fs::path folder_;
};

extern "C" void callers_own_handler(int) {}

TEST_F(CleanupList, AnEndingSignalRemovesEveryNameOnIt) {
    const int status = in_child([&] {
        const int folder = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
        {
            const SignalBlock blocked;
            // Two names at once (a new file's and a backup's); a third taken off again.
            if (watch_temporary(folder, "a") < 0 || watch_temporary(folder, "b") < 0) _exit(1);
            const int c = watch_temporary(folder, "c");
            if (c < 0) _exit(1);
            unwatch_temporary(c);
            ::raise(SIGTERM);  // pending until the block ends
        }
        _exit(2);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child did not end by the signal: " << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_FALSE(fs::exists(folder_ / "a"));
    EXPECT_FALSE(fs::exists(folder_ / "b"));
    EXPECT_TRUE(fs::exists(folder_ / "c")) << "a name taken off the list was removed";
}

TEST_F(CleanupList, TheCallersHandlersAreBackOnceItIsEmpty) {
    // Exit codes: 0 as expected; else the step that saw a wrong disposition.
    const int status = in_child([&] {
        struct sigaction own {};
        own.sa_handler = callers_own_handler;
        sigemptyset(&own.sa_mask);
        ::sigaction(SIGUSR1, &own, nullptr);
        ::signal(SIGINT, SIG_IGN);  // ignored by the caller (nohup): stays ignored
        const int folder = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
        const SignalBlock blocked;
        const int a = watch_temporary(folder, "a");
        const int b = watch_temporary(folder, "b");
        struct sigaction now {};
        ::sigaction(SIGUSR1, nullptr, &now);
        if (now.sa_handler == callers_own_handler) _exit(10);  // not watched
        ::sigaction(SIGINT, nullptr, &now);
        if (now.sa_handler != SIG_IGN) _exit(11);
        unwatch_temporary(a);
        ::sigaction(SIGUSR1, nullptr, &now);
        if (now.sa_handler == callers_own_handler) _exit(12);  // "b" is still on the list
        unwatch_temporary(b);
        ::sigaction(SIGUSR1, nullptr, &now);
        if (now.sa_handler != callers_own_handler) _exit(13);
        ::sigaction(SIGINT, nullptr, &now);
        if (now.sa_handler != SIG_IGN) _exit(14);
    });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace mkzwtk::posix
