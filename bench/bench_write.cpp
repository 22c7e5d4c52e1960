// Benchmark: how close mkzwtk comes to the cost of the kernel copying the same bytes.
//
// Alternates mkzwtk writing the largest image with cp copying an existing file of the same size,
// and prints the median wall-time ratio mkzwtk/cp plus mkzwtk's peak resident memory for the
// largest and the smallest image. Usage: bench_write MKZWTK [DIR] [PAIRS]
//
// Two rounds: first both write a new file (each destination is removed, untimed, before its
// run), which measures the write itself; then both write over their file of the previous run,
// mkzwtk by replacing it (temporary file and rename) and cp by truncating it in place. On ext4
// the second round also pays for the file system's own handling of a replaced file.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Sample {
    double seconds = 0;
    long peak_kib = 0;
    int status = -1;
};

// Runs argv with standard output on /dev/null; wall time and peak RSS of that child alone.
Sample measure(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    const auto stop = std::chrono::steady_clock::now();
    Sample s;
    s.seconds = std::chrono::duration<double>(stop - start).count();
    s.peak_kib = usage.ru_maxrss;
    s.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return s;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s MKZWTK [DIR] [PAIRS]\n", argv[0]);
        return 2;
    }
    namespace fs = std::filesystem;
    const std::string tool = fs::absolute(argv[1]).string();
    const fs::path dir = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "mkzwtk_bench";
    const int pairs = argc > 3 ? std::max(15, std::atoi(argv[3])) : 21;
    fs::create_directories(dir);
    const std::string image = (dir / "largest.img").string();
    const std::string source = (dir / "source.img").string();
    const std::string copy = (dir / "copy.img").string();
    const std::string small = (dir / "smallest.img").string();
    const std::vector<std::string> largest_args = {tool, image, "1", "2", "2", "0",
                                                   "3", "1", "1", "256", "3"};
    const std::vector<std::string> smallest_args = {tool, small, "0", "0", "1", "0",
                                                    "2", "0", "0", "1"};

    std::vector<std::string> make_source = largest_args;
    make_source[1] = source;
    if (measure(make_source).status != 0) {
        std::fprintf(stderr, "mkzwtk failed to write %s\n", source.c_str());
        return 1;
    }
    const auto size = fs::file_size(source);
    // One untimed round of each warms the page cache and the binaries.
    measure(largest_args);
    measure({"cp", source, copy});

    long largest_peak = 0;
    struct Round {
        std::vector<double> ratios, tool_times, cp_times;
        long peak_kib = 0;
    };
    auto run_round = [&](bool fresh) -> bool {
        Round r;
        for (int i = 0; i < pairs; ++i) {
            if (fresh) fs::remove(image);
            const Sample t = measure(largest_args);
            if (fresh) fs::remove(copy);
            const Sample c = measure({"cp", source, copy});
            if (t.status != 0 || c.status != 0) {
                std::fprintf(stderr, "a run failed (mkzwtk %d, cp %d)\n", t.status, c.status);
                return false;
            }
            r.tool_times.push_back(t.seconds);
            r.cp_times.push_back(c.seconds);
            r.ratios.push_back(t.seconds / c.seconds);
            r.peak_kib = std::max(r.peak_kib, t.peak_kib);
        }
        std::printf("%s\n", fresh ? "new files:" : "over existing files:");
        std::printf("  mkzwtk median:          %.2f ms\n", median(r.tool_times) * 1e3);
        std::printf("  cp median:              %.2f ms\n", median(r.cp_times) * 1e3);
        std::printf("  median ratio mkzwtk/cp: %.3f%s\n", median(r.ratios),
                    fresh ? " (target <= 1.10)" : "");
        largest_peak = std::max(largest_peak, r.peak_kib);
        return true;
    };
    std::printf("image size:               %llu bytes, %d pairs a round\n",
                static_cast<unsigned long long>(size), pairs);
    if (!run_round(true) || !run_round(false)) return 1;

    long smallest_peak = 0;
    for (int i = 0; i < 5; ++i) smallest_peak = std::max(smallest_peak, measure(smallest_args).peak_kib);

    std::printf("peak RSS largest:         %ld KiB\n", largest_peak);
    std::printf("peak RSS smallest:        %ld KiB\n", smallest_peak);
    std::printf("difference:               %ld KiB (target <= 256 KiB; both under 8192 KiB)\n",
                largest_peak - smallest_peak);
    fs::remove_all(dir);
    return 0;
}
