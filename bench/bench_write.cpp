// Benchmark: what mkzwtk's durable write costs next to other ways of putting the same bytes on
// disk for good.
//
// Usage: bench_write MKZWTK [DIR] [PAIRS]
//
// Works in a folder of its own, created inside DIR (default $TMPDIR or /tmp) and removed at the
// end with the files it made there; nothing else in DIR is touched. mkzwtk writes the largest
// image once as the reference file; then a round is PAIRS turns (default 21), and each turn
// times three ways of making a file with the reference's bytes:
//   - mkzwtk writing the largest image;
//   - the durable copy a user would script with coreutils (`sync` with file arguments fsyncs
//     those files), each command run and timed the same way as mkzwtk, and added up;
//   - durable_write (found beside this program), the plain durable system-call sequence.
// Each run starts with nothing waiting to be written (an untimed sync before it), so no run pays
// for another's writeback, and the order of the three rotates from turn to turn. Each round
// prints the median times, and the median of the paired ratios mkzwtk / other (both from the
// same turn) with its target; last, mkzwtk's peak resident memory for the largest and the
// smallest image.
//
// Two rounds:
//   new file:  each target is removed (untimed) before its run;
//              `cp ref new && sync new DIR`.
//   replacing: each writes over its own previous file;
//              `cp ref tmp && sync tmp && mv tmp target && sync DIR`.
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

// One timed run: its commands, run one after the other, their times added up.
using Commands = std::vector<std::vector<std::string>>;

// Runs each command with measure_ok, stopping at the first failure. Result: the summed time and
// the largest peak in `total`; false when a command failed (reported).
bool measure_commands(const Commands& commands, Sample& total) {
    total = Sample{};
    for (const std::vector<std::string>& command : commands) {
        Sample sample;
        if (!measure_ok(command, sample)) return false;
        total.seconds += sample.seconds;
        total.peak_kib = std::max(total.peak_kib, sample.peak_kib);
        total.status = 0;
    }
    return true;
}

// The value below which a `fraction` of `values` lie (nearest rank); values is not empty.
double quantile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const double rank = fraction * static_cast<double>(values.size() - 1);
    return values[static_cast<std::size_t>(rank + 0.5)];
}

// The three ways of making the file, in the order their times are kept.
enum Contender { tool_run, shell_copy, minimal_run, contenders };

struct RoundPlan {
    const char* title;
    bool replacing;            // false: each target is removed before its run
    Commands runs[contenders];
    const char* copy_command;  // the shell copy as a user would type it
};

struct Round {
    std::vector<double> times[contenders];
    std::vector<double> ratio_copy, ratio_minimal;  // mkzwtk / other, per turn
    long peak_kib = 0;                              // mkzwtk's
};

struct Setup {
    std::string dir;
    std::vector<std::string> removed_before_new;  // the three targets
    int pairs = 0;
};

// Flushes everything waiting to be written, so the next timed run starts clean.
void settle() { sync(); }

// One round of PAIRS turns. Result: status_system or status_run on failure, else 0 with the
// round filled in.
int run_round(const Setup& setup, const RoundPlan& plan, Round& round) {
    for (int i = 0; i < setup.pairs; ++i) {
        if (!plan.replacing) {
            for (const std::string& file : setup.removed_before_new) {
                if (!remove_if_present(file)) return status_system;
            }
        }
        Sample samples[contenders];
        for (int k = 0; k < contenders; ++k) {
            const int which = (i + k) % contenders;
            settle();
            if (!measure_commands(plan.runs[which], samples[which])) return status_run;
        }
        for (int c = 0; c < contenders; ++c) round.times[c].push_back(samples[c].seconds);
        round.ratio_copy.push_back(samples[tool_run].seconds / samples[shell_copy].seconds);
        round.ratio_minimal.push_back(samples[tool_run].seconds / samples[minimal_run].seconds);
        round.peak_kib = std::max(round.peak_kib, samples[tool_run].peak_kib);
    }
    return 0;
}

