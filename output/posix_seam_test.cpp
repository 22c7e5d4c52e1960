// The POSIX output file under a fault at each of its system calls, in process: the calls go
// through a table of fakes (posix_system.h) that count them, make the N-th fail with an errno,
// or end the process right before it. A new file, a replaced one and one written in place are
// each run once to count their calls, then again for every N with each fault; every outcome must
// keep the output file's promise (output.h).
//
// An ending is a child process per N that calls _exit where the N-th call would be made: no
// destructor, no handler and no later call runs, as under SIGKILL, and the parent looks at what
// the child left. (Failing every later call and destroying the object would still run the
// cleanup, which an ending does not.)
#include "output/posix_system.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#if MKZWTK_HAVE_FSTATFS
#include <sys/statfs.h>
#endif
#if MKZWTK_HAVE_FILE_FLAGS
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif
#include <unistd.h>

#include "output/output.h"

namespace mkzwtk::posix {
namespace {

namespace fs = std::filesystem;

// The mode of the file found at the path, which a replaced file must keep.
constexpr fs::perms old_mode = fs::perms::owner_read | fs::perms::owner_write |
                               fs::perms::group_read;

// The status of a child ended at its chosen call.
constexpr int ended_status = 86;

enum class Fault {
    fail,            // the call fails with `error`
    end,             // the process ends where the call would be made
    short_transfer,  // a write or read moves only half the bytes asked for
};

// What the fakes do: count every call, and fault at call number `at` (1-based; 0: none).
struct Injection {
    int count = 0;
    int at = 0;
    Fault fault = Fault::fail;
    int error = 0;          // the errno of the failing call
    const char* hit = "";  // the name of the call that faulted
    std::vector<const char*> calls;  // the name of each call made
    std::function<void(const char*)> before;  // told of each call before it is made
};
// The fakes are plain function pointers, as the table's entries are: what they share lives here.
Injection injection;
SystemCalls real = real_system_calls();

// Counts a call to `name`; ends the process, or says it is to fail, when it is the chosen one.
bool faulted(const char* name) {
    if (injection.before) injection.before(name);
    ++injection.count;
    injection.calls.push_back(name);
    if (injection.count != injection.at) return false;
    if (injection.fault == Fault::end) ::_exit(ended_status);
    injection.hit = name;
    return true;
}

template <typename Function, Function SystemCalls::*Entry>
struct Fake;

template <typename Result, typename... Arguments, Result (*SystemCalls::*Entry)(Arguments...)>
struct Fake<Result (*)(Arguments...), Entry> {
    static inline const char* name = "";
    // write, pread, pwrite: (fd, bytes, size...).
    static constexpr bool transfer =
        sizeof...(Arguments) >= 3 && std::is_same_v<Result, ssize_t> &&
        std::is_same_v<std::tuple_element_t<2, std::tuple<Arguments..., void, void, void>>,
                       std::size_t>;
    // The call made for half of its bytes (at least one).
    static Result half(Arguments... arguments) {
        std::tuple<Arguments...> asked(arguments...);
        auto& size = std::get<2>(asked);
        if (size > 1) size /= 2;
        return std::apply(real.*Entry, asked);
    }
    static Result call(Arguments... arguments) {
        bool fail = faulted(name);
        if (fail && injection.fault == Fault::short_transfer) {
            fail = false;
            if constexpr (transfer) return half(arguments...);
        }
        if (fail) errno = injection.error;
        if constexpr (std::is_void_v<Result>) {
            (void)fail;  // a call that cannot fail (sync) is made
            (real.*Entry)(arguments...);
        } else if constexpr (std::is_pointer_v<Result>) {
            return fail ? nullptr : (real.*Entry)(arguments...);
        } else {
            if (!fail) return (real.*Entry)(arguments...);
            // A failing close still closes (Linux, and POSIX for EINTR on most systems).
            if (std::strcmp(name, "close") == 0) {
                const int error = errno;
                (void)(real.*Entry)(arguments...);
                errno = error;
            }
            return static_cast<Result>(-1);
        }
    }
};

#define MKZWTK_FAKE(entry)                                                                 \
    do {                                                                                   \
        using Entry = Fake<decltype(SystemCalls::entry), &SystemCalls::entry>;             \
        Entry::name = #entry;                                                              \
        sys.entry = &Entry::call;                                                          \
    } while (false)

// Every call of the output file goes through the fakes.
void install_fakes() {
    MKZWTK_FAKE(open);
    MKZWTK_FAKE(openat);
    MKZWTK_FAKE(openat2);
    MKZWTK_FAKE(close);
    MKZWTK_FAKE(dup);
    MKZWTK_FAKE(fstat);
    MKZWTK_FAKE(fstatat);
    MKZWTK_FAKE(statx);
    MKZWTK_FAKE(fstatfs);
    MKZWTK_FAKE(fstatvfs);
    MKZWTK_FAKE(readlink);
    MKZWTK_FAKE(realpath);
    MKZWTK_FAKE(linkat);
    MKZWTK_FAKE(renameat);
    MKZWTK_FAKE(unlinkat);
    MKZWTK_FAKE(write);
    MKZWTK_FAKE(pread);
    MKZWTK_FAKE(pwrite);
    MKZWTK_FAKE(lseek);
    MKZWTK_FAKE(fdatasync);
    MKZWTK_FAKE(fsync);
    MKZWTK_FAKE(syncfs);
    MKZWTK_FAKE(sync);
    MKZWTK_FAKE(ftruncate);
    MKZWTK_FAKE(fallocate);
    MKZWTK_FAKE(ioctl);
    MKZWTK_FAKE(ficlone);
    MKZWTK_FAKE(flock);
    MKZWTK_FAKE(fchmod);
    MKZWTK_FAKE(fchown);
    MKZWTK_FAKE(flistxattr);
    MKZWTK_FAKE(fgetxattr);
    MKZWTK_FAKE(fsetxattr);
    MKZWTK_FAKE(fremovexattr);
    MKZWTK_FAKE(getrlimit);
    MKZWTK_FAKE(stat);
}

bool is_one_of(const char* call, std::initializer_list<const char*> names) {
    for (const char* name : names) {
        if (std::strcmp(call, name) == 0) return true;
    }
    return false;
}

// The position of the first (or last) call in `calls[from, to)` that is one of `names`, or -1.
int first_of(const std::vector<const char*>& calls, std::initializer_list<const char*> names,
             int from = 0, int to = -1) {
    if (to < 0) to = static_cast<int>(calls.size());
    for (int i = std::max(from, 0); i < to; ++i) {
        if (is_one_of(calls[static_cast<std::size_t>(i)], names)) return i;
    }
    return -1;
}
int last_of(const std::vector<const char*>& calls, std::initializer_list<const char*> names,
            int from = 0, int to = -1) {
    if (to < 0) to = static_cast<int>(calls.size());
    for (int i = to - 1; i >= std::max(from, 0); --i) {
        if (is_one_of(calls[static_cast<std::size_t>(i)], names)) return i;
    }
    return -1;
}

std::string listed_calls(const std::vector<const char*>& calls) {
    std::string text;
    for (const char* call : calls) text.append(text.empty() ? "" : " ").append(call);
    return text;
}

// The calls whose failure with EIO always fails the run: the content's writes and flushes.
bool must_report(const char* call) {
    return is_one_of(call, {"write", "pwrite", "ftruncate", "fdatasync", "fsync", "syncfs"});
}

// The calls that an interruption (EINTR) makes again rather than fail the run.
bool retried(const char* call) {
    return is_one_of(call, {"write", "pread", "pwrite", "fdatasync", "fsync", "syncfs", "flock",
                            "unlinkat"});
}

enum class Target {
    new_file,  // the path names nothing
    replace,   // a regular file with one link
    in_place,  // a regular file with a second link, written in place with its backup beside it
};

const char* target_name(Target target) {
    switch (target) {
        case Target::new_file: return "new";
        case Target::replace: return "replace";
        case Target::in_place: return "in place";
    }
    return "?";
}

std::optional<std::string> read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

std::size_t open_descriptors() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

// A sequence of bytes that no shorter or shifted piece of the other content matches.
std::string content(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
    return bytes;
}

class PosixSeam : public ::testing::Test {
protected:
    void SetUp() override {
        // Beside the build, not in a memory file system: the backup of an in-place write must
        // be allowed beside the file.
        stem_ = "seam" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}());
        root_ = fs::temp_directory_path() / ("mkzwtk_" + stem_);
        fs::create_directory(root_);
        install_fakes();
    }
    void TearDown() override {
        sys = real_system_calls();
        injection = Injection{};
        fs::remove_all(root_);
        // A backup sent to /var/tmp carries the file's name: this test's own are removed.
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator("/var/tmp", ignored)) {
            if (entry.path().filename().string().rfind(stem_, 0) == 0) fs::remove(entry, ignored);
        }
    }

    // A fresh folder holding the target (and its second link), as the target asks.
    fs::path prepare(Target target, int run) {
        const fs::path folder = root_ / std::to_string(run);
        fs::create_directory(folder);
        if (target != Target::new_file) {
            std::ofstream(folder / name(), std::ios::binary) << old_;
            fs::permissions(folder / name(), old_mode);
        }
        if (target == Target::in_place) fs::create_hard_link(folder / name(), folder / "link");
        return folder;
    }

    std::string name() const { return stem_ + ".img"; }

    // How the new file's temporary names begin: ".NAME.".
    std::string temporary_prefix() const {
        std::string prefix(1, '.');
        prefix.append(name()).append(".");
        return prefix;
    }

    // The whole calling sequence, the new content in two writes. Result: the first error.
    int put(const fs::path& folder, OutputFile& file) const {
        int error = file.open((folder / name()).string(), new_.size());
        const std::size_t half = new_.size() / 2;
        if (!error) error = file.write(new_.data(), half);
        if (!error) error = file.write(new_.data() + half, new_.size() - half);
        if (!error) error = file.commit();
        return error;
    }

    // The whole calling sequence once, the object gone before the result is looked at: no
    // backup may be kept. Result: the first error.
    int put_once(const fs::path& folder) const {
        OutputFile file;
        const int error = put(folder, file);
        EXPECT_STREQ(file.kept_backup(), "");
        return error;
    }

    // Runs the target once with the fault in `injection`; the descriptors held before are
    // held after, the fakes count the calls.
    int run(Target target, int number, fs::path& folder) {
        folder = prepare(target, number);
        // What the backup beside the file holds when the first byte of the new content is
        // written (in place, that byte overwrites the old content).
        backup_at_first_write_.reset();
        injection.before = [this, folder, first = true](const char* call) mutable {
            if (!first || std::strcmp(call, "write") != 0) return;
            first = false;
            backup_at_first_write_ = read(folder / (name() + ".mkzwtk-backup"));
        };
        const std::size_t held = open_descriptors();
        injection.count = 0;
        injection.calls.clear();
        injection.hit = "";
        int error = 0;
        {
            OutputFile file;
            error = put(folder, file);
            EXPECT_STREQ(file.kept_backup(), "") << where(target);
        }
        EXPECT_EQ(open_descriptors(), held) << where(target) << ": a descriptor left open";
        return error;
    }

    std::string where(Target target) const {
        std::ostringstream text;
        // A child's calls are not seen here: the clean run's are.
        const std::vector<const char*>& calls =
            injection.calls.empty() ? clean_calls_ : injection.calls;
        const auto at = static_cast<std::size_t>(injection.at);
        text << target_name(target) << ", call #" << at << " ("
             << (at > 0 && at <= calls.size() ? calls[at - 1] : "-") << ")";
        if (injection.fault == Fault::fail) {
            text << " failing with " << std::strerror(injection.error);
        } else if (injection.fault == Fault::short_transfer) {
            text << " moving half its bytes";
        }
        return text.str();
    }

    // The names the folder holds when the path holds `content` (no content: nothing there).
    std::set<std::string> expected_names(Target target, bool holds_file) const {
        std::set<std::string> names;
        if (holds_file) names.insert(name());
        if (target == Target::in_place) names.insert("link");
        return names;
    }

    bool is_backup(const std::string& entry) const {
        return entry.rfind(name() + ".mkzwtk-backup", 0) == 0;
    }

    // The content a temporary name of the run would hold when complete (the new file's ".NAME.",
    // the backup's ".mkzwtk-backup."), or nothing for another name.
    const std::string* temporary_content(const std::string& entry) const {
        if (entry.rfind(temporary_prefix(), 0) == 0) return &new_;
        if (entry.rfind(".mkzwtk-backup.", 0) == 0) return &old_;
        return nullptr;
    }

    // Names in /var/tmp that this test's runs left there.
    std::set<std::string> left_in_var_tmp() const {
        std::set<std::string> names;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator("/var/tmp", ignored)) {
            const std::string entry_name = entry.path().filename().string();
            if (entry_name.rfind(stem_, 0) == 0) names.insert(entry_name);
        }
        return names;
    }

    // After a run that ended with `error`: the path holds the whole new content (success, or a
    // failed flush of a folder once the name was in place), or the old content byte for byte,
    // and nothing else is left; a backup a failed removal kept holds the old content.
    void check_failure_outcome(Target target, const fs::path& folder, int error) {
        const std::string at = where(target) + ", result " + std::to_string(error);
        const std::optional<std::string> now = read(folder / name());
        const bool folder_flush = std::strcmp(injection.hit, "fsync") == 0 ||
                                  std::strcmp(injection.hit, "syncfs") == 0;
        const bool old_holds = target == Target::new_file ? !now : now == old_;
        // A temporary name whose removal failed: the run fails, never succeeds with it left.
        const bool name_left = error == output_temporary_name_left;
        if (name_left) {
            EXPECT_STREQ(injection.hit, "unlinkat") << at;
            // A new file was named before its temporary name was to go, and that name is
            // flushed all the same; else nothing changed.
            EXPECT_TRUE(target == Target::new_file ? now == new_ : old_holds) << at;
            if (target == Target::new_file) {
                EXPECT_GE(first_of(injection.calls, {"fsync", "syncfs"}, injection.at), 0)
                    << at << ": the new name is not flushed: " << listed_calls(injection.calls);
            }
        } else if (error == 0 || folder_flush) {
            EXPECT_TRUE(now == new_ || (error != 0 && old_holds)) << at << ": not the new content";
            // A replaced file keeps the old one's mode; one written in place is the old file.
            if (target != Target::new_file && now) {
                EXPECT_EQ(fs::status(folder / name()).permissions(), old_mode) << at;
            }
        } else {
            EXPECT_TRUE(old_holds) << at << ": the old content changed";
        }
        // A failed flush or write of the content, or a failed close of the new file right
        // before it replaces the old (where the file system reports a late write error), is
        // never taken for success.
        const bool closes_before_rename =
            std::strcmp(injection.hit, "close") == 0 &&
            static_cast<std::size_t>(injection.at) < clean_calls_.size() &&
            std::strcmp(clean_calls_[static_cast<std::size_t>(injection.at)], "renameat") == 0;
        if (injection.error == EIO && (closes_before_rename || must_report(injection.hit))) {
            EXPECT_NE(error, 0) << at << ": the failure was not reported";
        }
        // An interrupted write, read or flush is made again, not reported.
        if (injection.error == EINTR && retried(injection.hit)) {
            EXPECT_EQ(error, 0) << at << ": an interruption was not retried";
        }
        if (target == Target::in_place) {
            EXPECT_EQ(read(folder / "link"), now) << at << ": the second link differs";
            // Old content put back is flushed before the run ends.
            const int restored = last_of(injection.calls, {"pwrite", "ficlone", "ftruncate"},
                                         injection.at);
            if (restored >= 0) {
                EXPECT_GE(first_of(injection.calls, {"fdatasync"}, restored + 1), 0)
                    << at << ": the old content put back is not flushed: "
                    << listed_calls(injection.calls);
            }
        }
        std::set<std::string> names = names_in(folder);
        // A backup whose removal failed after a successful write stays, holding the old content.
        // A temporary name whose removal failed (the run said so) stays, holding its whole file:
        // the new image, or the old content for the backup's.
        if ((error == 0 && std::strcmp(injection.hit, "unlinkat") == 0) || name_left) {
            int temporary_names = 0;
            for (auto entry = names.begin(); entry != names.end();) {
                const std::string* complete = temporary_content(*entry);
                if ((error == 0 && is_backup(*entry)) || (name_left && complete != nullptr)) {
                    EXPECT_EQ(read(folder / *entry), complete ? *complete : old_)
                        << at << ": " << *entry;
                    temporary_names += complete != nullptr ? 1 : 0;
                    entry = names.erase(entry);
                } else {
                    ++entry;
                }
            }
            if (name_left) {
                EXPECT_EQ(temporary_names, 1) << at;
            }
        }
        EXPECT_EQ(names, expected_names(target, now.has_value())) << at;
        EXPECT_EQ(left_in_var_tmp(), std::set<std::string>{}) << at;
    }

    // After a child ended at its chosen call: the path holds the old content or the whole new
    // one, except where a backup holding the old content is left (then it may be part written).
    // A complete new file may be left under a temporary name (named, not yet renamed).
    void check_ended_outcome(Target target, const fs::path& folder) {
        const std::string at = where(target);
        const std::optional<std::string> now = read(folder / name());
        bool backup_left = false;
        std::set<std::string> names = names_in(folder);
        for (auto entry = names.begin(); entry != names.end();) {
            if (is_backup(*entry)) {
                EXPECT_EQ(read(folder / *entry), old_) << at << ": " << *entry;
                backup_left = true;
                entry = names.erase(entry);
            } else if (const std::string* complete = temporary_content(*entry)) {
                // An unnamed file is named only once complete and flushed; one made under a
                // temporary name can be left part written.
                const std::string left = read(folder / *entry).value_or("");
                if (MKZWTK_HAVE_O_TMPFILE) {
                    EXPECT_EQ(left, *complete) << at << ": " << *entry;
                } else {
                    EXPECT_EQ(left, complete->substr(0, left.size())) << at << ": " << *entry;
                }
                entry = names.erase(entry);
            } else {
                ++entry;
            }
        }
        for (const std::string& entry : left_in_var_tmp()) {
            EXPECT_EQ(read(fs::path("/var/tmp") / entry), old_) << at << ": /var/tmp/" << entry;
            backup_left = true;
        }
        const bool old_holds = target == Target::new_file ? !now : now == old_;
        EXPECT_TRUE(old_holds || now == new_ || (target == Target::in_place && backup_left))
            << at << ": the path holds neither the old nor the new content";
        if (target == Target::in_place) {
            EXPECT_EQ(read(folder / "link"), now) << at << ": the second link differs";
        }
        EXPECT_EQ(names, expected_names(target, now.has_value())) << at;
    }

    // The calls a clean run of `target` makes, checked to succeed with the new content.
    int count_calls(Target target) {
        fs::path folder;
        injection.at = 0;
        EXPECT_EQ(run(target, 0, folder), 0) << target_name(target);
        EXPECT_EQ(read(folder / name()), new_) << target_name(target);
        if (target == Target::in_place) {
            EXPECT_EQ(backup_at_first_write_, old_) << "no backup before the first write";
        }
        fs::remove_all(folder);
        clean_calls_ = injection.calls;
        return injection.count;
    }

    void sweep_failures(Target target) {
        const int calls = count_calls(target);
        ASSERT_GT(calls, 0);
        int number = 1;
        for (const int error : {EIO, ENOSPC, EINTR, EACCES, EPERM}) {
            for (int at = 1; at <= calls; ++at) {
                injection.at = at;
                injection.error = error;
                injection.fault = Fault::fail;
                fs::path folder;
                const int result = run(target, number++, folder);
                check_failure_outcome(target, folder, result);
                fs::remove_all(folder);
            }
        }
        std::cout << target_name(target) << ": " << calls << " calls, each failed with 5 errors\n";
    }

    // Every write and read of the run moves only half the bytes asked for, one at a time: the
    // rest is moved too.
    void sweep_short_transfers(Target target) {
        const int calls = count_calls(target);
        int transfers = 0;
        for (int at = 1; at <= calls; ++at) {
            if (!is_one_of(clean_calls_[static_cast<std::size_t>(at - 1)],
                           {"write", "pwrite", "pread"})) {
                continue;
            }
            ++transfers;
            injection.at = at;
            injection.fault = Fault::short_transfer;
            fs::path folder;
            EXPECT_EQ(run(target, 2000 + at, folder), 0) << where(target);
            EXPECT_EQ(read(folder / name()), new_) << where(target);
            EXPECT_EQ(names_in(folder), expected_names(target, true)) << where(target);
            if (target == Target::in_place) {
                EXPECT_EQ(backup_at_first_write_, old_) << where(target) << ": the backup";
            }
            fs::remove_all(folder);
        }
        EXPECT_GT(transfers, 0);
    }

    void sweep_endings(Target target) {
        const int calls = count_calls(target);
        ASSERT_GT(calls, 0);
        // One more: ended right after the last call.
        for (int at = 1; at <= calls + 1; ++at) {
            const fs::path folder = prepare(target, 1000 + at);
            injection.at = at;
            injection.fault = Fault::end;
            injection.before = nullptr;
            injection.count = 0;
            injection.calls.clear();
            const pid_t child = ::fork();
            ASSERT_GE(child, 0) << std::strerror(errno);
            if (child == 0) {
                OutputFile file;
                const int error = put(folder, file);
                ::_exit(error == 0 ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(::waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status));
            const int expected = at <= calls ? ended_status : 0;
            EXPECT_EQ(WEXITSTATUS(status), expected) << where(target);
            // The child's names are not known here: the clean run's are.
            check_ended_outcome(target, folder);
            fs::remove_all(folder);
        }
        std::cout << target_name(target) << ": ended at each of " << calls + 1 << " points\n";
    }

    fs::path root_;
    std::string stem_;
    std::vector<const char*> clean_calls_;  // the calls of the last clean run
    std::optional<std::string> backup_at_first_write_;
    std::string old_ = content(5000, 1);
    std::string new_ = content(3000, 2);
};

