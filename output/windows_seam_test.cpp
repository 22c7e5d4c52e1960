// The Windows output file under a fault at each of its calls to the system, in process: the
// calls go through a table of fakes (windows_system.h) that count them, make the N-th fail with
// a Windows error code, or end the process right there. A new file, a replaced one and one
// written in place are each run once to count their calls, then again for every N with each
// fault; every outcome must keep the output file's promise (output.h).
//
// An ending is a child process per N: this program started again with `--end-at`, which
// terminates itself where the N-th call would be made (no destructor and no later call runs, as
// when the process is killed), and the parent looks at what the child left.
#include "output/windows_system.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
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
#include <vector>

#include "output/output.h"

namespace mkzwtk::windows {
namespace {

namespace fs = std::filesystem;

// The status of a child ended at its chosen call.
constexpr UINT ended_status = 86;

enum class Fault {
    fail,            // the call fails with `code`
    short_transfer,  // a write or read moves only half the bytes asked for
    end,             // the process ends where the call would be made
};

// What the fakes do: count every call, and fault at call number `at` (1-based; 0: none).
struct Injection {
    int count = 0;
    int at = 0;
    int also_at = 0;  // a second call that fails (0: none)
    Fault fault = Fault::fail;
    DWORD code = 0;         // the Windows error of the failing call
    const char* hit = "";  // the name of the call that faulted
    std::vector<const char*> calls;  // the name of each call made
    std::set<int> descriptors;       // the C library's descriptors the calls opened, not closed
    std::set<HANDLE> handles;        // the handles the calls opened, not closed
    HANDLE backup = INVALID_HANDLE_VALUE;  // the last handle opened on a backup
    std::function<void(const char*)> before;  // told of each call before it is made
};
// The fakes are plain function pointers, as the table's entries are: what they share lives here.
Injection injection;
const SystemCalls real = real_system_calls();

// Counts a call to `name`; ends the process, or says it is to fault, when it is the chosen one.
bool faulted(const char* name) {
    if (injection.before) injection.before(name);
    ++injection.count;
    injection.calls.push_back(name);
    if (injection.count != injection.at && injection.count != injection.also_at) return false;
    if (injection.fault == Fault::end) ::TerminateProcess(::GetCurrentProcess(), ended_status);
    injection.hit = name;
    return true;
}
bool failing(const char* name) { return faulted(name) && injection.fault == Fault::fail; }

// What a write or read does: fails, moves only half the bytes (at least one), or moves all.
enum class Transfer { fail, half, whole };
Transfer transfer(const char* name) {
    if (!faulted(name)) return Transfer::whole;
    return injection.fault == Fault::fail ? Transfer::fail : Transfer::half;
}

// The errno value the C library gives for a Windows error code.
int errno_of(DWORD code) {
    switch (code) {
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION: return EACCES;
        case ERROR_DISK_FULL: return ENOSPC;
        default: return EIO;
    }
}

// A failing call's result, its error code set as the system sets it.
BOOL failed() {
    ::SetLastError(injection.code);
    return FALSE;
}
int failed_crt() {
    ::SetLastError(injection.code);
    errno = errno_of(injection.code);
    return -1;
}

template <typename Size>
Size moved(Transfer how, Size size) {
    return how == Transfer::half && size > 1 ? size / 2 : size;
}

// Every call of the output file goes through the fakes.
void install_fakes() {
    sys.crt_open = [](const wchar_t* path, int flags, int mode) {
        if (failing("_wopen")) return failed_crt();
        const int fd = real.crt_open(path, flags, mode);
        if (fd >= 0) injection.descriptors.insert(fd);
        return fd;
    };
    sys.crt_close = [](int fd) {
        // A failing close still frees the descriptor.
        const bool fail = failing("_close");
        injection.descriptors.erase(fd);
        const int result = real.crt_close(fd);
        return fail ? failed_crt() : result;
    };
    sys.crt_write = [](int fd, const void* data, unsigned int size) {
        const Transfer how = transfer("_write");
        if (how == Transfer::fail) return failed_crt();
        return real.crt_write(fd, data, moved(how, size));
    };
    sys.crt_chsize = [](int fd, long long size) {
        if (failing("_chsize_s")) return errno_of(injection.code);
        return real.crt_chsize(fd, size);
    };
    sys.GetFileAttributesW = [](const wchar_t* path) {
        if (failing("GetFileAttributesW")) return failed(), INVALID_FILE_ATTRIBUTES;
        return real.GetFileAttributesW(path);
    };
    sys.GetFileType = [](HANDLE file) {
        if (failing("GetFileType")) return failed(), static_cast<DWORD>(FILE_TYPE_UNKNOWN);
        return real.GetFileType(file);
    };
    sys.GetFileInformationByHandleEx = [](HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind,
                                          void* information, DWORD size) {
        if (failing("GetFileInformationByHandleEx")) return failed();
        return real.GetFileInformationByHandleEx(file, kind, information, size);
    };
    sys.SetFileInformationByHandle = [](HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind,
                                        void* information, DWORD size) {
        if (failing("SetFileInformationByHandle")) return failed();
        return real.SetFileInformationByHandle(file, kind, information, size);
    };
    sys.GetFileSizeEx = [](HANDLE file, LARGE_INTEGER* size) {
        if (failing("GetFileSizeEx")) return failed();
        return real.GetFileSizeEx(file, size);
    };
    sys.LockFileEx = [](HANDLE file, DWORD flags, DWORD reserved, DWORD low, DWORD high,
                        OVERLAPPED* where) {
        if (failing("LockFileEx")) return failed();
        return real.LockFileEx(file, flags, reserved, low, high, where);
    };
    sys.ReadFile = [](HANDLE file, void* buffer, DWORD size, DWORD* got, OVERLAPPED* where) {
        const Transfer how = transfer("ReadFile");
        if (how == Transfer::fail) return failed();
        return real.ReadFile(file, buffer, moved(how, size), got, where);
    };
    sys.WriteFile = [](HANDLE file, const void* data, DWORD size, DWORD* put,
                       OVERLAPPED* where) {
        const Transfer how = transfer("WriteFile");
        if (how == Transfer::fail) return failed();
        return real.WriteFile(file, data, moved(how, size), put, where);
    };
    sys.SetFilePointerEx = [](HANDLE file, LARGE_INTEGER to, LARGE_INTEGER* now, DWORD method) {
        if (failing("SetFilePointerEx")) return failed();
        return real.SetFilePointerEx(file, to, now, method);
    };
    sys.FlushFileBuffers = [](HANDLE file) {
        if (failing("FlushFileBuffers")) return failed();
        return real.FlushFileBuffers(file);
    };
    sys.CreateFileW = [](const wchar_t* path, DWORD access, DWORD share,
                         SECURITY_ATTRIBUTES* security, DWORD disposition, DWORD attributes,
                         HANDLE model) {
        if (failing("CreateFileW")) return failed(), INVALID_HANDLE_VALUE;
        const HANDLE handle =
            real.CreateFileW(path, access, share, security, disposition, attributes, model);
        if (handle != INVALID_HANDLE_VALUE) injection.handles.insert(handle);
        if (std::wcsstr(path, L".mkzwtk-backup") != nullptr) injection.backup = handle;
        return handle;
    };
    sys.CloseHandle = [](HANDLE handle) {
        // A failing close still frees the handle, so that the test leaks none itself.
        const bool fail = failing("CloseHandle");
        injection.handles.erase(handle);
        const BOOL result = real.CloseHandle(handle);
        return fail ? failed() : result;
    };
    sys.DeleteFileW = [](const wchar_t* path) {
        if (failing("DeleteFileW")) return failed();
        return real.DeleteFileW(path);
    };
    sys.GetTempPathW = [](DWORD size, wchar_t* folder) {
        if (failing("GetTempPathW")) return failed(), DWORD{0};
        return real.GetTempPathW(size, folder);
    };
    sys.OpenProcessToken = [](HANDLE process, DWORD access, HANDLE* token) {
        if (failing("OpenProcessToken")) return failed();
        const BOOL opened = real.OpenProcessToken(process, access, token);
        if (opened) injection.handles.insert(*token);
        return opened;
    };
    sys.GetTokenInformation = [](HANDLE token, TOKEN_INFORMATION_CLASS kind, void* information,
                                 DWORD size, DWORD* needed) {
        if (failing("GetTokenInformation")) return failed();
        return real.GetTokenInformation(token, kind, information, size, needed);
    };
    sys.ReplaceFileW = [](const wchar_t* replaced, const wchar_t* replacement,
                          const wchar_t* backup, DWORD flags, void* exclude, void* reserved) {
        if (failing("ReplaceFileW")) return failed();
        return real.ReplaceFileW(replaced, replacement, backup, flags, exclude, reserved);
    };
    sys.MoveFileExW = [](const wchar_t* from, const wchar_t* to, DWORD flags) {
        if (failing("MoveFileExW")) return failed();
        return real.MoveFileExW(from, to, flags);
    };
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
    for (int i = from < 0 ? 0 : from; i < to; ++i) {
        if (is_one_of(calls[static_cast<std::size_t>(i)], names)) return i;
    }
    return -1;
}
int last_of(const std::vector<const char*>& calls, std::initializer_list<const char*> names,
            int from = 0, int to = -1) {
    if (to < 0) to = static_cast<int>(calls.size());
    for (int i = to - 1; i >= (from < 0 ? 0 : from); --i) {
        if (is_one_of(calls[static_cast<std::size_t>(i)], names)) return i;
    }
    return -1;
}

std::string listed_calls(const std::vector<const char*>& calls) {
    std::string text;
    for (const char* call : calls) text.append(text.empty() ? "" : " ").append(call);
    return text;
}

// The calls that move or flush the content: their failure must fail the run.
bool must_report(const char* call) {
    return is_one_of(call, {"_write", "WriteFile", "_chsize_s", "FlushFileBuffers", "ReadFile"});
}

enum class Target {
    new_file,  // the path names nothing
    replace,   // a regular file with one name
    in_place,  // a regular file with a second name, written in place with its backup beside it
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

// What the backup open on `handle` holds (no one else may open it while the run holds it),
// read without moving its file position; nothing if it is not open.
std::optional<std::string> backup_content(HANDLE handle) {
    if (handle == INVALID_HANDLE_VALUE || injection.handles.count(handle) == 0) return {};
    std::string bytes;
    char buffer[4096];
    for (;;) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(bytes.size());
        DWORD got = 0;
        if (!real.ReadFile(handle, buffer, sizeof buffer, &got, &at) || got == 0) break;
        bytes.append(buffer, got);
    }
    return bytes;
}

// What a file holds, said in a few words: the test's contents are too long to show.
std::string label(const std::optional<std::string>& bytes, const std::string& old_content,
                  const std::string& new_content) {
    if (!bytes) return "no file";
    if (*bytes == old_content) return "the old content";
    if (*bytes == new_content) return "the new content";
    return std::to_string(bytes->size()) + " other bytes";
}

// A sequence of bytes that no shorter or shifted piece of the other content matches.
std::string content(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
    return bytes;
}

// The run of one target, shared by the tests and by a child started to end at a call.
struct Scenario {
    std::string name;  // the target's file name
    std::string old_content = content(5000, 1);
    std::string new_content = content(3000, 2);

