#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <random>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace mkzwtk {
namespace {

// Runs `body` in a child process with the descriptors in `closed` closed; the child's exit
// status is the number of the first failed check, 0 when all held.
template <typename Body>
int in_child_with_closed(std::initializer_list<int> closed, Body body) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        for (const int fd : closed) close(fd);
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100 + WTERMSIG(status);
}

int access_mode(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    return flags < 0 ? -1 : flags & O_ACCMODE;
}

TEST(GuardStandardDescriptors, ClosedOnesAreTakenByTheNullDeviceAgainstTheirUse) {
    const int status = in_child_with_closed({0, 1, 2}, [] {
        guard_standard_descriptors();
        if (access_mode(0) != O_WRONLY) return 1;
        if (access_mode(1) != O_RDONLY || access_mode(2) != O_RDONLY) return 2;
        const int next = open("/dev/null", O_RDONLY);
        if (next <= 2) return 3;  // a file opened now gets a number of its own
        char byte = 0;
        if (read(0, &byte, 1) != -1 || write(1, "x", 1) != -1) return 4;
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(GuardStandardDescriptors, OpenOnesAreLeftAsTheyAre) {
    const int status = in_child_with_closed({}, [] {
        // 0 the read end of a pipe, 1 closed, 2 the null device open both ways.
        const int null_fd = open("/dev/null", O_RDWR);
        for (int fd = 0; fd <= 2; ++fd) {
            if (null_fd < 0 || dup2(null_fd, fd) != fd) return 1;
        }
        int fds[2];
        if (pipe(fds) != 0 || dup2(fds[0], 0) != 0) return 1;
        close(1);
        guard_standard_descriptors();
        if (access_mode(0) != O_RDONLY || access_mode(2) != O_RDWR) return 2;
        if (access_mode(1) != O_RDONLY) return 3;  // only the closed one was opened
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(BytesLeftInRegularFile, SizeLessPositionForFilesOnly) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("platform_test." + std::to_string(std::random_device{}()));
    std::ofstream(path, std::ios::binary) << std::string(10000, 'x');
    std::FILE* file = std::fopen(path.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(bytes_left_in_regular_file(file), 10000u);
    char buffer[300];
    ASSERT_EQ(std::fread(buffer, 1, sizeof buffer, file), sizeof buffer);  // buffered ahead
    EXPECT_EQ(bytes_left_in_regular_file(file), 9700u);
    std::fseek(file, 20000, SEEK_SET);
    EXPECT_EQ(bytes_left_in_regular_file(file), 0u);
    std::fclose(file);
    std::filesystem::remove(path);

    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::FILE* pipe_end = fdopen(fds[0], "rb");
    EXPECT_EQ(bytes_left_in_regular_file(pipe_end), std::nullopt);
    std::fclose(pipe_end);
    close(fds[1]);
    char memory[4] = "abc";
    std::FILE* in_memory = fmemopen(memory, 3, "rb");  // no descriptor at all
    EXPECT_EQ(bytes_left_in_regular_file(in_memory), std::nullopt);
    std::fclose(in_memory);
}

}  // namespace
}  // namespace mkzwtk