// The order of a clean run's calls: the content is flushed before it is named, every name
// change is flushed before the run ends, and in place the backup is flushed under its name
// before the first byte of the file is overwritten, the file flushed before the backup goes.
TEST_F(PosixSeam, FlushesComeBeforeWhatDependsOnThem) {
    const std::initializer_list<const char*> naming = {"linkat", "renameat", "unlinkat"};
    const std::initializer_list<const char*> folder_flush = {"fsync", "syncfs"};
    for (const Target target : {Target::new_file, Target::replace, Target::in_place}) {
        count_calls(target);
        const std::vector<const char*>& calls = injection.calls;
        const std::string listed = std::string(target_name(target)) + ": " + listed_calls(calls);
        const int last_name = last_of(calls, naming);
        ASSERT_GE(last_name, 0) << listed;
        EXPECT_GE(first_of(calls, folder_flush, last_name + 1), 0) << listed;
        if (target != Target::in_place) {
            const int named = first_of(calls, {"linkat", "renameat"});
            EXPECT_GE(last_of(calls, {"fdatasync"}, 0, named), 0) << listed;
            continue;
        }
        const int first_write = first_of(calls, {"write"});
        const int backup_named = last_of(calls, {"linkat", "renameat"}, 0, first_write);
        ASSERT_GE(backup_named, 0) << listed;
        EXPECT_GE(last_of(calls, {"fdatasync"}, 0, backup_named), 0) << listed;
        EXPECT_GE(first_of(calls, folder_flush, backup_named + 1, first_write), 0) << listed;
        const int backup_removed = last_of(calls, {"unlinkat"});
        const int last_change = last_of(calls, {"write", "ftruncate"});
        EXPECT_GE(first_of(calls, {"fdatasync"}, last_change + 1, backup_removed), 0) << listed;
    }
}