    // A fresh folder holding the target (and its second name), as the target asks.
    void prepare(Target target, const fs::path& folder) const {
        fs::create_directory(folder);
        if (target != Target::new_file) {
            std::ofstream(folder / name, std::ios::binary) << old_content;
        }
        if (target == Target::in_place) fs::create_hard_link(folder / name, folder / "link");
    }

    // The whole calling sequence, the new content in two writes. Result: the first error.
    int put(const fs::path& folder, OutputFile& file) const {
        int error = file.open((folder / name).string(), new_content.size());
        const std::size_t half_size = new_content.size() / 2;
        if (!error) error = file.write(new_content.data(), half_size);
        if (!error) {
            error = file.write(new_content.data() + half_size, new_content.size() - half_size);
        }
        if (!error) error = file.commit();
        return error;
    }
};

class WindowsSeam : public ::testing::Test {
protected:
    void SetUp() override {
        stem_ = "seam" + std::to_string(::GetCurrentProcessId()) + "-" +
                std::to_string(std::random_device{}());
        root_ = fs::temp_directory_path() / ("mkzwtk_" + stem_);
        fs::create_directory(root_);
        run_.name = stem_ + ".img";
        install_fakes();
    }
    void TearDown() override {
        sys = real_system_calls();
        injection = Injection{};
        std::error_code ignored;
        fs::remove_all(root_, ignored);
        // A backup sent to the temporary folder carries the file's name: this test's own go.
        for (const std::string& entry : left_in_temporary_folder()) {
            fs::remove(fs::temp_directory_path() / entry, ignored);
        }
    }

