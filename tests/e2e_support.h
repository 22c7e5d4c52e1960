// Support for the end-to-end tests: runs the built tool as a child process, gives each test its
// own temporary folder, and builds expected images from the layout rules alone. The programs
// under test are named on the test program's command line (see configure_tool, called by the
// main in e2e_main.cpp).
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

struct ToolRun {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

struct RunLimits {
    long file_size_limit = -1;  // RLIMIT_FSIZE in bytes (SIGXFSZ ignored), or -1 for none
    int umask = 022;
    long address_space_limit = -1;  // RLIMIT_AS in bytes, or -1 for none
    // Run as this user and group, with no supplementary groups; -1 keeps the test's own.
    int uid = -1;
    int gid = -1;
    int fd3 = -1;  // descriptor handed to the tool as its descriptor 3, or -1 for none
    // RLIMIT_CPU in seconds, or -1 for none: a run that reads what it should not dies of SIGXCPU
    // (status 128 + 24) instead of holding up the test run.
    long cpu_seconds_limit = -1;
    // RLIMIT_NOFILE, or -1 for none: how many descriptors the run may have open.
    long open_files_limit = -1;
    // Words put before the program (and its launcher), such as strace and its options.
    std::vector<std::string> wrapper{};
    // Runs in the child, still as the test's user, just before the program is started (say, to
    // give it a mount namespace of its own). When it returns false the child ends with status
    // 124 instead.
    std::function<bool()> before_exec{};
};

// One standard descriptor of a run.
struct Stream {
    enum class Kind {
        standard,  // input from /dev/null; output and error captured into ToolRun
        file,      // `path` opened on it: read-only for input, write-only for output and error
        closed,    // the program starts with it closed
        broken_pipe,  // output only: a pipe whose reader has already gone (`| true`)
    };
    Kind kind = Kind::standard;
    std::string path{};
};

inline Stream from_file(std::string path) {
    return {.kind = Stream::Kind::file, .path = std::move(path)};
}

inline Stream closed_stream() {
    return {.kind = Stream::Kind::closed};
}

inline Stream broken_pipe() {
    return {.kind = Stream::Kind::broken_pipe};
}

struct Streams {
    Stream input{};
    Stream output{};
    Stream error{};
};

// The programs under test and the launcher put before them, from the test program's command
// line: --binary=PATH (mkzwtk), --info-binary=PATH (zwtkinfo) and --launcher="CMD ARGS"
// (optional, split on blanks); --portable-output when the tool was built without the Linux
// interfaces for its output file (see portable_output).
void configure_tool(int argc, char** argv);

// Whether the tool under test writes its output file with portable POSIX calls only (built with
// MKZWTK_PORTABLE_POSIX): it then cannot tell append-only folders, descriptor links or file
// flags, takes the sticky-folder protections as always on, and a SIGKILL can leave a partial
// temporary name. Tests of those Linux-only behaviours skip.
bool portable_output();

// Whether the tools under test are the Windows build (their file names end in .exe), run
// through a launcher such as Wine.
bool windows_tools();

// Runs mkzwtk with `args` after the program name, in directory `cwd`, with standard input from
// /dev/null and standard output and error captured, unless `streams` says otherwise.
ToolRun run_tool(const std::vector<std::string>& args, const std::string& cwd,
                 const RunLimits& limits = {}, const Streams& streams = {});

// Runs zwtkinfo the same way.
ToolRun run_zwtkinfo(const std::vector<std::string>& args, const std::string& cwd,
                     const RunLimits& limits = {}, const Streams& streams = {});

// Starts the tool like run_tool but returns at once with its process id; output is discarded.
pid_t start_tool(const std::vector<std::string>& args, const std::string& cwd,
                 const RunLimits& limits = {});

// Waits for a started tool. Result: its exit status, or 128 + signal number.
int wait_tool(pid_t pid);

// `codes` with the output path put before them: the arguments of one mkzwtk run.
std::vector<std::string> with_path(const std::string& path, std::vector<std::string> codes);

// The image most output-file cases write: 40 one-sided FM tracks, 601,191 bytes. Its codes (to
// follow the output path), its summary line and the image itself (built once).
extern const std::vector<std::string> small_codes;
extern const std::string small_summary;
const std::string& small_image();

// The arguments that write the small image to `path`.
std::vector<std::string> small_run(const std::string& path);

// The smallest image: one FM track on one side, 16,035 bytes. Its codes, summary line and image.
extern const std::vector<std::string> one_track_codes;
extern const std::string one_track_summary;
const std::string& one_track_image();

// The largest image: 256 two-sided ED tracks at RPM mode 3, 52,247,303 bytes, long enough to
// write that a run can be caught in the middle of it. Its codes, summary line and image (built
// once, on first use).
extern const std::vector<std::string> largest_disk_codes;
extern const std::string largest_disk_summary;
const std::string& largest_disk_image();

// What mkzwtk prints when writing `path` fails after `summary`: the summary, then
// "Cannot write image file \"<path>\": <reason>".
std::string failure_output(const std::string& summary, const std::string& path,
                           const std::string& reason);

// The image the layout describes, built byte by byte in the test itself.
std::string expected_image(std::uint8_t disk_flags, std::uint8_t track_flags, int sides,
                           std::uint32_t track_length, int tracks);

std::string read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, const std::string& content);

// The names of the entries in `folder`, sorted. A folder that cannot be read throws
// std::filesystem::filesystem_error, which fails the test.
std::vector<std::string> sorted_names(const std::filesystem::path& folder);