TEST_F(PosixSeam, NewFileKeepsItsPromiseUnderEveryFailingCall) { sweep_failures(Target::new_file); }
TEST_F(PosixSeam, ReplaceKeepsItsPromiseUnderEveryFailingCall) { sweep_failures(Target::replace); }
TEST_F(PosixSeam, InPlaceKeepsItsPromiseUnderEveryFailingCall) { sweep_failures(Target::in_place); }
// A file system without unnamed files: every new file (the image, the backup) is made under a
// temporary name and named by a link or a rename, and each of those calls is failed in turn.
int openat_without_unnamed_files(int folder, const char* path, int flags, mode_t mode) {
#ifdef O_TMPFILE
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
#endif
    return Fake<decltype(SystemCalls::openat), &SystemCalls::openat>::call(folder, path, flags,
                                                                           mode);
}

TEST_F(PosixSeam, TemporaryNamesKeepThePromiseUnderEveryFailingCall) {
    for (const Target target : {Target::new_file, Target::replace, Target::in_place}) {
        sys.openat = &openat_without_unnamed_files;
        sweep_failures(target);
    }
}
TEST_F(PosixSeam, ShortWritesAndReadsAreCompleted) {
    for (const Target target : {Target::new_file, Target::replace, Target::in_place}) {
        sweep_short_transfers(target);
    }
}