    const std::string& name() const { return run_.name; }
    const std::string& old_content() const { return run_.old_content; }
    const std::string& new_content() const { return run_.new_content; }
    fs::path folder_for(int number) const { return root_ / std::to_string(number); }
    std::string holds(const std::optional<std::string>& bytes) const {
        return label(bytes, old_content(), new_content());
    }

    // Runs the target once with the fault in `injection`; every descriptor and handle the run
    // opened is closed after, the fakes count the calls.
    int run(Target target, int number, fs::path& folder) {
        folder = folder_for(number);
        run_.prepare(target, folder);
        // What the backup beside the file holds when the first byte of the new content is
        // written (in place, that byte overwrites the old content).
        backup_at_first_write_.reset();
        injection.backup = INVALID_HANDLE_VALUE;
        injection.before = [this, first = true](const char* call) mutable {
            if (!first || std::strcmp(call, "_write") != 0) return;
            first = false;
            backup_at_first_write_ = backup_content(injection.backup);
        };
        injection.count = 0;
        injection.calls.clear();
        injection.hit = "";
        int error = 0;
        {
            OutputFile file;
            error = run_.put(folder, file);
            in_place_ = file.in_place();
            EXPECT_STREQ(file.kept_backup(), "") << where(target);
        }
        injection.before = nullptr;
        EXPECT_TRUE(injection.descriptors.empty()) << where(target) << ": a descriptor left open";
        EXPECT_TRUE(injection.handles.empty()) << where(target) << ": a handle left open";
        injection.descriptors.clear();
        injection.handles.clear();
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
            text << " failing with error " << injection.code;
        } else if (injection.fault == Fault::short_transfer) {
            text << " moving half its bytes";
        } else {
            text << " ending the run";
        }
        return text.str();
    }