void print_ratio(const char* label, const std::vector<double>& ratios, double target) {
    const double middle = median(ratios);
    std::printf("  %-23s %.3f median ratio, middle half %.3f to %.3f (target <= %.2f: %s)\n",
                label, middle, quantile(ratios, 0.25), quantile(ratios, 0.75), target,
                middle <= target ? "met" : "not met");
}

void print_round(const RoundPlan& plan, const Round& round) {
    std::printf("%s (cp sequence: %s)\n", plan.title, plan.copy_command);
    const char* labels[contenders] = {"mkzwtk median:", "cp sequence median:",
                                      "durable_write median:"};
    for (int c = 0; c < contenders; ++c) {
        std::printf("  %-23s %.2f ms\n", labels[c], median(round.times[c]) * 1e3);
    }
    print_ratio("mkzwtk / cp sequence:", round.ratio_copy, 0.95);
    print_ratio("mkzwtk / durable_write:", round.ratio_minimal, 1.10);
}

// Everything after the workspace exists; the caller removes the workspace whatever this says.
int run(const std::string& tool, const std::string& minimal, Workspace& workspace, int pairs) {
    Setup setup;
    setup.pairs = pairs;
    setup.dir = workspace.dir;
    const std::string reference = add_file(workspace, "reference.img");
    const std::string image = add_file(workspace, "largest.img");
    const std::string copy = add_file(workspace, "copy.img");
    const std::string copy_temporary = add_file(workspace, "copy.img.tmp");
    const std::string minimal_image = add_file(workspace, "minimal.img");
    const std::string small = add_file(workspace, "smallest.img");
    setup.removed_before_new = {image, copy, minimal_image};
    const std::vector<std::string> largest_args = {tool, image, "1", "2", "2", "0", "3", "1",
                                                   "1", "256", "3"};
    std::vector<std::string> reference_args = largest_args;
    reference_args[1] = reference;
    const std::vector<std::string> smallest_args = {tool, small, "0", "0", "1", "0",
                                                    "2", "0", "0", "1"};

    Sample sample;
    if (!measure_ok(reference_args, sample)) return status_run;
    struct stat reference_stat{};
    if (stat(reference.c_str(), &reference_stat) != 0) {
        report_errno("cannot stat", reference);
        return status_system;
    }
    const std::string bytes = std::to_string(reference_stat.st_size);
    const Commands minimal_runs = {{minimal, bytes, minimal_image}};
    const RoundPlan plans[] = {
        {"new file",
         false,
         {{largest_args}, {{"cp", reference, copy}, {"sync", copy, setup.dir}}, minimal_runs},
         "cp ref new && sync new DIR"},
        {"replacing the previous file",
         true,
         {{largest_args},
          {{"cp", reference, copy_temporary},
           {"sync", copy_temporary},
           {"mv", copy_temporary, copy},
           {"sync", setup.dir}},
          minimal_runs},
         "cp ref tmp && sync tmp && mv tmp target && sync DIR"},
    };
    // One untimed run of each warms the page cache and the binaries.
    for (const Commands& commands : plans[0].runs) {
        if (!measure_commands(commands, sample)) return status_run;
    }

    std::printf("folder:                   %s\n", setup.dir.c_str());
    std::printf("image size:               %s bytes, %d pairs a round\n", bytes.c_str(), pairs);
    long largest_peak = 0;
    for (const RoundPlan& plan : plans) {
        Round round;
        if (const int status = run_round(setup, plan, round); status != 0) return status;
        print_round(plan, round);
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

// durable_write beside this program: in the folder of argv[0], or looked up in PATH as this
// program was when argv[0] names no folder.
std::string minimal_program(const char* argv0) {
    const char* slash = std::strrchr(argv0, '/');
    if (slash == nullptr) return "durable_write";
    return std::string(argv0, static_cast<std::size_t>(slash - argv0 + 1)) + "durable_write";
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
        status = run(argv[1], minimal_program(argv[0]), workspace, pairs);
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
