/*
 * Runs the tools under test as child processes for the end-to-end tests and supplies the fixtures
 * and checks around those runs. configure_tool reads the program paths, the launcher and the
 * portable flag from the command line into process-wide state. run_tool, run_zwtkinfo and
 * start_tool read that state to fork a child whose streams, limits, identity and folder are set
 * before exec, while the parent drains both output pipes and then waits for the status. Other
 * helpers build the exact image bytes expected for given parameters, pin /proc/sys settings under
 * a machine-wide lock, parse strace output into calls, and inspect or change ownership, modes,
 * extended attributes, inode flags, mounts and loop devices. configure_tool has to run before any
 * test that starts a program.
 */
#include "e2e_support.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace e2e {
namespace {

// Set by --portable-output: the tool was built without the Linux interfaces for its output file.
bool& built_portable() {
    // A function-local static exists from the first call on, so configure_tool and portable_output
    // share it whatever order static initialization takes.
    static bool portable = false;
    return portable;
}

// Launcher words, then the program's absolute path; empty when not configured.
struct ToolCommands {
    // spawn hands the first word to execvp, so when a launcher is given, it is what actually runs,
    // with the program as its argument.
    std::vector<std::string> mkzwtk;
    std::vector<std::string> zwtkinfo;
};

ToolCommands& tool_commands() {
    static ToolCommands commands;
    return commands;
}

// Reads standard output and error together until both reach end of file, so a child that fills one
// pipe while the test waits on the other cannot stall both sides; each descriptor is closed here
// when its stream ends.
void read_both(int out_fd, int err_fd, std::string& out, std::string& err) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string* sinks[2] = {&out, &err};
    int open_count = 2;
    char buffer[4096];
    while (open_count > 0) {
        // No time limit: a child that never closes its output keeps the test waiting here.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < 2; ++i) {
            // A finished stream has fd -1, which poll ignores; a hang-up also sets revents, and
            // the read that follows then returns 0.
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
    std::string info_binary;
    std::string launcher;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The substr offsets are the prefix lengths, 9, 14 and 11 characters; a repeated option
        // keeps its last value and other arguments are ignored.
        if (arg.rfind("--binary=", 0) == 0) binary = arg.substr(9);
        if (arg.rfind("--info-binary=", 0) == 0) info_binary = arg.substr(14);
        if (arg.rfind("--launcher=", 0) == 0) launcher = arg.substr(11);
        if (arg == "--portable-output") built_portable() = true;
    }
    std::vector<std::string> prefix;
    std::istringstream launcher_words(launcher);
    // The launcher is split on whitespace only, with no quoting, and its words go before the
    // program.
    for (std::string word; launcher_words >> word;) prefix.push_back(word);
    // Listing the tests needs no program; a test that runs one left unconfigured fails.
    auto command = [&prefix](const std::string& program) {
        std::vector<std::string> words;
        if (program.empty()) return words;
        words = prefix;
        // Made absolute against the test program's starting folder, so the path still works after
        // spawn changes into a test's own folder.
        words.push_back(std::filesystem::absolute(program).string());
        return words;
    };
    tool_commands() = {command(binary), command(info_binary)};
}