    // The names the folder holds when the path holds a file or not.
    std::set<std::string> expected_names(Target target, bool holds_file) const {
        std::set<std::string> names;
        if (holds_file) names.insert(name());
        if (target == Target::in_place) names.insert("link");
        return names;
    }

    bool is_backup(const std::string& entry) const {
        return entry.rfind(name() + ".mkzwtk-backup", 0) == 0;
    }
    bool is_temporary(const std::string& entry) const {
        return entry.rfind("." + name() + ".", 0) == 0;
    }

    // Names in the temporary folder that this test's runs left there.
    std::set<std::string> left_in_temporary_folder() const {
        std::set<std::string> names;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(fs::temp_directory_path(), ignored)) {
            const std::string entry_name = entry.path().filename().string();
            if (entry_name.rfind(stem_, 0) == 0) names.insert(entry_name);
        }
        return names;
    }

    // After a run that ended with `error`: the path holds the whole new content (success) or
    // the old content byte for byte, and nothing else is left.
    void check_failure_outcome(Target target, const fs::path& folder, int error) {
        const std::string at = where(target) + ", result " + std::to_string(error);
        const std::optional<std::string> now = read(folder / name());
        const bool old_holds = target == Target::new_file ? !now : now == old_content();
        if (error == 0) {
            EXPECT_EQ(holds(now), "the new content") << at;
        } else {
            EXPECT_TRUE(old_holds) << at << ": the path holds " << holds(now);
        }
        // A failed write or flush of the content is never taken for success.
        if (must_report(injection.hit)) {
            EXPECT_NE(error, 0) << at << ": not reported";
        }
        if (target == Target::in_place) {
            EXPECT_EQ(holds(read(folder / "link")), holds(now)) << at << ": the second name";
            // Old content put back is flushed before the run ends.
            const int restored = last_of(injection.calls, {"WriteFile", "_chsize_s"},
                                         injection.at);
            if (restored >= 0 && error != 0) {
                EXPECT_GE(first_of(injection.calls, {"FlushFileBuffers"}, restored + 1), 0)
                    << at << ": the old content put back is not flushed: "
                    << listed_calls(injection.calls);
            }
        }
        std::set<std::string> names = names_in(folder);
        // A backup whose removal failed after a successful write stays, holding the old content.
        if (error == 0 && std::strcmp(injection.hit, "DeleteFileW") == 0) {
            const std::string backup = name() + ".mkzwtk-backup";
            EXPECT_EQ(holds(read(folder / backup)), "the old content") << at;
            names.erase(backup);
        }
        EXPECT_EQ(names, expected_names(target, now.has_value())) << at;
        EXPECT_EQ(left_in_temporary_folder(), std::set<std::string>{}) << at;
    }