// Another run's file takes the free name after the look and before the new file is named:
// the name is looked at again and the plan made for what is there now. A file of one link is
// replaced; one with a second link (another run's, mid-way through naming its file) takes the
// image in place, so both its names see it; a folder is refused, as it would have been found.
TEST_F(PosixSeam, ANameTakenBeforeTheNewFileIsNamedIsLookedAtAgain) {
    struct Case {
        const char* newcomer;
        int result;
    };
    const Case cases[] = {{"file", 0}, {"file with a second link", 0}, {"folder", EISDIR}};
    int number = 3000;
    for (const Case& test : cases) {
        SCOPED_TRACE(test.newcomer);
        const fs::path folder = prepare(Target::new_file, number++);
        const fs::path path = folder / name();
        const std::string theirs = content(700, 3);
        const bool folder_newcomer = std::strcmp(test.newcomer, "folder") == 0;
        const bool linked = std::strcmp(test.newcomer, "file with a second link") == 0;
        injection.before = [&, done = false](const char* call) mutable {
            if (done || std::strcmp(call, "linkat") != 0) return;
            done = true;
            if (folder_newcomer) {
                fs::create_directory(path);
                return;
            }
            std::ofstream(path, std::ios::binary) << theirs;
            if (linked) fs::create_hard_link(path, folder / "link");
        };
        struct stat newcomer {};
        const int error = put_once(folder);
        ASSERT_EQ(::stat(path.c_str(), &newcomer), 0);
        EXPECT_EQ(error, test.result) << std::strerror(error);
        std::set<std::string> expected{name()};
        if (linked) expected.insert("link");
        EXPECT_EQ(names_in(folder), expected);
        if (folder_newcomer) {
            EXPECT_TRUE(fs::is_directory(path));
            EXPECT_TRUE(fs::is_empty(path));
            continue;
        }
        EXPECT_TRUE(read(path) == new_) << "the path does not hold the new content";
        if (linked) {
            EXPECT_TRUE(read(folder / "link") == new_) << "not written in place";
            EXPECT_EQ(newcomer.st_nlink, 2u);
        } else {
            EXPECT_EQ(newcomer.st_nlink, 1u);
        }
        EXPECT_EQ(left_in_var_tmp(), std::set<std::string>{});
    }
}

// What takes the free name meanwhile is a link to a file in another folder: that file was never
// looked at when the run began (the path led to no file), so the run fails with EEXIST and
// touches neither it nor its name, and makes no name of its own beside the link.
TEST_F(PosixSeam, ANameTakenByALinkToAnotherFolderFailsTheRunUntouched) {
    const fs::path folder = prepare(Target::new_file, 3800);
    const fs::path path = folder / name();
    const fs::path elsewhere = root_ / "elsewhere";
    fs::create_directory(elsewhere);
    const std::string theirs = content(700, 6);
    std::ofstream(elsewhere / "theirs.img", std::ios::binary) << theirs;
    injection.before = [&, done = false](const char* call) mutable {
        if (done || std::strcmp(call, "linkat") != 0) return;
        done = true;
        fs::create_symlink(elsewhere / "theirs.img", path);
    };
    const int error = put_once(folder);
    EXPECT_EQ(error, EEXIST) << std::strerror(error);
    EXPECT_TRUE(fs::is_symlink(path));
    EXPECT_TRUE(read(elsewhere / "theirs.img") == theirs) << "the file elsewhere was written";
    EXPECT_EQ(names_in(elsewhere), std::set<std::string>{"theirs.img"});
    EXPECT_EQ(names_in(folder), std::set<std::string>{name()});
}

// Another run renames its file over the target after the target was opened and before its
// folder is checked: the path is looked at again, and the file now there is replaced (not the
// first one written in place, a file no name leads to any more).
TEST_F(PosixSeam, AFileRenamedOverTheOpenTargetIsLookedAtAgain) {
    const fs::path folder = prepare(Target::replace, 3100);
    const fs::path path = folder / name();
    injection.before = [&, done = false](const char* call) mutable {
        if (done || !is_one_of(call, {"readlink", "realpath"})) return;
        done = true;
        std::ofstream(folder / "theirs", std::ios::binary) << content(700, 3);
        fs::rename(folder / "theirs", path);
    };
    OutputFile file;
    EXPECT_EQ(put(folder, file), 0);
    EXPECT_TRUE(read(path) == new_) << "the path does not hold the new content";
    EXPECT_EQ(names_in(folder), std::set<std::string>{name()});
    EXPECT_EQ(left_in_var_tmp(), std::set<std::string>{});
}

