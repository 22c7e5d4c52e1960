// Benchmark: how close mkzwtk comes to the cost of the kernel copying the same bytes.
//
// Usage: bench_write MKZWTK [DIR] [PAIRS]
//
// Works in a folder of its own, created inside DIR (default $TMPDIR or /tmp) and removed at the
// end with the files it made there; nothing else in DIR is touched. Alternates mkzwtk writing
// the largest image with a copy of a file of the same size, PAIRS pairs a round (default 21),
// and prints the median wall-time ratio of each round plus mkzwtk's peak resident memory for
// the largest and the smallest image.
//
// Two rounds:
//   new files: each destination is removed (untimed) before its run; mkzwtk against `cp`.
//   replacing: mkzwtk writes over its previous image, against the safe copy a user would
//              script: `cp` to a temporary name in the same folder, then `mv` over the target.
//              Both commands are run and timed the same way as mkzwtk, and added up.
//
// Exit status: 0 done, 2 bad arguments, 3 a system call failed, 4 a measured run failed.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int status_usage = 2;
constexpr int status_system = 3;
constexpr int status_run = 4;

// Exit statuses the child uses when it cannot become the command; told apart from the
// command's own statuses only by convention, as a shell does.
constexpr int child_cannot_redirect = 126;
constexpr int child_cannot_exec = 127;

struct Sample {
    double seconds = 0;
    long peak_kib = 0;
    int status = -1;  // exit status, or -1 when the child did not exit normally
};

// One failure line on standard error: what failed, and the system's reason.
void report_errno(const char* what, const std::string& path) {
    std::fprintf(stderr, "bench_write: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
}

// Runs args (args[0] looked up in PATH) with standard output on /dev/null and waits for it.
// Result: wall time from fork to reaped exit, the child's peak RSS, and its exit status.
// Errors: false (with a line on standard error) when fork or wait4 fails.
bool measure(const std::vector<std::string>& args, Sample& sample) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        report_errno("cannot start", args[0]);
        return false;
    }
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) _exit(child_cannot_redirect);
        execvp(argv[0], argv.data());
        _exit(child_cannot_exec);
    }
    int status = 0;
    rusage usage{};
    pid_t reaped = -1;
    do {
        reaped = wait4(pid, &status, 0, &usage);
    } while (reaped < 0 && errno == EINTR);
    if (reaped < 0) {
        report_errno("cannot wait for", args[0]);
        return false;
    }
    const auto stop = std::chrono::steady_clock::now();
    sample.seconds = std::chrono::duration<double>(stop - start).count();
    sample.peak_kib = usage.ru_maxrss;
    sample.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

// Like measure, but a run that does not exit 0 is a failure too (reported with its command).
bool measure_ok(const std::vector<std::string>& args, Sample& sample) {
    if (!measure(args, sample)) return false;
    if (sample.status == 0) return true;
    std::string command;
    for (const std::string& a : args) command += (command.empty() ? "" : " ") + a;
    if (sample.status == child_cannot_exec) {
        std::fprintf(stderr, "bench_write: cannot run: %s\n", command.c_str());
    } else {
        std::fprintf(stderr, "bench_write: failed with status %d: %s\n", sample.status,
                     command.c_str());
    }
    return false;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Reads PAIRS: decimal digits only, 1 to 100000. Result: false for anything else.
bool parse_pairs(const char* text, int& pairs) {
    if (*text == '\0' || std::strlen(text) > 6) return false;
    long value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
        value = value * 10 + (*c - '0');
    }
    if (value < 1 || value > 100000) return false;
    pairs = static_cast<int>(value);
    return true;
}

// The benchmark's own folder and the names it creates there.
struct Workspace {
    std::string dir;
    std::vector<std::string> files;
};

// Creates a new folder DIR/mkzwtk-bench.XXXXXX. Errors: false with a line on standard error.
bool create_workspace(const std::string& parent, Workspace& workspace) {
    std::string pattern = parent + "/mkzwtk-bench.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        report_errno("cannot create a folder in", parent);
        return false;
    }
    workspace.dir = pattern;
    return true;
}

std::string add_file(Workspace& workspace, const char* name) {
    workspace.files.push_back(workspace.dir + "/" + name);
    return workspace.files.back();
}