    // After a child ended at its chosen call: the path holds the old content or the whole new
    // one, except where a backup holding the old content is left (then it may be part
    // written). A new file under its temporary name may be left, part written.
    void check_ended_outcome(Target target, const fs::path& folder) {
        const std::string at = where(target);
        const std::optional<std::string> now = read(folder / name());
        bool backup_left = false;
        std::set<std::string> names = names_in(folder);
        for (auto entry = names.begin(); entry != names.end();) {
            if (is_backup(*entry)) {
                // Left from before its first byte was written, or complete and flushed.
                const std::string left = read(folder / *entry).value_or("");
                EXPECT_TRUE(left == old_content().substr(0, left.size())) << at << ": " << *entry;
                backup_left = backup_left || left == old_content();
                entry = names.erase(entry);
            } else if (is_temporary(*entry)) {
                const std::string left = read(folder / *entry).value_or("");
                EXPECT_TRUE(left == new_content().substr(0, left.size())) << at << ": " << *entry;
                entry = names.erase(entry);
            } else {
                ++entry;
            }
        }
        const bool old_holds = target == Target::new_file ? !now : now == old_content();
        EXPECT_TRUE(old_holds || now == new_content() ||
                    (target == Target::in_place && backup_left))
            << at << ": the path holds " << holds(now);
        if (target == Target::in_place) {
            EXPECT_EQ(holds(read(folder / "link")), holds(now)) << at << ": the second name";
        }
        EXPECT_EQ(names, expected_names(target, now.has_value())) << at;
    }

    // The calls a clean run of `target` makes, checked to succeed with the new content the way
    // the target asks: in place only where the file has a second name.
    int count_calls(Target target) {
        fs::path folder;
        injection.at = 0;
        EXPECT_EQ(run(target, 0, folder), 0) << target_name(target);
        EXPECT_EQ(holds(read(folder / name())), "the new content") << target_name(target);
        EXPECT_EQ(in_place_, target == Target::in_place) << target_name(target);
        if (target == Target::in_place) {
            EXPECT_EQ(holds(backup_at_first_write_), "the old content")
                << "the backup at the first write: " << listed_calls(injection.calls);
        }
        fs::remove_all(folder);
        clean_calls_ = injection.calls;
        return injection.count;
    }