// As above, but the file renamed over the target has a second link (another run mid-way
// through naming its file): once looked at again, it takes the image in place, so that both of
// its names see it. Taking the path's folder for the first file's (its entry not checked to be
// that file) would replace the name and leave the second link with the old content.
TEST_F(PosixSeam, AFileWithTwoLinksRenamedOverTheOpenTargetTakesTheImageInPlace) {
    const fs::path folder = prepare(Target::replace, 3200);
    const fs::path path = folder / name();
    const std::string theirs = content(700, 3);
    struct stat before {};
    injection.before = [&, done = false](const char* call) mutable {
        if (done || !is_one_of(call, {"readlink", "realpath"})) return;
        done = true;
        std::ofstream(folder / "theirs", std::ios::binary) << theirs;
        fs::create_hard_link(folder / "theirs", folder / "link");
        fs::rename(folder / "theirs", path);
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
    };
    {
        OutputFile file;
        EXPECT_EQ(put(folder, file), 0);
        EXPECT_STREQ(file.kept_backup(), "");
    }
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the newcomer was replaced, not written in place";
    EXPECT_TRUE(read(path) == new_) << "the path does not hold the new content";
    EXPECT_TRUE(read(folder / "link") == new_) << "the second link does not see the new content";
    EXPECT_EQ(names_in(folder), (std::set<std::string>{name(), "link"}));
    EXPECT_EQ(left_in_var_tmp(), std::set<std::string>{});
}

// Without /proc, the old content of a file written in place is read back for its backup by its
// name. A FIFO that another process renames over the name once the file is locked is never
// opened there to be read (it would wait for a writer that never comes), and if it takes the
// name between the look at the name and the open, the open does not wait: the path is looked at
// again, and the FIFO, which has a reader, takes the image as it is.
struct FifoSwap {
    std::string folder;
    std::string name;
    bool after_look = false;  // renamed over right after the name is looked at, not at the lock
    bool locked = false;
    bool planted = false;
    int reader = -1;  // the FIFO's reader, held by the test
    bool opened = false;  // opened for reading
    bool waited = false;  // opened for reading in a way that waits for a writer
};
FifoSwap fifo_swap;

void swap_in_a_fifo() {
    fifo_swap.planted = true;
    const std::string fifo = fifo_swap.folder + "/theirs";
    const std::string path = fifo_swap.folder + "/" + fifo_swap.name;
    if (::mkfifo(fifo.c_str(), 0600) != 0) ADD_FAILURE() << "no FIFO: " << std::strerror(errno);
    fifo_swap.reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fifo_swap.reader < 0 || ::rename(fifo.c_str(), path.c_str()) != 0) {
        ADD_FAILURE() << "the FIFO did not take the name: " << std::strerror(errno);
    }
}

int flock_then_swap(int fd, int operation) {
    const int result = real.flock(fd, operation);
    if ((operation & LOCK_EX) != 0 && !fifo_swap.locked) {
        fifo_swap.locked = true;
        if (!fifo_swap.after_look) swap_in_a_fifo();
    }
    return result;
}

int fstatat_then_swap(int folder, const char* path, struct stat* status, int flags) {
    const int result = real.fstatat(folder, path, status, flags);
    if (fifo_swap.after_look && fifo_swap.locked && !fifo_swap.planted &&
        fifo_swap.name == path) {
        swap_in_a_fifo();
    }
    return result;
}