// Removes one of the workspace's files if it is there. Errors: false with a line.
bool remove_if_present(const std::string& path) {
    if (unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    report_errno("cannot remove", path);
    return false;
}

// Removes the files the benchmark made, then its folder; a folder holding anything else is
// left in place and reported. Result: false when anything could not be removed.
bool remove_workspace(const Workspace& workspace) {
    bool ok = true;
    for (const std::string& file : workspace.files) ok = remove_if_present(file) && ok;
    if (rmdir(workspace.dir.c_str()) != 0) {
        report_errno("cannot remove folder", workspace.dir);
        ok = false;
    }
    return ok;
}

struct Round {
    std::vector<double> ratios, tool_times, other_times;
    long peak_kib = 0;
};

struct Setup {
    std::vector<std::string> largest_args;  // mkzwtk writing `image`
    std::string image, source, copy, copy_temporary;
    int pairs = 0;
};

// One round of PAIRS pairs. replacing: writes go over the previous output (see the top).
// Result: status_system or status_run on failure, else 0 with the round filled in.
int run_round(const Setup& setup, bool replacing, Round& round) {
    for (int i = 0; i < setup.pairs; ++i) {
        if (!replacing && !(remove_if_present(setup.image) && remove_if_present(setup.copy))) {
            return status_system;
        }
        Sample tool;
        if (!measure_ok(setup.largest_args, tool)) return status_run;
        Sample other;
        if (replacing) {
            Sample move;
            if (!measure_ok({"cp", setup.source, setup.copy_temporary}, other) ||
                !measure_ok({"mv", setup.copy_temporary, setup.copy}, move)) {
                return status_run;
            }
            other.seconds += move.seconds;
        } else if (!measure_ok({"cp", setup.source, setup.copy}, other)) {
            return status_run;
        }
        round.tool_times.push_back(tool.seconds);
        round.other_times.push_back(other.seconds);
        round.ratios.push_back(tool.seconds / other.seconds);
        round.peak_kib = std::max(round.peak_kib, tool.peak_kib);
    }
    return 0;
}

void print_round(const Round& round, bool replacing) {
    std::printf("%s\n", replacing ? "replacing the previous file:" : "new files:");
    std::printf("  mkzwtk median:          %.2f ms\n", median(round.tool_times) * 1e3);
    std::printf("  %-23s %.2f ms\n", replacing ? "cp + mv median:" : "cp median:",
                median(round.other_times) * 1e3);
    std::printf("  median ratio:           %.3f (target <= %s)\n", median(round.ratios),
                replacing ? "1.00" : "0.90");
}

// Everything after the workspace exists; the caller removes the workspace whatever this says.
int run(const std::string& tool, Workspace& workspace, int pairs) {
    Setup setup;
    setup.pairs = pairs;
    setup.image = add_file(workspace, "largest.img");
    setup.source = add_file(workspace, "source.img");
    setup.copy = add_file(workspace, "copy.img");
    setup.copy_temporary = add_file(workspace, "copy.img.tmp");
    const std::string small = add_file(workspace, "smallest.img");
    setup.largest_args = {tool, setup.image, "1", "2", "2", "0", "3", "1", "1", "256", "3"};
    std::vector<std::string> source_args = setup.largest_args;
    source_args[1] = setup.source;
    const std::vector<std::string> smallest_args = {tool, small, "0", "0", "1", "0",
                                                    "2", "0", "0", "1"};

    Sample sample;
    if (!measure_ok(source_args, sample)) return status_run;
    struct stat source_stat{};
    if (stat(setup.source.c_str(), &source_stat) != 0) {
        report_errno("cannot stat", setup.source);
        return status_system;
    }
    // One untimed run of each warms the page cache and the binaries.
    if (!measure_ok(setup.largest_args, sample) ||
        !measure_ok({"cp", setup.source, setup.copy}, sample)) {
        return status_run;
    }

    std::printf("image size:               %lld bytes, %d pairs a round\n",
                static_cast<long long>(source_stat.st_size), pairs);
    long largest_peak = 0;
    for (const bool replacing : {false, true}) {
        Round round;
        if (const int status = run_round(setup, replacing, round); status != 0) return status;
        print_round(round, replacing);
        largest_peak = std::max(largest_peak, round.peak_kib);
    }

    long smallest_peak = 0;
    for (int i = 0; i < 5; ++i) {
        if (!measure_ok(smallest_args, sample)) return status_run;
        smallest_peak = std::max(smallest_peak, sample.peak_kib);
    }
    std::printf("peak RSS largest:         %ld KiB\n", largest_peak);
    std::printf("peak RSS smallest:        %ld KiB\n", smallest_peak);
    std::printf("difference:               %ld KiB (target <= 256 KiB; both under 8192 KiB)\n",
                largest_peak - smallest_peak);
    return 0;
}

}  // namespace

// The benchmark's command line, run and clean-up; main only adds the last-resort catch.
static int run_main(int argc, char** argv) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "Usage: bench_write MKZWTK [DIR] [PAIRS]\n");
        return status_usage;
    }
    int pairs = 21;
    if (argc > 3 && !parse_pairs(argv[3], pairs)) {
        std::fprintf(stderr, "bench_write: PAIRS must be a whole number from 1 to 100000, not "
                             "\"%s\"\n", argv[3]);
        return status_usage;
    }
    const char* tmpdir = std::getenv("TMPDIR");
    const std::string parent = argc > 2 ? argv[2] : (tmpdir && *tmpdir ? tmpdir : "/tmp");

    Workspace workspace;
    if (!create_workspace(parent, workspace)) return status_system;
    // Whatever happens in the run, the workspace is removed afterwards.
    int status = status_system;
    try {
        status = run(argv[1], workspace, pairs);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_write: %s\n", error.what());
    }
    if (!remove_workspace(workspace) && status == 0) status = status_system;
    if (std::fflush(stdout) != 0 && status == 0) {
        std::perror("bench_write: cannot write the results");
        status = status_system;
    }
    return status;
}

int main(int argc, char** argv) {
    // Only memory can run out here (strings and vectors); it ends the run with a line, not an
    // uncaught exception.
    try {
        return run_main(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "bench_write: %s\n", error.what());
        return status_system;
    }
}