    void sweep_failures(Target target) {
        const int calls = count_calls(target);
        ASSERT_GT(calls, 0);
        int number = 1;
        for (const DWORD code : {DWORD{ERROR_ACCESS_DENIED}, DWORD{ERROR_DISK_FULL},
                                 DWORD{ERROR_SHARING_VIOLATION}, DWORD{ERROR_IO_DEVICE}}) {
            for (int at = 1; at <= calls; ++at) {
                injection.at = at;
                injection.code = code;
                injection.fault = Fault::fail;
                fs::path folder;
                const int result = run(target, number++, folder);
                check_failure_outcome(target, folder, result);
                fs::remove_all(folder);
            }
        }
        std::cout << target_name(target) << ": " << calls << " calls, each failed with 4 errors: "
                  << listed_calls(clean_calls_) << "\n";
    }

    // Each write and read of the run, in turn, moves only half the bytes asked for: the rest is
    // moved too.
    void sweep_short_transfers(Target target) {
        const int calls = count_calls(target);
        int transfers = 0;
        for (int at = 1; at <= calls; ++at) {
            if (!is_one_of(clean_calls_[static_cast<std::size_t>(at - 1)],
                           {"_write", "WriteFile", "ReadFile"})) {
                continue;
            }
            ++transfers;
            injection.at = at;
            injection.fault = Fault::short_transfer;
            fs::path folder;
            EXPECT_EQ(run(target, 2000 + at, folder), 0) << where(target);
            EXPECT_EQ(holds(read(folder / name())), "the new content") << where(target);
            EXPECT_EQ(names_in(folder), expected_names(target, true)) << where(target);
            if (target == Target::in_place) {
                EXPECT_EQ(holds(backup_at_first_write_), "the old content")
                    << where(target) << ": the backup";
            }
            fs::remove_all(folder);
        }
        EXPECT_GT(transfers, 0);
    }

    void sweep_endings(Target target) {
        const int calls = count_calls(target);
        ASSERT_GT(calls, 0);
        wchar_t self[MAX_PATH + 1] = {};
        ASSERT_GT(::GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
        // One more: ended right after the last call.
        for (int at = 1; at <= calls + 1; ++at) {
            const fs::path folder = folder_for(1000 + at);
            run_.prepare(target, folder);
            injection.at = at;
            injection.fault = Fault::end;
            injection.calls.clear();
            std::wstring command = L"\"" + std::wstring(self) + L"\" --end-at " +
                                   std::to_wstring(at) + L" \"" + folder.wstring() + L"\" " +
                                   fs::path(name()).wstring();
            STARTUPINFOW start{};
            start.cb = sizeof start;
            PROCESS_INFORMATION child{};
            ASSERT_TRUE(::CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0,
                                         nullptr, nullptr, &start, &child))
                << ::GetLastError();
            ::WaitForSingleObject(child.hProcess, INFINITE);
            DWORD status = 0;
            ::GetExitCodeProcess(child.hProcess, &status);
            ::CloseHandle(child.hThread);
            ::CloseHandle(child.hProcess);
            EXPECT_EQ(status, at <= calls ? ended_status : 0u) << where(target);
            check_ended_outcome(target, folder);
            fs::remove_all(folder);
        }
        std::cout << target_name(target) << ": ended at each of " << calls + 1 << " points\n";
    }

    fs::path root_;
    std::string stem_;
    Scenario run_;
    bool in_place_ = false;
    std::vector<const char*> clean_calls_;  // the calls of the last clean run
    std::optional<std::string> backup_at_first_write_;
};

// The order of a clean run's calls: the new content is flushed before it is named, and in
// place the backup is flushed before the first byte of the file is overwritten, the file
// flushed before the backup goes.
TEST_F(WindowsSeam, FlushesComeBeforeWhatDependsOnThem) {
    for (const Target target : {Target::new_file, Target::replace, Target::in_place}) {
        count_calls(target);
        const std::vector<const char*>& calls = injection.calls;
        const std::string listed = std::string(target_name(target)) + ": " + listed_calls(calls);
        if (target != Target::in_place) {
            const int named = first_of(calls, {"ReplaceFileW", "MoveFileExW"});
            ASSERT_GE(named, 0) << listed;
            EXPECT_GE(last_of(calls, {"FlushFileBuffers"}, last_of(calls, {"_write"}), named), 0)
                << listed;
            continue;
        }
        const int first_write = first_of(calls, {"_write"});
        const int backup_written = last_of(calls, {"WriteFile"}, 0, first_write);
        ASSERT_GE(backup_written, 0) << listed;
        EXPECT_GE(first_of(calls, {"FlushFileBuffers"}, backup_written + 1, first_write), 0)
            << listed;
        const int backup_removed = last_of(calls, {"DeleteFileW"});
        ASSERT_GE(backup_removed, 0) << listed;
        const int last_change = last_of(calls, {"_write", "_chsize_s"});
        EXPECT_GE(first_of(calls, {"FlushFileBuffers"}, last_change + 1, backup_removed), 0)
            << listed;
    }
}