namespace {

// Puts descriptor `fd` of a starting child where `stream` says; `captured` is the pipe end for a
// standard output or error (-1 for input, or when output is discarded). Result: false on failure.
bool place_stream(int fd, const Stream& stream, int captured) {
    // For Kind::closed, a descriptor that is already closed (EBADF) counts as success.
    if (stream.kind == Stream::Kind::closed) return close(fd) == 0 || errno == EBADF;
    if (stream.kind == Stream::Kind::broken_pipe) {
        int ends[2];
        // The read end is closed at once, so writing to fd fails with EPIPE, and with SIGPIPE at
        // its default (see spawn) the writer is killed.
        if (pipe(ends) != 0) return false;
        close(ends[0]);
        // If pipe happened to return fd itself as the write end, it is already in place and must
        // not be closed.
        const bool placed = ends[1] == fd || dup2(ends[1], fd) == fd;
        if (ends[1] != fd) close(ends[1]);
        return placed;
    }
    int source = -1;
    if (stream.kind == Stream::Kind::file) {
        // Standard input reads the file; output and error create or truncate it, with 0666
        // narrowed by the child's umask.
        source = fd == 0 ? open(stream.path.c_str(), O_RDONLY | O_CLOEXEC)
                         : open(stream.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                                0666);
    } else {
        // A captured output takes its pipe end; input, and output whose capture descriptor is -1,
        // get /dev/null.
        source = captured >= 0 ? captured : open("/dev/null", O_RDWR | O_CLOEXEC);
    }
    // dup2 onto itself keeps close-on-exec, as when the test itself runs without this descriptor.
    return source >= 0 && dup2(source, fd) == fd && fcntl(fd, F_SETFD, 0) == 0;
}

// Forks and executes the tool with its standard streams as `streams` says (captured ones go to
// out_fd and err_fd, or are discarded when those are -1). Result: the process id, or -1.
pid_t spawn(std::vector<std::string> words, const std::vector<std::string>& args,
            const std::string& cwd, const RunLimits& limits, const Streams& streams, int out_fd,
            int err_fd) {
    // An unconfigured program has no words; run_captured reports the -1 as a program not started.
    if (words.empty()) return -1;
    // Final argv: limits.wrapper, then the launcher and program, then args.
    words.insert(words.begin(), limits.wrapper.begin(), limits.wrapper.end());
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        // Closed ones last, so that opening the others cannot take their numbers back.
        for (int pass = 0; pass < 2; ++pass) {
            const Stream* setup[3] = {&streams.input, &streams.output, &streams.error};
            const int captured[3] = {-1, out_fd, err_fd};
            for (int fd = 0; fd < 3; ++fd) {
                // Pass 0 places every stream that is not closed; pass 1 closes the rest.
                if ((setup[fd]->kind == Stream::Kind::closed) != (pass == 1)) continue;
                // The exit statuses tell the parent which step failed: 125 a stream, 126 the
                // folder, descriptor 3 or the identity, 124 before_exec, 127 exec itself.
                if (!place_stream(fd, *setup[fd], captured[fd])) _exit(125);
            }
        }
        if (chdir(cwd.c_str()) != 0) _exit(126);
        // As a shell starts a program: SIGPIPE at its default, whatever the test process does
        // with it, so that a program that ends by it is seen to.
        signal(SIGPIPE, SIG_DFL);
        umask(static_cast<mode_t>(limits.umask));
        const auto limit = [](int resource, long value) {
            // A negative value keeps the inherited limit; otherwise soft and hard limits are both
            // set to it, so an unprivileged tool cannot raise it again.
            if (value < 0) return;
            const auto bound = static_cast<rlim_t>(value);
            const rlimit r{bound, bound};
            setrlimit(resource, &r);
        };
        // With SIGXFSZ ignored, a write past RLIMIT_FSIZE fails with EFBIG instead of killing the
        // tool, so the test sees how the tool reports it.
        if (limits.file_size_limit >= 0) signal(SIGXFSZ, SIG_IGN);
        limit(RLIMIT_FSIZE, limits.file_size_limit);
        limit(RLIMIT_CPU, limits.cpu_seconds_limit);
        limit(RLIMIT_AS, limits.address_space_limit);
        limit(RLIMIT_NOFILE, limits.open_files_limit);
        if (limits.before_exec && !limits.before_exec()) _exit(124);
        if (limits.fd3 >= 0) {
            // dup2 onto itself would keep the close-on-exec flag: clear it either way.
            if (dup2(limits.fd3, 3) != 3 || fcntl(3, F_SETFD, 0) != 0) _exit(126);
        }
        // Groups and gid change before uid, because once the uid is no longer root, setgroups and
        // setgid would be refused.
        if (limits.gid >= 0 && (setgroups(0, nullptr) != 0 ||
                                setgid(static_cast<gid_t>(limits.gid)) != 0)) {
            _exit(126);
        }
        if (limits.uid >= 0 && setuid(static_cast<uid_t>(limits.uid)) != 0) _exit(126);
        // execvp searches PATH for a bare first word, such as strace from strace_with.
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Runs a configured program and captures its output and status.
ToolRun run_captured(const std::vector<std::string>& command,
                     const std::vector<std::string>& args, const std::string& cwd,
                     const RunLimits& limits, const Streams& streams) {
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps the parent's own ends out of the child; the child's copies made by dup2
    // in place_stream lack the flag and survive exec.
    if (pipe2(out_pipe, O_CLOEXEC) != 0) return {};
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        close(out_pipe[0]);
        close(out_pipe[1]);
        return {};
    }
    const pid_t pid = spawn(command, args, cwd, limits, streams, out_pipe[1], err_pipe[1]);
    // The parent's write ends must close now, or read_both would never see end of file once the
    // child exits.
    close(out_pipe[1]);
    close(err_pipe[1]);
    ToolRun result;
    if (pid < 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        result.err = "program not started: is it configured (--binary=, --info-binary=)?\n";
        return result;
    }
    // Output is drained before waiting, since a child blocked on a full pipe would never exit.
    read_both(out_pipe[0], err_pipe[0], result.out, result.err);
    result.status = wait_tool(pid);
    return result;
}

}  // namespace

