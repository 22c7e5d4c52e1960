/*
 * Starts the tool under test as a child process and collects its exit status, standard output and
 * standard error. configure_tool reads --binary= and --launcher= from the test program's arguments
 * into a static command prefix, and run_tool must run after it or it returns status -1 with a
 * message. run_tool forks, points standard input at /dev/null and the other two streams at pipes,
 * and applies the umask and file size limit in the child. It then reads both pipes until each
 * closes, and only then waits for the child.
 */
#include "tool_runner.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e {
namespace {

struct ToolCommand {
    std::vector<std::string> prefix;  // launcher words, then the tool's absolute path
};

ToolCommand& tool_command() {
    static ToolCommand command;
    return command;
}

// Polls both pipes together so the child never blocks on one full pipe while the other is being
// read. A stream is done at end of file or at any read error but EINTR, and its descriptor is
// closed then.
void read_both(int out_fd, int err_fd, std::string& out, std::string& err) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open_count = 2;
    char buffer[4096];
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
}

}  // namespace

void configure_tool(int argc, char** argv) {
    std::string binary;
    std::string launcher;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // "--binary=" is 9 characters long and "--launcher=" is 11, so each substr keeps just the
        // value.
        if (arg.rfind("--binary=", 0) == 0) binary = arg.substr(9);
        if (arg.rfind("--launcher=", 0) == 0) launcher = arg.substr(11);
    }
    if (binary.empty()) return;  // listing the tests needs no tool
    ToolCommand& command = tool_command();
    std::istringstream words(launcher);
    // The launcher is split on whitespace: "valgrind -q" gives two words before the tool's path.
    for (std::string word; words >> word;) command.prefix.push_back(word);
    command.prefix.push_back(std::filesystem::absolute(binary).string());
}

ToolRun run_tool(const std::vector<std::string>& args, const std::string& cwd,
                 const RunLimits& limits) {
    std::vector<std::string> words = tool_command().prefix;
    if (words.empty()) return {-1, "", "no tool given: pass --binary=PATH\n"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    int out_pipe[2];
    int err_pipe[2];
    if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};
    const pid_t pid = fork();
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        close(out_pipe[0]);
        close(err_pipe[0]);
        // 126 tells a folder that could not be entered apart from 127, a failed exec.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        umask(static_cast<mode_t>(limits.umask));
        if (limits.file_size_limit >= 0) {
            // With SIGXFSZ ignored, which outlasts execv, a write past the limit fails with EFBIG
            // instead of ending the child.
            signal(SIGXFSZ, SIG_IGN);
            const rlim_t limit = static_cast<rlim_t>(limits.file_size_limit);
            rlimit r{limit, limit};
            setrlimit(RLIMIT_FSIZE, &r);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    // The parent drops its write ends so that the reads see end of file once the child's side
    // closes.
    close(out_pipe[1]);
    close(err_pipe[1]);
    ToolRun result;
    read_both(out_pipe[0], err_pipe[0], result.out, result.err);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A run ended by a signal maps to 128 plus its number, as shells report it: SIGTERM (15) gives
    // 143.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace e2e