int openat_watching_fifo_reads(int folder, const char* path, int flags, mode_t mode) {
    struct stat entry {};
    if ((flags & O_ACCMODE) == O_RDONLY &&
        real.fstatat(folder, path, &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISFIFO(entry.st_mode)) {
        fifo_swap.opened = true;
        if ((flags & O_NONBLOCK) == 0) {
            // Made for real, the open would wait for ever: it fails instead, and the test says so.
            fifo_swap.waited = true;
            errno = EINTR;
            return -1;
        }
    }
    return real.openat(folder, path, flags, mode);
}

TEST_F(PosixSeam, AFifoThatTookTheNameIsNotWaitedOnToReadTheOldContentBack) {
    for (const bool after_look : {false, true}) {
        SCOPED_TRACE(after_look ? "after the look at the name" : "once the file is locked");
        const fs::path folder = prepare(Target::in_place, after_look ? 3251 : 3250);
        fifo_swap = FifoSwap{.folder = folder.string(), .name = name(), .after_look = after_look};
        sys.open = [](const char* path, int flags, mode_t mode) {
            if (std::strncmp(path, "/proc/self/fd/", 14) == 0) {
                errno = ENOENT;  // no /proc mounted
                return -1;
            }
            return real.open(path, flags, mode);
        };
        sys.flock = &flock_then_swap;
        sys.fstatat = &fstatat_then_swap;
        sys.openat = &openat_watching_fifo_reads;
        const int error = put_once(folder);
        EXPECT_TRUE(fifo_swap.planted) << "the FIFO never took the name";
        EXPECT_FALSE(fifo_swap.waited) << "the FIFO was opened to be read, waiting for a writer";
        if (!after_look) {
            EXPECT_FALSE(fifo_swap.opened) << "the FIFO was opened to be read";
        }
        EXPECT_EQ(error, 0) << std::strerror(error);
        std::string received(new_.size() + 1, '\0');
        const ssize_t got =
            fifo_swap.reader < 0 ? -1 : ::read(fifo_swap.reader, received.data(), received.size());
        received.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
        EXPECT_TRUE(received == new_) << "the FIFO did not receive the image";
        EXPECT_TRUE(read(folder / "link") == old_) << "the file the name left was changed";
        EXPECT_EQ(names_in(folder), (std::set<std::string>{name(), "link"}));
        EXPECT_EQ(left_in_var_tmp(), std::set<std::string>{});
        if (fifo_swap.reader >= 0) ::close(fifo_swap.reader);
    }
}

// A file planted under the temporary name the run is about to create (where the file system has
// no unnamed files) is never opened: the run takes another name, and the planted file is left
// as it was.
struct Planting {
    std::string prefix;  // the run's temporary names begin so
    std::string theirs;  // what the planted file holds
    bool done = false;
};
Planting planting;

int open_with_a_planted_temporary_name(int folder, const char* path, int flags, mode_t mode) {
#ifdef O_TMPFILE
    if ((flags & O_TMPFILE) == O_TMPFILE) {
        errno = EOPNOTSUPP;
        return -1;
    }
#endif
    const bool temporary = std::string(path).rfind(planting.prefix, 0) == 0;
    if (!planting.done && (flags & O_CREAT) != 0 && temporary) {
        planting.done = true;
        const int planted =
            real.openat(folder, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (planted >= 0) {
            const std::string& bytes = planting.theirs;
            const bool whole = ::write(planted, bytes.data(), bytes.size()) ==
                               static_cast<ssize_t>(bytes.size());
            ::close(planted);
            if (!whole) ADD_FAILURE() << "the planted file is not whole";
        }
    }
    return real.openat(folder, path, flags, mode);
}

TEST_F(PosixSeam, AFilePlantedUnderTheTemporaryNameIsNeverOpened) {
    for (const Target target : {Target::new_file, Target::replace}) {
        SCOPED_TRACE(target_name(target));
        const fs::path folder = prepare(target, target == Target::new_file ? 3300 : 3301);
        planting = Planting{.prefix = temporary_prefix(), .theirs = content(700, 4)};
        sys.openat = &open_with_a_planted_temporary_name;
        const int error = put_once(folder);
        sys.openat = real.openat;
        ASSERT_TRUE(planting.done) << "no temporary name was created";
        EXPECT_EQ(error, 0) << std::strerror(error);
        EXPECT_TRUE(read(folder / name()) == new_) << "the path does not hold the new content";
        std::string planted_name;
        for (const std::string& entry : names_in(folder)) {
            if (entry.rfind(temporary_prefix(), 0) == 0) planted_name = entry;
        }
        ASSERT_FALSE(planted_name.empty()) << "the planted file was taken";
        EXPECT_TRUE(read(folder / planted_name) == planting.theirs)
            << "the planted file was written";
        EXPECT_EQ(names_in(folder), (std::set<std::string>{name(), planted_name}));
    }
}

// Another writer, one that takes no lock, changes the file's length while it is being backed
// up: the backup may hold a mix of before and after, so the run fails and leaves the file as the
// other writer made it, with no backup behind.
TEST_F(PosixSeam, AFileThatChangesLengthWhileBackedUpFailsTheRunUntouched) {
    const fs::path folder = prepare(Target::in_place, 3400);
    const fs::path path = folder / name();
    const std::string appended = content(100, 5);
    // The backup is given its private mode right before the old content is copied into it.
    bool done = false;
    injection.before = [&](const char* call) {
        if (done || std::strcmp(call, "fchmod") != 0) return;
        done = true;
        std::ofstream(path, std::ios::binary | std::ios::app) << appended;
    };
    const int error = put_once(folder);
    ASSERT_TRUE(done) << "the backup was given no mode: the file was never changed";
    EXPECT_EQ(error, EIO) << std::strerror(error);
    EXPECT_TRUE(read(path) == old_ + appended) << "the file was written";
    EXPECT_EQ(names_in(folder), (std::set<std::string>{name(), "link"}));
    EXPECT_EQ(left_in_var_tmp(), std::set<std::string>{});
}

// A file system that answers a change of owner with success and keeps the owner it had (some
// FUSE and network file systems): the new file could not carry the old one's owner, so the old
// file takes the image in place and keeps its owner, rather than be replaced by root's file.
TEST_F(PosixSeam, AnOwnerTheNewFileDidNotTakeKeepsTheOldFileInPlace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the old file another owner";
    const fs::path folder = prepare(Target::replace, 3500);
    const fs::path path = folder / name();
    constexpr uid_t owner = 4321;
    constexpr gid_t group = 4322;
    ASSERT_EQ(::chown(path.c_str(), owner, group), 0) << std::strerror(errno);
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    sys.fchown = [](int, uid_t, gid_t) { return 0; };
    const int error = put_once(folder);
    sys.fchown = real.fchown;
    EXPECT_EQ(error, 0) << std::strerror(error);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "replaced by a file of another owner";
    EXPECT_EQ(after.st_uid, owner);
    EXPECT_EQ(after.st_gid, group);
    EXPECT_TRUE(read(path) == new_) << "the path does not hold the new content";
    EXPECT_EQ(names_in(folder), std::set<std::string>{name()});
}

// Whether a backup that cannot go beside its file has nowhere to go: /var/tmp missing, or a
// memory file system (a build that cannot tell takes it as lasting).
bool no_lasting_var_tmp() {
#if MKZWTK_HAVE_FSTATFS
    struct statfs var_tmp {};
    constexpr long tmpfs_magic = 0x01021994;
    return ::statfs("/var/tmp", &var_tmp) != 0 ||
           static_cast<long>(var_tmp.f_type) == tmpfs_magic;
#else
    return !fs::is_directory("/var/tmp");
#endif
}

// The file's folder cannot be found (no /proc to ask, the links not resolved, the folder not
// opened): the file is written where it is, in place, with its backup where it lasts, rather
// than a new file made in a folder nobody holds.
std::string hidden_folders;  // folders below this path cannot be opened

int open_with_folders_hidden(const char* path, int flags, mode_t mode) {
    if ((flags & O_DIRECTORY) != 0 && std::string(path).rfind(hidden_folders, 0) == 0) {
        errno = EACCES;
        return -1;
    }
    return real.open(path, flags, mode);
}

TEST_F(PosixSeam, AFileWhoseFolderCannotBeFoundIsWrittenInPlace) {
    // Without /proc, a file is read back for its backup only by its name in its folder.
    if (!MKZWTK_HAVE_PROC) GTEST_SKIP() << "built without /proc: such a file cannot be backed up";
    if (no_lasting_var_tmp()) GTEST_SKIP() << "/var/tmp is missing or in memory";
    const fs::path folder = prepare(Target::replace, 3600);
    const fs::path path = folder / name();
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    hidden_folders = root_.string();
    sys.open = &open_with_folders_hidden;
    sys.readlink = [](const char*, char*, std::size_t) -> ssize_t {
        errno = ENOENT;
        return -1;
    };
    sys.realpath = [](const char*, char*) -> char* {
        errno = ENOMEM;
        return nullptr;
    };
    const int error = put_once(folder);
    EXPECT_EQ(error, 0) << std::strerror(error);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "not written in place";
    EXPECT_TRUE(read(path) == new_) << "the path does not hold the new content";
    EXPECT_EQ(names_in(folder), std::set<std::string>{name()});
    EXPECT_EQ(left_in_var_tmp(), std::set<std::string>{});
}

// A folder whose flags cannot be asked for (no attributes from statx, the folder not opened for
// the question) may be append-only: the file is written in place, its backup where it lasts,
// rather than a new file named there whose temporary name could never go.
TEST_F(PosixSeam, AFolderWhoseFlagsCannotBeAskedForTakesTheImageInPlace) {
    if (!MKZWTK_HAVE_FILE_FLAGS) GTEST_SKIP() << "built without the file flag calls";
    if (no_lasting_var_tmp()) GTEST_SKIP() << "/var/tmp is missing or in memory";
    const fs::path folder = prepare(Target::replace, 3700);
    const fs::path path = folder / name();
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    sys.statx = [](int, const char*, int, unsigned int, struct statx*) {
        errno = ENOSYS;
        return -1;
    };
    sys.openat = [](int at, const char* entry, int flags, mode_t mode) {
        // A folder opened for reading (an unnamed file's open names its folder too).
        if (std::strcmp(entry, ".") == 0 && flags == (O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
            errno = EACCES;
            return -1;
        }
        return real.openat(at, entry, flags, mode);
    };
    const int error = put_once(folder);
    EXPECT_EQ(error, 0) << std::strerror(error);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "replaced, not written in place";
    EXPECT_TRUE(read(path) == new_) << "the path does not hold the new content";
    EXPECT_EQ(names_in(folder), std::set<std::string>{name()});
    EXPECT_EQ(left_in_var_tmp(), std::set<std::string>{});
}

// The rename over the old file is refused where nothing said it would be (a security module, a
// file system's own rule): the old file takes the new content in place, and keeps its inode.
TEST_F(PosixSeam, ARefusedRenameWritesTheOldFileInPlace) {
    for (const int refusal : {EPERM, EACCES, EBUSY}) {
        SCOPED_TRACE(std::strerror(refusal));
        const fs::path folder = prepare(Target::replace, 3900 + refusal);
        const fs::path path = folder / name();
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        static int refused_with;
        refused_with = refusal;
        sys.renameat = [](int, const char*, int, const char*) {
            errno = refused_with;
            return -1;
        };
        const int error = put_once(folder);
        EXPECT_EQ(error, 0) << std::strerror(error);
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "not the old file";
        EXPECT_TRUE(read(path) == new_) << "the path does not hold the new content";
        EXPECT_EQ(fs::status(path).permissions(), old_mode);
        EXPECT_EQ(names_in(folder), std::set<std::string>{name()});
        EXPECT_EQ(left_in_var_tmp(), std::set<std::string>{});
    }
}

// A file system that cannot reserve room and has none free: the in-place write is refused
// before the file's first byte changes, as where the reservation itself fails.
TEST_F(PosixSeam, AnInPlaceWriteWithoutRoomIsRefusedWhereNoRoomCanBeReserved) {
    new_ = content(64 * 1024, 7);  // more than the old file's blocks hold
    const fs::path folder = prepare(Target::in_place, 4000);
    sys.fallocate = [](int, int, off_t, off_t) {
        errno = EOPNOTSUPP;
        return -1;
    };
    sys.fstatvfs = [](int fd, struct statvfs* space) {
        const int result = real.fstatvfs(fd, space);
        space->f_bavail = 0;
        return result;
    };
    const int error = put_once(folder);
    EXPECT_EQ(error, ENOSPC) << std::strerror(error);
    EXPECT_TRUE(read(folder / name()) == old_) << "the old content changed";
    EXPECT_TRUE(read(folder / "link") == old_) << "the old content changed";
    EXPECT_EQ(names_in(folder), (std::set<std::string>{name(), "link"}));
    EXPECT_EQ(left_in_var_tmp(), std::set<std::string>{});
}

// A signal that ends the process arrives while a name is being put in place: the rename of the
// new file over the old, or the flush of the backup's new name. It waits until the run no longer
// depends on the name (the new file in place; the in-place write done and its backup gone), so
// the complete image is not thrown away and no backup is left behind.
TEST_F(PosixSeam, ASignalWhileANameIsPutInPlaceWaitsForTheRun) {
    struct Case {
        Target target;
        const char* call;  // the signal is sent right before the first such call
    };
    for (const Case& test : {Case{Target::replace, "renameat"}, Case{Target::in_place, "fsync"}}) {
        SCOPED_TRACE(target_name(test.target));
        const fs::path folder = prepare(test.target, 4100 + static_cast<int>(test.target));
        const pid_t child = ::fork();
        ASSERT_GE(child, 0) << std::strerror(errno);
        if (child == 0) {
            injection.before = [&test, sent = false](const char* call) mutable {
                if (sent || std::strcmp(call, test.call) != 0) return;
                sent = true;
                ::raise(SIGTERM);
            };
            OutputFile file;
            const int error = put(folder, file);
            ::_exit(error == 0 ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "status " << status;
        EXPECT_TRUE(read(folder / name()) == new_) << "the complete image was thrown away";
        EXPECT_EQ(names_in(folder), expected_names(test.target, true));
        EXPECT_EQ(left_in_var_tmp(), std::set<std::string>{});
    }
}

// A file system that answers a change of file flags with success and keeps none of them: the
// new file does not carry the old one's flags (no dump here), so the old file takes the image in
// place and keeps them.
TEST_F(PosixSeam, FileFlagsTheNewFileDidNotTakeKeepTheOldFileInPlace) {
#if MKZWTK_HAVE_FILE_FLAGS
    const fs::path folder = prepare(Target::replace, 4200);
    const fs::path path = folder / name();
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        int flags = 0;
        const bool set = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                         (flags |= FS_NODUMP_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
        ::close(fd);
        if (!set) GTEST_SKIP() << "this file system keeps no file flags";
    }
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    sys.ioctl = [](int fd, unsigned long request, void* argument) {
        return request == FS_IOC_SETFLAGS ? 0 : real.ioctl(fd, request, argument);
    };
    const int error = put_once(folder);
    EXPECT_EQ(error, 0) << std::strerror(error);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "replaced by a file without the old one's flags";
    EXPECT_TRUE(read(path) == new_) << "the path does not hold the new content";
    EXPECT_EQ(names_in(folder), std::set<std::string>{name()});
#else
    GTEST_SKIP() << "built without the file flag calls";
#endif
}

// The rename is refused and so is the removal of the temporary name (a folder that keeps every
// name): the run fails saying so, the old file untouched, rather than write it in place and
// call the run done with the new file's name left beside it.
TEST_F(PosixSeam, ARefusedRenameWhoseTemporaryNameCannotGoFailsTheRun) {
    const fs::path folder = prepare(Target::replace, 4300);
    const fs::path path = folder / name();
    sys.renameat = [](int, const char*, int, const char*) {
        errno = EPERM;
        return -1;
    };
    sys.unlinkat = [](int, const char*, int) {
        errno = EPERM;
        return -1;
    };
    const int error = put_once(folder);
    EXPECT_EQ(error, output_temporary_name_left) << std::strerror(error);
    EXPECT_TRUE(read(path) == old_) << "the old file was written";
    std::set<std::string> names = names_in(folder);
    EXPECT_EQ(names.erase(name()), 1u);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names.begin()->rfind(temporary_prefix(), 0), 0u) << *names.begin();
    EXPECT_TRUE(read(folder / *names.begin()) == new_) << "the name left is not the whole image";
}

// A file system with no place for a mode (FAT without "quiet": chmod fails with EPERM) that
// gives the new file more than the old one's mode allows (here anyone may write): the old file
// takes the image in place and keeps its own mode, rather than be replaced by a file open to all.
TEST_F(PosixSeam, AModeGrantingMoreThanTheOldOneKeepsTheOldFileInPlace) {
    const fs::path folder = prepare(Target::replace, 4400);
    const fs::path path = folder / name();
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    static bool first;
    first = true;
    // Only the new file's mode is out of reach; the backup's own is given.
    sys.fchmod = [](int fd, mode_t mode) {
        if (!first) return real.fchmod(fd, mode);
        first = false;
        (void)real.fchmod(fd, 0666);
        errno = EPERM;
        return -1;
    };
    const int error = put_once(folder);
    EXPECT_FALSE(first) << "no mode was given";
    EXPECT_EQ(error, 0) << std::strerror(error);
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "replaced by a file with a wider mode";
    EXPECT_EQ(fs::status(path).permissions(), old_mode);
    EXPECT_TRUE(read(path) == new_) << "the path does not hold the new content";
    EXPECT_EQ(names_in(folder), std::set<std::string>{name()});
}

// An interrupted read of the old content is made again: the backup is still made beside the
// file, complete before the first byte of the file changes (not sent to /var/tmp, where the
// sweep above would take it for a success all the same).
TEST_F(PosixSeam, AnInterruptedReadStillBacksTheFileUpBesideIt) {
    count_calls(Target::in_place);
    int reads = 0;
    for (int at = 1; at <= static_cast<int>(clean_calls_.size()); ++at) {
        if (std::strcmp(clean_calls_[static_cast<std::size_t>(at - 1)], "pread") != 0) continue;
        ++reads;
        injection.at = at;
        injection.fault = Fault::fail;
        injection.error = EINTR;
        fs::path folder;
        EXPECT_EQ(run(Target::in_place, 4500 + at, folder), 0) << where(Target::in_place);
        EXPECT_TRUE(read(folder / name()) == new_) << where(Target::in_place);
        EXPECT_TRUE(backup_at_first_write_ == old_)
            << where(Target::in_place) << ": no backup beside the file";
        EXPECT_EQ(left_in_var_tmp(), std::set<std::string>{}) << where(Target::in_place);
    }
    EXPECT_GT(reads, 0) << "the old content was never read: " << listed_calls(clean_calls_);
}

// Written into a pipe whose reader is gone, in a process that leaves SIGPIPE at its default:
// the write fails with EPIPE, reported, instead of ending the process without a word; the
// caller's SIGPIPE action is back afterwards.
TEST_F(PosixSeam, APipeWhoseReaderIsGoneFailsTheWriteWithoutEndingTheProcess) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        ::alarm(20);  // a run that waits for a reader ends the child, and the test fails
        ::signal(SIGPIPE, SIG_DFL);
        int ends[2];
        if (::pipe(ends) != 0) ::_exit(2);
        ::close(ends[0]);
        int error = 0;
        {
            OutputFile file;
            error = file.open("/proc/self/fd/" + std::to_string(ends[1]), new_.size());
            if (!error) error = file.write(new_.data(), new_.size());
            if (!error) error = file.commit();
        }
        struct sigaction now {};
        ::sigaction(SIGPIPE, nullptr, &now);
        ::_exit(error != EPIPE ? 3 : now.sa_handler != SIG_DFL ? 4 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the run did not fail with EPIPE; "
                                         "4: SIGPIPE's action was not put back";
}

// A caller's own handlers for the signals that end a process are its own again once the run no
// longer has a temporary name to remove (a replaced file has one between its link and rename).
extern "C" void callers_handler(int) {}

TEST_F(PosixSeam, TheCallersSignalHandlersAreBackAfterTheRun) {
    const fs::path folder = prepare(Target::replace, 4600);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        const int signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1};
        for (const int s : signals) ::signal(s, callers_handler);
        OutputFile file;
        if (put(folder, file) != 0) ::_exit(2);
        for (const int s : signals) {
            struct sigaction now {};
            if (::sigaction(s, nullptr, &now) != 0 || now.sa_handler != callers_handler) {
                ::_exit(100 + s);
            }
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: the run failed; 100 + N: signal N's handler changed";
    EXPECT_TRUE(read(folder / name()) == new_) << "the path does not hold the new content";
}

// Without /proc, the file to be written in place is read back for its backup by its name; another
// run renames its file over that name right then. The file read must be the one being written:
// the run looks at the path again and replaces the newcomer, and the first file (now only under
// its second link) is left as it was, rather than backed up from the newcomer and written into.
struct Renaming {
    std::string name;     // the target's name in its folder
    fs::path theirs;      // the newcomer, renamed over `target` once
    fs::path target;
    bool done = false;
};
Renaming renaming;

int open_without_proc(const char* path, int flags, mode_t mode) {
    if (std::string(path).rfind("/proc/self/fd/", 0) == 0) {
        errno = ENOENT;
        return -1;
    }
    return real.open(path, flags, mode);
}

int openat_renamed_over_when_read(int folder, const char* path, int flags, mode_t mode) {
    if (!renaming.done && renaming.name == path && (flags & O_ACCMODE) == O_RDONLY) {
        renaming.done = true;
        fs::rename(renaming.theirs, renaming.target);
    }
    return real.openat(folder, path, flags, mode);
}

TEST_F(PosixSeam, AFileRenamedOverTheTargetWhileItIsReadBackIsNotBackedUpInstead) {
    const fs::path folder = prepare(Target::in_place, 4700);
    const fs::path path = folder / name();
    const std::string theirs = content(700, 8);
    std::ofstream(folder / "theirs", std::ios::binary) << theirs;
    renaming = Renaming{.name = name(), .theirs = folder / "theirs", .target = path};
    sys.open = &open_without_proc;
    sys.openat = &openat_renamed_over_when_read;
    const int error = put_once(folder);
    ASSERT_TRUE(renaming.done) << "the file was never read back by its name";
    EXPECT_EQ(error, 0) << std::strerror(error);
    EXPECT_TRUE(read(path) == new_) << "the path does not hold the new content";
    EXPECT_TRUE(read(folder / "link") == old_) << "the first file was written after all";
    EXPECT_EQ(names_in(folder), (std::set<std::string>{name(), "link"}));
    EXPECT_EQ(left_in_var_tmp(), std::set<std::string>{});
}

// The same at the naming of a new file: another run's file with a second link took the free
// name (so the image is to go into it in place), and a third run renames its own over that name
// while it is read back for its backup: the path is looked at once more, and the third file,
// with one link, is replaced; the second run's file keeps what it had under its other name.
TEST_F(PosixSeam, ANewcomerRenamedOverWhileItIsReadBackIsLookedAtAgain) {
    const fs::path folder = prepare(Target::new_file, 4750);
    const fs::path path = folder / name();
    const std::string second = content(600, 9);
    std::ofstream(folder / "third", std::ios::binary) << content(700, 10);
    injection.before = [&, done = false](const char* call) mutable {
        if (done || std::strcmp(call, "linkat") != 0) return;
        done = true;
        std::ofstream(path, std::ios::binary) << second;
        fs::create_hard_link(path, folder / "link");
    };
    renaming = Renaming{.name = name(), .theirs = folder / "third", .target = path};
    sys.open = &open_without_proc;
    sys.openat = &openat_renamed_over_when_read;
    const int error = put_once(folder);
    ASSERT_TRUE(renaming.done) << "the newcomer was never read back by its name";
    EXPECT_EQ(error, 0) << std::strerror(error);
    EXPECT_TRUE(read(path) == new_) << "the path does not hold the new content";
    EXPECT_TRUE(read(folder / "link") == second) << "the second run's file was written";
    EXPECT_EQ(names_in(folder), (std::set<std::string>{name(), "link"}));
    EXPECT_EQ(left_in_var_tmp(), std::set<std::string>{});
}

// The path names nothing, and the second look at its name in its folder fails (the device, no
// memory): nothing says the name is free, so the run fails with that reason and makes nothing.
TEST_F(PosixSeam, AFreeNameThatCannotBeLookedAtAgainFailsTheRun) {
    const fs::path folder = prepare(Target::new_file, 4800);
    sys.fstatat = [](int, const char*, struct stat*, int) {
        errno = EIO;
        return -1;
    };
    const int error = put_once(folder);
    EXPECT_EQ(error, EIO) << std::strerror(error);
    EXPECT_EQ(names_in(folder), std::set<std::string>{});
}

// The errno every rename fails with in RenameRefusedIsWrittenInPlace.
int rename_error = 0;

// A rename over the old file that the folder or the file refuses (a sticky folder, a mount
// point) puts the new content into the old file itself: same inode, both writes seen, nothing
// left beside it. A rename that fails for want of room fails the run, the old file untouched.
TEST_F(PosixSeam, RenameRefusedIsWrittenInPlace) {
    struct Case {
        int error;
        int result;
    };
    const Case cases[] = {{EPERM, 0}, {EACCES, 0}, {EBUSY, 0}, {ENOSPC, ENOSPC}};
    int number = 3200;
    for (const Case& test : cases) {
        SCOPED_TRACE(std::strerror(test.error));
        const fs::path folder = prepare(Target::replace, number++);
        const fs::path path = folder / name();
        struct stat before {};
        ASSERT_EQ(::stat(path.c_str(), &before), 0);
        rename_error = test.error;
        sys.renameat = [](int, const char*, int, const char*) {
            errno = rename_error;
            return -1;
        };
        const std::size_t held = open_descriptors();
        const int error = put_once(folder);
        EXPECT_EQ(open_descriptors(), held) << "a descriptor left open";
        EXPECT_EQ(error, test.result) << std::strerror(error);
        struct stat after {};
        ASSERT_EQ(::stat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the old file was not the one written";
        EXPECT_TRUE(read(path) == (test.result == 0 ? new_ : old_));
        EXPECT_EQ(names_in(folder), std::set<std::string>{name()});
        EXPECT_EQ(left_in_var_tmp(), std::set<std::string>{});
    }
}

TEST_F(PosixSeam, NewFileKeepsItsPromiseEndedAtEveryCall) { sweep_endings(Target::new_file); }
TEST_F(PosixSeam, ReplaceKeepsItsPromiseEndedAtEveryCall) { sweep_endings(Target::replace); }
TEST_F(PosixSeam, InPlaceKeepsItsPromiseEndedAtEveryCall) { sweep_endings(Target::in_place); }

}  // namespace
}  // namespace mkzwtk::posix