int wait_tool(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A death by signal is reported as a shell would: 128 plus the signal number, for example 141
    // for SIGPIPE (13).
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

ToolRun run_tool(const std::vector<std::string>& args, const std::string& cwd,
                 const RunLimits& limits, const Streams& streams) {
    return run_captured(tool_commands().mkzwtk, args, cwd, limits, streams);
}

ToolRun run_zwtkinfo(const std::vector<std::string>& args, const std::string& cwd,
                     const RunLimits& limits, const Streams& streams) {
    return run_captured(tool_commands().zwtkinfo, args, cwd, limits, streams);
}

pid_t start_tool(const std::vector<std::string>& args, const std::string& cwd,
                 const RunLimits& limits) {
    // Returns as soon as the child is forked, with no capture pipes; the caller reaps the pid with
    // wait_tool.
    return spawn(tool_commands().mkzwtk, args, cwd, limits, {}, -1, -1);
}

bool portable_output() {
    return built_portable();
}

bool windows_tools() {
    const std::vector<std::string>& words = tool_commands().zwtkinfo;
    // Decided from the info program's path alone, so this is false when --info-binary= was not
    // given.
    return !words.empty() && words.back().ends_with(".exe");
}

std::vector<std::string> with_path(const std::string& path, std::vector<std::string> codes) {
    codes.insert(codes.begin(), path);
    return codes;
}

std::string expected_image(std::uint8_t disk_flags, std::uint8_t track_flags, int sides,
                           std::uint32_t track_length, int tracks) {
    // Header of 7 bytes, then 256 four-byte offsets, so track 0 starts at 7 + 1024 = 1031; each
    // track is 3 * sides + 1 header bytes plus two runs of track_length bytes per side, and
    // offsets past the last track are 0.
    const auto side_count = static_cast<std::uint32_t>(sides);
    const auto track_count = static_cast<std::uint32_t>(tracks);
    // For small_image (1 side, 7500, 40 tracks) a block is 3 + 1 + 15000 = 15004 bytes, track 1
    // starts at 16035 and the image is 1031 + 40 * 15004 = 601191 bytes.
    const std::uint32_t block = 3 * side_count + 1 + 2 * side_count * track_length;
    std::string image = "ZWTK";
    image += '\x15';
    image += '\x01';
    image += static_cast<char>(disk_flags);
    for (std::uint32_t t = 0; t < 256; ++t) {
        const std::uint32_t offset = t < track_count ? 1031 + t * block : 0;
        // Lowest byte first, at shifts 0, 8, 16 and 24.
        for (unsigned shift = 0; shift < 32; shift += 8) image += static_cast<char>(offset >> shift);
    }
    for (std::uint32_t t = 0; t < track_count; ++t) {
        // Per track: one flag byte per side, two zero bytes per side, then the low byte of the
        // track number.
        image.append(side_count, static_cast<char>(track_flags));
        image.append(2 * side_count, '\0');
        image += static_cast<char>(t);
        for (std::uint32_t s = 0; s < side_count; ++s) {
            image.append(track_length, '\x20');
            image.append(track_length, '\xFF');
        }
    }
    return image;
}

const std::vector<std::string> small_codes = {"0", "0", "1", "0", "2", "0", "0", "40"};
const std::string small_summary =
    "Parameters: 48 tpi, SD, 1 sides, wp: no, 250 kbps, FM, 300 rpm, 40 tracks\n";

const std::string& small_image() {
    // Built on first use and kept for the rest of the process, as are the other expected images.
    static const std::string image = expected_image(0x00, 0x02, 1, 7500, 40);
    return image;
}

std::vector<std::string> small_run(const std::string& path) {
    return with_path(path, small_codes);
}

const std::vector<std::string> one_track_codes = {"0", "0", "1", "0", "2", "0", "0", "1"};
const std::string one_track_summary =
    "Parameters: 48 tpi, SD, 1 sides, wp: no, 250 kbps, FM, 300 rpm, 1 tracks\n";

const std::string& one_track_image() {
    static const std::string image = expected_image(0x00, 0x02, 1, 7500, 1);
    return image;
}

const std::vector<std::string> largest_disk_codes = {"1", "2", "2", "0", "3", "1", "1", "256",
                                                     "3"};
const std::string largest_disk_summary =
    "Parameters: 96 tpi, ED, 2 sides, wp: no, 1000 kbps, MFM, 367 rpm, 256 tracks\n";

const std::string& largest_disk_image() {
    // Blocks of 6 + 1 + 204080 = 204087 bytes, so 1031 + 256 * 204087 = 52247303 bytes in all, and
    // all 256 table entries are filled.
    static const std::string image = expected_image(0x6D, 0x2B, 2, 51020, 256);
    return image;
}

std::string failure_output(const std::string& summary, const std::string& path,
                           const std::string& reason) {
    return summary + "Cannot write image file \"" + path + "\": " + reason + "\n";
}

std::string read_file(const std::filesystem::path& file) {
    // In blocks: images run to tens of megabytes, and the tests also run in sanitizer builds.
    std::ifstream in(file, std::ios::binary);
    std::string content;
    char block[65536];
    // The last, short block makes read fail but gcount still holds its bytes, so they are appended
    // before the loop stops; a missing file gives an empty string.
    while (in.read(block, sizeof block) || in.gcount() > 0) {
        content.append(block, static_cast<std::size_t>(in.gcount()));
    }
    return content;
}

void write_file(const std::filesystem::path& file, const std::string& content) {
    std::ofstream(file, std::ios::binary) << content;
}

namespace {

// The lock on kernel settings: taken by the first setting pinned in this process, let go with
// the last. It is a lock on /proc/sys itself, which every test process on the machine (one per
// test under ctest, and those of other builds) sees, and which leaves no file behind.
int settings_pinned = 0;
int settings_lock = -1;

void lock_settings() {
    // Counted, so among nested KernelSettings only the first opens and locks /proc/sys and only
    // the last closes it; if open fails, settings change without the lock.
    if (settings_pinned++ > 0) return;
    settings_lock = open("/proc/sys", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // flock is retried only when interrupted; closing the descriptor in unlock_settings releases
    // the lock.
    while (settings_lock >= 0 && flock(settings_lock, LOCK_EX) != 0 && errno == EINTR) {
    }
}

void unlock_settings() {
    if (--settings_pinned > 0) return;
    if (settings_lock >= 0) close(settings_lock);
    settings_lock = -1;
}

}  // namespace

KernelSetting::KernelSetting(std::string name, const std::string& value)
    : path_("/proc/sys/" + std::move(name)) {
    // Locked before the old value is read, so no other process changes the setting between this
    // read and the restore.
    lock_settings();
    std::ifstream in(path_);
    // Only the first line is kept; when none can be read, nothing is written here.
    if (!std::getline(in, old_)) return;
    in.close();
    std::ofstream out(path_);
    out << value << '\n';
    out.close();
    // Whether the write and its flush on close succeeded, so a refused write is not later undone
    // with the old value.
    pinned_ = static_cast<bool>(out);
}

KernelSetting::~KernelSetting() {
    // The old value goes back before the lock is released, so the next process to take the lock
    // sees it.
    if (pinned_) {
        std::ofstream out(path_);
        out << old_ << '\n';
    }
    unlock_settings();
}

bool command_succeeds(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        // All three standard streams go to /dev/null, so the check prints nothing; only exit
        // status 0 counts as success.
        const int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    return pid > 0 && wait_tool(pid) == 0;
}

std::string why_no_strace() {
    // An empty result means strace works here; otherwise the text says which check failed.
    if (!command_succeeds({"strace", "-V"})) return "strace is missing (apt-get install strace)";
    // Tracing true with -f checks that ptrace is allowed, which -V alone does not.
    if (!command_succeeds({"strace", "-f", "-o", "/dev/null", "true"})) {
        return "strace cannot trace here (ptrace refused)";
    }
    return {};
}

std::vector<std::string> strace_with(const std::vector<std::string>& options) {
    // In a sanitizer build: no leak checker (it cannot work under ptrace); no crash report for
    // a signal a test sends on purpose (the run must end by it, as the tool itself would); and
    // a library a test preloads may come before the sanitizer's runtime.
    const std::string traced =
        "detect_leaks=0:handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
        "handle_abort=0:verify_asan_link_order=0";
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    // These settings go after any ASAN_OPTIONS already set, joined by a colon.
    std::string asan_options = sanitizer != nullptr && *sanitizer != '\0'
                                   ? std::string(sanitizer) + ":" + traced
                                   : traced;
    // -E passes the variable to the traced program; -f follows its children.
    std::vector<std::string> words = {"strace", "-f", "-E", "ASAN_OPTIONS=" + asan_options};
    words.insert(words.end(), options.begin(), options.end());
    return words;
}

bool is_root() {
    return geteuid() == 0;
}

RunLimits as_user(int id) {
    return {.uid = id, .gid = id};
}

bool tool_runs_as(int id, const std::string& cwd) {
    const ToolRun result = run_tool({}, cwd, as_user(id));
    // 126 and 127 are spawn's own failure statuses for the folder, identity or exec, so any other
    // status means the tool itself ran as that user.
    return result.status != 126 && result.status != 127;
}

struct stat stat_of(const std::filesystem::path& path) {
    struct stat st {};
    // lstat describes a symlink itself, not its target; on failure the zeroed struct is returned.
    lstat(path.c_str(), &st);
    return st;
}

void set_owner(const std::filesystem::path& path, int id) {
    // The same id serves as user and group, and lchown changes a symlink itself; a failed ASSERT
    // ends only this helper, not the calling test.
    ASSERT_EQ(lchown(path.c_str(), static_cast<uid_t>(id), static_cast<gid_t>(id)), 0)
        << path << ": " << std::strerror(errno);
}

void set_mode(const std::filesystem::path& path, mode_t mode) {
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path << ": " << std::strerror(errno);
}

std::map<std::string, std::string> attributes_of(const std::filesystem::path& path) {
    std::map<std::string, std::string> attributes;
    std::string names(65536, '\0');
    const ssize_t length = llistxattr(path.c_str(), names.data(), names.size());
    // A failed listing, including one with more than 64 KiB of names, gives an empty map.
    if (length <= 0) return attributes;
    names.resize(static_cast<std::size_t>(length));
    // The names sit back to back, each ending in NUL; each step moves just past the next NUL.
    for (std::size_t at = 0; at < names.size(); at = names.find('\0', at) + 1) {
        const std::string name = names.c_str() + at;
        std::string value(65536, '\0');
        const ssize_t size = lgetxattr(path.c_str(), name.c_str(), value.data(), value.size());
        // A value that cannot be read is kept as empty.
        value.resize(size < 0 ? 0 : static_cast<std::size_t>(size));
        attributes[name] = value;
    }
    return attributes;
}

int flags_of(const std::filesystem::path& path) {
    // O_NONBLOCK keeps the open from blocking on a FIFO or device.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    int flags = 0;
    const int asked = ioctl(fd, FS_IOC_GETFLAGS, &flags);
    // errno is saved around close, so a caller given -1 sees the ioctl's error.
    const int error = errno;
    close(fd);
    errno = error;
    return asked == 0 ? flags : -1;
}

int change_flags(const std::filesystem::path& path, int flags, bool on) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    int now = 0;
    int error = 0;
    if (ioctl(fd, FS_IOC_GETFLAGS, &now) != 0) {
        error = errno;
    } else {
        // Only the given bits are set or cleared, the others kept; the result is 0 or the errno of
        // the step that failed.
        now = on ? now | flags : now & ~flags;
        if (ioctl(fd, FS_IOC_SETFLAGS, &now) != 0) error = errno;
    }
    close(fd);
    return error;
}

std::filesystem::path plant_in_sticky_folder(
    const std::filesystem::path& dir, const std::string& name,
    const std::vector<std::pair<std::string, std::string>>& files) {
    const std::filesystem::path sticky = dir / name;
    std::filesystem::create_directory(sticky);
    // Sticky and writable by all; each file is then handed to owner_id.
    set_mode(sticky, S_ISVTX | 0777);
    for (const auto& [file, content] : files) {
        write_file(sticky / file, content);
        set_owner(sticky / file, owner_id);
    }
    return sticky;
}

void unmount(const std::filesystem::path& where) {
    // If the plain unmount fails, for example while busy, a lazy detach takes the mount out of
    // view anyway.
    if (umount2(where.c_str(), 0) != 0) umount2(where.c_str(), MNT_DETACH);
}

std::string mount_new_file_system(const std::filesystem::path& image, std::uintmax_t size,
                                  std::vector<std::string> mkfs,
                                  const std::filesystem::path& where) {
    // An empty file grown by resize_file, so no data is written to reach the size; mkfs gets the
    // image path as its last argument.
    write_file(image, "");
    std::filesystem::resize_file(image, size);
    const std::string program = mkfs.front();
    mkfs.push_back(image.string());
    // Empty on success, otherwise why; program was copied before mkfs was moved away.
    if (!command_succeeds(std::move(mkfs))) return program + " is missing or failed";
    std::filesystem::create_directory(where);
    if (!command_succeeds({"mount", "-o", "loop", image.string(), where.string()})) {
        return "mounting a " + program + " file system on a loop device refused";
    }
    return {};
}

std::vector<TracedCall> read_traced_calls(const std::filesystem::path& trace) {
    std::vector<TracedCall> calls;
    std::set<int> opened_for_writing;
    std::ifstream in(trace);
    for (std::string line; std::getline(in, line);) {
        // With -f each line starts with the process id and blanks.
        const std::size_t blank = line.find(' ');
        // For example "1234  write(3, ...": only digits come before the first blank, and all the
        // blanks after them go too.
        if (blank != std::string::npos && blank > 0 &&
            line.find_first_not_of("0123456789") == blank) {
            line.erase(0, line.find_first_not_of(' ', blank));
        }
        const std::size_t open = line.find('(');
        // Process exits (+++), signals (---) and resumed calls (<...) are skipped.
        if (open == std::string::npos || line.rfind("+++", 0) == 0 || line.rfind("---", 0) == 0 ||
            line.rfind("<...", 0) == 0) {
            continue;
        }
        TracedCall call{.name = line.substr(0, open), .line = line};
        char* end = nullptr;
        const long fd = std::strtol(line.c_str() + open + 1, &end, 10);
        // fd is the first argument when it is a plain number followed by a comma or a parenthesis,
        // as in write(3, ...; openat(AT_FDCWD, ...) parses no digits, so fd is left as
        // initialized.
        if (end != line.c_str() + open + 1 && (*end == ',' || *end == ')')) {
            call.fd = static_cast<int>(fd);
        }
        // Decided before this line's own close or open is applied, so close(3) of a written file
        // still counts as output.
        call.output = opened_for_writing.count(call.fd) > 0;
        // The last " = " holds the result; a line without one, such as an unfinished call, stays
        // unfinished.
        const std::size_t result = line.rfind(" = ");
        if (result != std::string::npos) {
            call.finished = true;
            call.result = std::strtol(line.c_str() + result + 3, nullptr, 10);
        }
        if (call.name == "close") {
            opened_for_writing.erase(call.fd);
        } else if (call.name == "openat" && call.finished && call.result >= 0 &&
                   (line.find("O_WRONLY") != std::string::npos ||
                    line.find("O_RDWR") != std::string::npos)) {
            // For example openat(AT_FDCWD, "x", O_WRONLY|O_CREAT, 0666) = 3 marks 3 as written
            // until close(3).
            opened_for_writing.insert(static_cast<int>(call.result));
        }
        calls.push_back(call);
    }
    return calls;
}

std::string attach_loop_device(const std::filesystem::path& backing) {
    // --find picks a free loop device and --show prints its path; errors are discarded, and output
    // not starting with / counts as failure.
    const std::string command = "losetup --find --show '" + backing.string() + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return {};
    char device[256] = {};
    const bool got = std::fgets(device, sizeof device, pipe) != nullptr;
    pclose(pipe);
    if (!got || device[0] != '/') return {};
    // Cuts the trailing newline that losetup prints.
    device[std::strcspn(device, "\n")] = '\0';
    return device;
}

void ToolTest::SetUp() {
    // A random number in the name keeps the folders of concurrent test processes apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("mkzwtk_e2e." + std::to_string(std::random_device{}()));
    std::filesystem::create_directory(dir_);
}

void ToolTest::TearDown() {
    // Removes the folder with everything the test left in it.
    std::filesystem::remove_all(dir_);
}

std::vector<std::string> sorted_names(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    // Sorted, so comparisons do not depend on directory order; only direct entries are listed, not
    // their contents.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace e2e