// A write in place fails, and so does putting the old content back: the backup stays, holding
// the old content, and kept_backup() says where it is.
TEST_F(WindowsSeam, BackupThatCouldNotBePutBackIsKeptAndNamed) {
    count_calls(Target::in_place);
    injection.at = first_of(clean_calls_, {"_write"}, first_of(clean_calls_, {"_write"}) + 1) + 1;
    ASSERT_GT(injection.at, 0) << listed_calls(clean_calls_);
    injection.code = ERROR_IO_DEVICE;
    // The calls after the failed write, to find the first write of the old content back.
    fs::path folder;
    run(Target::in_place, 1, folder);
    const int restore = first_of(injection.calls, {"WriteFile"}, injection.at);
    ASSERT_GE(restore, 0) << listed_calls(injection.calls);
    fs::remove_all(folder);

    folder = folder_for(2);
    run_.prepare(Target::in_place, folder);
    injection.count = 0;
    injection.calls.clear();
    injection.also_at = restore + 1;
    std::string kept;
    {
        OutputFile file;
        EXPECT_NE(run_.put(folder, file), 0);
        file.discard();
        kept = file.kept_backup();
    }
    const fs::path backup = folder / (name() + ".mkzwtk-backup");
    EXPECT_EQ(fs::path(kept), backup) << listed_calls(injection.calls);
    EXPECT_EQ(holds(read(backup)), "the old content");
    EXPECT_TRUE(injection.handles.empty() && injection.descriptors.empty()) << "left open";
}

TEST_F(WindowsSeam, NewFileKeepsItsPromiseUnderEveryFailingCall) {
    sweep_failures(Target::new_file);
}
TEST_F(WindowsSeam, ReplaceKeepsItsPromiseUnderEveryFailingCall) {
    sweep_failures(Target::replace);
}
TEST_F(WindowsSeam, InPlaceKeepsItsPromiseUnderEveryFailingCall) {
    sweep_failures(Target::in_place);
}
TEST_F(WindowsSeam, ShortWritesAndReadsAreCompleted) {
    for (const Target target : {Target::new_file, Target::replace, Target::in_place}) {
        sweep_short_transfers(target);
    }
}

TEST_F(WindowsSeam, NewFileKeepsItsPromiseEndedAtEveryCall) { sweep_endings(Target::new_file); }
TEST_F(WindowsSeam, ReplaceKeepsItsPromiseEndedAtEveryCall) { sweep_endings(Target::replace); }
TEST_F(WindowsSeam, InPlaceKeepsItsPromiseEndedAtEveryCall) { sweep_endings(Target::in_place); }

// The child of an ending: `--end-at N FOLDER NAME` runs the calling sequence on FOLDER\NAME
// (prepared by the parent) and terminates at call N; after the last call it exits 0.
int end_at(int argc, char** argv) {
    if (argc != 5) return 2;
    install_fakes();
    Scenario run;
    run.name = argv[4];
    injection.at = std::atoi(argv[2]);
    injection.fault = Fault::end;
    OutputFile file;
    const int error = run.put(fs::path(argv[3]), file);
    return error == 0 ? 0 : 1;
}

}  // namespace
}  // namespace mkzwtk::windows

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--end-at") == 0) {
        return mkzwtk::windows::end_at(argc, argv);
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
