// The output file on Windows: a temporary file beside the target, then ReplaceFileW, which keeps
// the replaced file's security descriptor, attributes and streams. Devices, files with several
// names and files in folders where no new name can be made are written in place; a regular file
// is first copied to a backup (NAME.mkzwtk-backup beside it, else in the temporary folder),
// which puts the old content back if the write fails. The way is chosen by plan_output from
// what the open file shows, as on POSIX systems. Every call to the system goes through the table
// in windows_system.h, so that a test can make any one of them fail.
#include "output/output.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include "output/plan.h"
#include "output/windows_system.h"
#include "platform/platform.h"

namespace mkzwtk {

namespace fs = std::filesystem;

struct OutputFile::State {
    int fd = -1;                 // where write() puts the bytes
    std::uint64_t size = 0;      // the length announced to open()
    std::uint64_t written = 0;   // bytes written so far
    bool in_place = false;       // writing the target itself rather than a new file
    fs::path target;             // the file to replace or create
    fs::path temporary;          // the new file's temporary name, empty when in place
    bool target_exists = false;
    bool regular = false;        // written in place and a regular file: cut to size at the end
    fs::path backup;             // in place: the copy of the old content, or empty
    HANDLE backup_handle = INVALID_HANDLE_VALUE;  // open on `backup`, for reading it back
    std::uint64_t old_length = 0;  // in place: the target's length before the run
    bool overwritten = false;    // in place: a byte of the old content may have changed

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State();
};

namespace {

using State = OutputFile::State;
using windows::sys;

int open_wide(const fs::path& path, int flags) {
    return sys.crt_open(path.c_str(), flags | O_BINARY | O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

int errno_from_windows(DWORD code) {
    switch (code) {
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return EACCES;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return ENOENT;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return ENOSPC;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY: return ENOMEM;
        default: return EIO;
    }
}

// Creates ".<name>.XXXXXX" beside the target (".mkzwtk.XXXXXX" when the name is too long).
int create_temporary(State& file) {
    static constexpr char letters[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::mt19937_64 random(static_cast<std::uint64_t>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^ ::GetCurrentProcessId()));
    using Char = fs::path::value_type;
    fs::path::string_type stem = file.target.filename().native();
    if (stem.size() + 8 > 255) stem = L"mkzwtk";
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        fs::path::string_type name(1, Char('.'));
        name.append(stem).push_back(Char('.'));
        for (int i = 0; i < 6; ++i) name.push_back(Char(letters[random() % (sizeof letters - 1)]));
        file.temporary = file.target.parent_path() / name;
        file.fd = open_wide(file.temporary, O_WRONLY | O_CREAT | O_EXCL);
        if (file.fd >= 0) return 0;
        error = errno;
    }
    file.temporary.clear();
    return error;
}

HANDLE handle_of(int fd) {
    return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

// Copies everything from `from`'s file position to its end into `to` at its file position.
// Result: 0 or errno.
int copy_content(HANDLE from, HANDLE to) {
    constexpr DWORD chunk = 1u << 16;
    std::unique_ptr<char[]> buffer(new (std::nothrow) char[chunk]);
    if (!buffer) return ENOMEM;
    for (;;) {
        DWORD got = 0;
        if (!sys.ReadFile(from, buffer.get(), chunk, &got, nullptr)) {
            return errno_from_windows(::GetLastError());
        }
        if (got == 0) return 0;
        for (DWORD done = 0; done < got;) {
            DWORD put = 0;
            if (!sys.WriteFile(to, buffer.get() + done, got - done, &put, nullptr)) {
                return errno_from_windows(::GetLastError());
            }
            if (put == 0) return EIO;
            done += put;
        }
    }
}

bool seek_to_start(HANDLE handle) {
    const LARGE_INTEGER start{};
    return sys.SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) != 0;
}

// A security descriptor whose access list lets the current user alone open the file, with
// nothing inherited from the folder: the backup holds the old image, which must not become
// readable or writable through it by anyone the file itself keeps out.
struct PrivateDescriptor {
    SECURITY_DESCRIPTOR descriptor{};
    struct {
        TOKEN_USER user;
        BYTE sid[SECURITY_MAX_SID_SIZE];
    } token{};
    struct {
        ACL acl;
        BYTE entries[sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE];
    } list{};
};

bool make_private(PrivateDescriptor& d) {
    HANDLE token = nullptr;
    if (!sys.OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
    DWORD size = 0;
    const bool known = sys.GetTokenInformation(token, TokenUser, &d.token, sizeof d.token, &size);
    sys.CloseHandle(token);
    return known && ::InitializeAcl(&d.list.acl, sizeof d.list, ACL_REVISION) &&
           ::AddAccessAllowedAce(&d.list.acl, ACL_REVISION, FILE_ALL_ACCESS,
                                 d.token.user.User.Sid) &&
           ::InitializeSecurityDescriptor(&d.descriptor, SECURITY_DESCRIPTOR_REVISION) &&
           ::SetSecurityDescriptorDacl(&d.descriptor, TRUE, &d.list.acl, FALSE) &&
           ::SetSecurityDescriptorControl(&d.descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
}

// Creates the backup's file, empty and private, named "NAME.mkzwtk-backup" beside the target
// ("-2", "-3"... when taken), or, where no new name can be made there, "NAME.mkzwtk-backup-ID-N"
// in the temporary folder. Result: 0 or errno.
// The backup's path for try `n`: beside the file, or (`beside` false) in `temporary_folder`.
fs::path backup_path(const State& file, bool beside, int n, const wchar_t* temporary_folder) {
    fs::path::string_type name = file.target.filename().native() + L".mkzwtk-backup";
    if (!beside) name += L"-" + std::to_wstring(::GetCurrentProcessId());
    if (!beside || n > 1) name += L"-" + std::to_wstring(n);
    return (beside ? file.target.parent_path() : fs::path(temporary_folder)) / name;
}

// Creates the backup under the first free name in one place (see backup_path). Result:
// ERROR_SUCCESS, or the Windows error of the last try.
DWORD create_backup_in(State& file, bool beside, const wchar_t* temporary_folder,
                       SECURITY_ATTRIBUTES& attributes) {
    DWORD code = ERROR_SUCCESS;
    for (int n = 1; n < 100; ++n) {
        file.backup = backup_path(file, beside, n, temporary_folder);
        file.backup_handle =
            sys.CreateFileW(file.backup.c_str(), GENERIC_READ | GENERIC_WRITE, 0, &attributes,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file.backup_handle != INVALID_HANDLE_VALUE) return ERROR_SUCCESS;
        code = ::GetLastError();
        if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) break;
    }
    return code;
}

int create_backup(State& file) {
    PrivateDescriptor descriptor;
    if (!make_private(descriptor)) return errno_from_windows(::GetLastError());
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor.descriptor, FALSE};
    wchar_t temporary_folder[MAX_PATH + 1] = {};
    const DWORD temporary_length = sys.GetTempPathW(MAX_PATH + 1, temporary_folder);
    DWORD code = ERROR_SUCCESS;
    for (const bool beside : {true, false}) {
        if (!beside && (temporary_length == 0 || temporary_length > MAX_PATH)) break;
        code = create_backup_in(file, beside, temporary_folder, attributes);
        if (code == ERROR_SUCCESS) return 0;
        // Only a folder that refuses new names sends the backup elsewhere.
        if (code != ERROR_ACCESS_DENIED) break;
    }
    file.backup.clear();
    return code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS ? EEXIST
                                                                      : errno_from_windows(code);
}

// Forgets the backup: closed, and removed unless `keep`.
void drop_backup(State& file, bool keep) {
    if (file.backup_handle != INVALID_HANDLE_VALUE) sys.CloseHandle(file.backup_handle);
    file.backup_handle = INVALID_HANDLE_VALUE;
    if (!keep && !file.backup.empty()) sys.DeleteFileW(file.backup.c_str());
    file.backup.clear();
}

// Copies the target's whole old content into a new backup and flushes it to the device, before
// any of it is overwritten. Result: 0 or errno (no backup is left then).
int make_backup(State& file) {
    if (int error = create_backup(file)) return error;
    const HANDLE target = handle_of(file.fd);
    int error = seek_to_start(target) ? 0 : errno_from_windows(::GetLastError());
    if (!error) error = copy_content(target, file.backup_handle);
    if (!error && !sys.FlushFileBuffers(file.backup_handle)) {
        error = errno_from_windows(::GetLastError());
    }
    if (!error && !seek_to_start(target)) error = errno_from_windows(::GetLastError());
    if (error) drop_backup(file, false);
    return error;
}

// Puts the old content back from the backup: over the start of the target, cut to its old
// length, flushed. Result: 0 or errno.
int restore_from_backup(State& file) {
    const HANDLE target = handle_of(file.fd);
    if (!seek_to_start(target) || !seek_to_start(file.backup_handle)) {
        return errno_from_windows(::GetLastError());
    }
    if (int error = copy_content(file.backup_handle, target)) return error;
    if (int error = sys.crt_chsize(file.fd, static_cast<long long>(file.old_length))) {
        return error;
    }
    return sys.FlushFileBuffers(target) ? 0 : errno_from_windows(::GetLastError());
}

// Opens the target to write it as it is: a regular file is locked, backed up when `backup`, and
// given room for the image. Result: 0 or errno (the target's content unchanged).
int start_in_place(State& file, bool regular, bool backup) {
    file.in_place = true;
    file.regular = regular;
    // The backup reads the old content through the same, locked, descriptor.
    file.fd = open_wide(file.target, backup ? O_RDWR : O_WRONLY);
    if (file.fd < 0) return errno;
    if (!regular) return 0;
    // Other writers wait until this run has written the whole file.
    const HANDLE handle = handle_of(file.fd);
    OVERLAPPED whole{};
    if (!sys.LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        return errno_from_windows(::GetLastError());
    }
    LARGE_INTEGER length{};
    if (!sys.GetFileSizeEx(handle, &length)) return errno_from_windows(::GetLastError());
    file.old_length = static_cast<std::uint64_t>(length.QuadPart);
    if (backup) {
        if (int error = make_backup(file)) return error;
    }
    // Room for the whole image before the first old byte is overwritten; the file's length
    // stays as it is until the end. Where the file system cannot say, writing will.
    // (Only ever growing it: an allocation below the current length would cut the file.)
    FILE_ALLOCATION_INFO allocation{};
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(file.size);
    if (allocation.AllocationSize.QuadPart > length.QuadPart &&
        !sys.SetFileInformationByHandle(handle, FileAllocationInfo, &allocation,
                                        sizeof allocation)) {
        const int error = errno_from_windows(::GetLastError());
        if (error == ENOSPC) return error;
    }
    return 0;
}

// How many names the file has (replacing one name would leave the others on the old image);
// 2 where it cannot be told, which writes it in place, backed up. (The standard information
// needs no access right beyond the open handle's: the probe is open for writing only.)
unsigned long link_count(int fd) {
    FILE_STANDARD_INFO information{};
    if (!sys.GetFileInformationByHandleEx(handle_of(fd), FileStandardInfo, &information,
                                          sizeof information)) {
        return 2;
    }
    return information.NumberOfLinks;
}

// Errors of a replace that another process's brief hold on either file explains: worth waiting
// for, as concurrent runs each finish in turn.
bool held_by_another(DWORD code) {
    return code == ERROR_ACCESS_DENIED || code == ERROR_SHARING_VIOLATION ||
           code == ERROR_LOCK_VIOLATION || code == ERROR_UNABLE_TO_REMOVE_REPLACED ||
           code == ERROR_UNABLE_TO_MOVE_REPLACEMENT;
}

int decide_output(const std::string& path, State& file) {
    if (path.empty()) return ENOENT;
    file.target = path_from_argument(path);
    TargetFacts facts;
    const DWORD attributes = sys.GetFileAttributesW(file.target.c_str());
    facts.folder = attributes != INVALID_FILE_ATTRIBUTES &&
                   (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    facts.exists = facts.folder;
    if (!facts.folder) {
        // What the name is, asked of the open file itself: device names such as NUL need not
        // show up in a directory listing. Opening it also refuses what writing it directly would
        // refuse.
        const int probe = open_wide(file.target, O_WRONLY);
        if (probe < 0 && errno != ENOENT) return errno;
        if (probe >= 0) {
            facts.exists = true;
            // A type that cannot be told is an error, not a device: a regular file taken for
            // one would be written over without a backup and never cut to length.
            ::SetLastError(ERROR_SUCCESS);
            const DWORD type = sys.GetFileType(handle_of(probe));
            const DWORD code = type == FILE_TYPE_UNKNOWN ? ::GetLastError() : ERROR_SUCCESS;
            facts.regular = type == FILE_TYPE_DISK;
            facts.links = facts.regular ? link_count(probe) : 1;
            sys.crt_close(probe);
            if (code != ERROR_SUCCESS) return errno_from_windows(code);
        }
    }
    file.target_exists = facts.exists;
    for (;;) {
        const OutputPlan plan = plan_output(facts);
        if (plan.way == OutputWay::refuse) return plan.reason;
        if (plan.way == OutputWay::in_place) {
            return start_in_place(file, facts.regular, plan.backup);
        }
        const int error = create_temporary(file);
        if (error != EACCES || !facts.exists) return error;
        facts.new_file_refused = true;  // a folder where no new name can be made
    }
}

}  // namespace

namespace {

// Ends a run that commit() did not finish: a write in place that changed the file gets the old
// content back, and the backup goes once that worked; else it stays, holding the old image, and
// its path (UTF-8) is put in `kept` when there is room. The file is closed and a temporary name
// removed. Running it again does nothing.
void end_run(State& file, char* kept, std::size_t room) {
    if (file.backup_handle != INVALID_HANDLE_VALUE) {
        const bool keep = file.overwritten && (file.fd < 0 || restore_from_backup(file) != 0);
        const std::u8string path = file.backup.u8string();
        if (keep && kept != nullptr && path.size() < room) {
            std::memcpy(kept, path.data(), path.size());
            kept[path.size()] = '\0';
        }
        drop_backup(file, keep);
    }
    if (file.fd >= 0) sys.crt_close(file.fd);
    file.fd = -1;
    if (!file.temporary.empty()) sys.DeleteFileW(file.temporary.c_str());
    file.temporary.clear();
}

}  // namespace

OutputFile::State::~State() { end_run(*this, nullptr, 0); }

OutputFile::OutputFile() = default;
OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() {
    if (state_) end_run(*state_, kept_backup_, sizeof kept_backup_);
    state_.reset();
}

int OutputFile::open(const std::string& path, std::uint64_t size) {
    discard();
    kept_backup_[0] = '\0';
    state_.reset(new (std::nothrow) State);
    if (!state_) return ENOMEM;
    state_->size = size;
    const int error = decide_output(path, *state_);
    in_place_ = state_->in_place;
    if (error) state_.reset();
    return error;
}

int OutputFile::write(const void* data, std::size_t length) {
    if (!state_) return EBADF;
    State& file = *state_;
    const auto* at = static_cast<const char*>(data);
    while (length > 0) {
        const unsigned chunk = length > (1u << 30) ? (1u << 30) : static_cast<unsigned>(length);
        file.overwritten = true;
        const int written = sys.crt_write(file.fd, at, chunk);
        if (written <= 0) return written < 0 ? errno : EIO;
        at += written;
        length -= static_cast<std::size_t>(written);
        file.written += static_cast<std::uint64_t>(written);
    }
    return 0;
}

namespace {

// Finishes a write in place: a regular file cut to length and flushed, then its backup
// removed. Result: 0 or errno (up to the flush, the backup is left to put the old content back).
int finish_in_place(State& file, HANDLE handle) {
    if (file.regular) {
        if (int error = sys.crt_chsize(file.fd, static_cast<long long>(file.size))) return error;
        if (!sys.FlushFileBuffers(handle)) return errno_from_windows(::GetLastError());
    }
    // The new image is on the device: the backup has done its work. A regular file's content
    // is flushed, so a failing close loses nothing and the run succeeded; a device's close is
    // the last word on its writes.
    drop_backup(file, false);
    const int error = sys.crt_close(file.fd) != 0 && !file.regular ? errno : 0;
    file.fd = -1;
    return error;
}

// Puts the flushed and closed new file, `.NAME.XXXXXX`, in the old one's place (or at the free
// name), trying again for about five seconds while another program holds the old file. Result:
// 0 or errno.
int name_new_file(State& file) {
    // Full paths: some implementations refuse names relative to the current folder.
    std::error_code ec;
    const fs::path target = fs::absolute(file.target, ec);
    const fs::path temporary = fs::absolute(file.temporary, ec);
    DWORD code = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 500; ++attempt) {
        bool done = false;
        if (file.target_exists) {
            done = sys.ReplaceFileW(target.c_str(), temporary.c_str(), nullptr,
                                    REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0;
            code = done ? ERROR_SUCCESS : ::GetLastError();
        }
        if (!file.target_exists || code == ERROR_FILE_NOT_FOUND) {
            done = sys.MoveFileExW(temporary.c_str(), target.c_str(),
                                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
            code = done ? ERROR_SUCCESS : ::GetLastError();
        }
        if (done) {
            file.temporary.clear();
            return 0;
        }
        if (!held_by_another(code)) break;
        ::Sleep(10);
    }
    return errno_from_windows(code);
}

// Puts the complete new content in place, flushed to the device first. Result: 0 or errno.
int finish(State& file) {
    if (file.written != file.size) return EIO;
    const HANDLE handle = handle_of(file.fd);
    if (file.in_place) return finish_in_place(file, handle);
    int error = 0;
    if (!sys.FlushFileBuffers(handle)) error = errno_from_windows(::GetLastError());
    if (sys.crt_close(file.fd) != 0 && !error) error = errno;
    file.fd = -1;
    return error ? error : name_new_file(file);
}

}  // namespace

int OutputFile::commit() {
    if (!state_) return EBADF;
    const int error = finish(*state_);
    discard();
    return error;
}

}  // namespace mkzwtk