// Sets the kernel setting /proc/sys/NAME (say "fs/protected_regular") to `value` for the
// object's lifetime, then puts the old value back. pinned() is false where it cannot be set
// (not root, a read-only /proc/sys): the test then skips. While any setting is pinned, the
// process holds a lock that other test processes pinning settings wait for, so that tests run in
// parallel (ctest -j, or another build's) do not change each other's settings.
class KernelSetting {
public:
    KernelSetting(std::string name, const std::string& value);
    ~KernelSetting();
    KernelSetting(const KernelSetting&) = delete;
    KernelSetting& operator=(const KernelSetting&) = delete;
    bool pinned() const { return pinned_; }

private:
    std::string path_;
    std::string old_;
    bool pinned_ = false;
};

// Two users that exist for the kernel only: the owner of the images and folders under attack,
// and a third party. Each has a group of the same number.
inline constexpr int owner_id = 61000;
inline constexpr int other_id = 61001;

// Whether the tests run as root (other users, mounts and kernel settings need it).
bool is_root();

// Limits that run the tool as user `id`, in group `id`.
RunLimits as_user(int id);

// Whether the tool can be started as user `id` from `cwd` (its binary may sit where that user
// cannot go).
bool tool_runs_as(int id, const std::string& cwd);

// lstat of `path`: the link itself, not what it names. All zero where there is nothing.
struct stat stat_of(const std::filesystem::path& path);

// Gives `path` (a link itself, not what it names) to user and group `id`; fails the test where
// that is refused.
void set_owner(const std::filesystem::path& path, int id);

// chmod of `path`; fails the test where that is refused.
void set_mode(const std::filesystem::path& path, mode_t mode);

// Every extended attribute of `path` (ACLs included), by name.
std::map<std::string, std::string> attributes_of(const std::filesystem::path& path);

// The file flags (chattr) of `path`, or -1 with errno set.
int flags_of(const std::filesystem::path& path);

// Adds (`on`) or clears `flags` (FS_*_FL, chattr +/-) among those of `path`. Result: 0, or the
// errno.
int change_flags(const std::filesystem::path& path, int flags, bool on);

// A shared sticky folder `name` in `dir`, holding `files` (name, content) planted by the user
// owner_id.
std::filesystem::path plant_in_sticky_folder(
    const std::filesystem::path& dir, const std::string& name,
    const std::vector<std::pair<std::string, std::string>>& files);

// Unmounts `where`, lazily when it is still busy. Never fails.
void unmount(const std::filesystem::path& where);

// Makes a file system in a new file `image` of `size` bytes with `mkfs` (the command and its
// options; the file's name is added last) and mounts it on the folder `where` (created) through
// a loop device. Result: empty once mounted (the caller unmounts it), else why not, for a skip.
std::string mount_new_file_system(const std::filesystem::path& image, std::uintmax_t size,
                                  std::vector<std::string> mkfs,
                                  const std::filesystem::path& where);

// One system call of a traced run, as strace shows it: "name(arguments) = result".
struct TracedCall {
    std::string name;
    std::string line;
    int fd = -1;              // its first argument when that is a number (a descriptor), else -1
    bool output = false;      // `fd` is a file the run opened for writing (not, say, a pipe that
                              // a sanitizer's runtime writes to)
    bool finished = false;    // the line shows the call's result
    long result = -1;         // ... which is this
};

// The calls `strace -f -o trace` recorded in the file `trace`, in order (process ids dropped;
// signals, exits and resumed calls left out).
std::vector<TracedCall> read_traced_calls(const std::filesystem::path& trace);

// Attaches the file `backing` to a free loop device. Result: the device's path (the caller
// detaches it with `losetup --detach`), or empty where losetup cannot (not root, no loop
// devices), for a skip.
std::string attach_loop_device(const std::filesystem::path& backing);

// Whether `words` runs and exits with status 0, its output discarded (a program and the
// permissions it needs, such as strace and ptrace, are there).
bool command_succeeds(std::vector<std::string> words);

// Why a run cannot be traced with strace here (strace missing, ptrace refused), or empty when
// it can.
std::string why_no_strace();

// strace -f and `options`, to put before the tool (RunLimits::wrapper). In a sanitizer build the
// traced run has the leak checker off (it cannot work under ptrace), leaves the signals a test
// sends to the tool, and lets a preloaded library come first.
std::vector<std::string> strace_with(const std::vector<std::string>& options);

// Runs `undo` when the scope ends, however the test ends: puts back machine state a test changed
// (a mount, a kernel setting, a file flag).
class ScopeGuard {
public:
    explicit ScopeGuard(std::function<void()> undo) : undo_(std::move(undo)) {}
    ~ScopeGuard() {
        if (undo_) undo_();
    }
    ScopeGuard(const ScopeGuard&) = delete;
    ScopeGuard& operator=(const ScopeGuard&) = delete;

private:
    std::function<void()> undo_;
};

// A test with its own empty temporary folder, removed afterwards.
class ToolTest : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;

    const std::filesystem::path& dir() const { return dir_; }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    // Names in the folder, sorted.
    std::vector<std::string> entries() const { return sorted_names(dir_); }

protected:
    std::filesystem::path dir_;
};

// The same, for cases that need POSIX semantics from the tool (modes, links, devices, signals,
// resource limits): a Windows build of the tool runs only the ToolTest cases.
class PosixToolTest : public ToolTest {};

}  // namespace e2e
