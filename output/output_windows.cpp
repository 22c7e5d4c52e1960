// The output file on Windows: a temporary file beside the target, then ReplaceFileW, which keeps
// the replaced file's security descriptor, attributes and streams; devices, and files in folders
// where no new name can be made, are written in place.
#include "output/output.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <new>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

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

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State();
};

namespace {

using State = OutputFile::State;

int open_wide(const fs::path& path, int flags) {
    return ::_wopen(path.c_str(), flags | O_BINARY | O_NOINHERIT, _S_IREAD | _S_IWRITE);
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

int start_in_place(State& file, bool regular) {
    file.in_place = true;
    file.regular = regular;
    file.fd = open_wide(file.target, O_WRONLY);
    if (file.fd < 0) return errno;
    if (!regular) return 0;
    // Other writers wait until this run has written the whole file.
    const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(file.fd));
    OVERLAPPED whole{};
    if (!::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
        return errno_from_windows(::GetLastError());
    }
    // Room for the whole image before the first old byte is overwritten; the file's length
    // stays as it is until the end. Where the file system cannot say, writing will.
    // (Only ever growing it: an allocation below the current length would cut the file.)
    LARGE_INTEGER length{};
    if (!::GetFileSizeEx(handle, &length)) return errno_from_windows(::GetLastError());
    FILE_ALLOCATION_INFO allocation{};
    allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(file.size);
    if (allocation.AllocationSize.QuadPart > length.QuadPart &&
        !::SetFileInformationByHandle(handle, FileAllocationInfo, &allocation,
                                      sizeof allocation)) {
        const int error = errno_from_windows(::GetLastError());
        if (error == ENOSPC) return error;
    }
    return 0;
}

// A file with more than one name: replacing one name would leave the others on the old image.
bool hard_linked(int fd) {
    BY_HANDLE_FILE_INFORMATION information{};
    const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    return ::GetFileInformationByHandle(handle, &information) && information.nNumberOfLinks > 1;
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
    std::error_code ec;
    if (fs::is_directory(fs::status(file.target, ec))) return EISDIR;
    // What the name is, asked of the open file itself: device names such as NUL need not show up
    // in a directory listing. Opening it also refuses what writing it directly would refuse.
    const int probe = open_wide(file.target, O_WRONLY);
    if (probe < 0 && errno != ENOENT) return errno;
    if (probe >= 0) {
        file.target_exists = true;
        const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(probe));
        const bool device = ::GetFileType(handle) != FILE_TYPE_DISK;
        const bool linked = !device && hard_linked(probe);
        ::_close(probe);
        if (device) return start_in_place(file, false);
        if (linked) return start_in_place(file, true);
    }
    const int error = create_temporary(file);
    if (error == EACCES && file.target_exists) return start_in_place(file, true);
    return error;
}

}  // namespace

OutputFile::State::~State() {
    if (fd >= 0) ::_close(fd);
    if (!temporary.empty()) {
        std::error_code ec;
        fs::remove(temporary, ec);
    }
}

OutputFile::OutputFile() = default;
OutputFile::~OutputFile() = default;

void OutputFile::discard() { state_.reset(); }

int OutputFile::open(const std::string& path, std::uint64_t size) {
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
        const int written = ::_write(file.fd, at, chunk);
        if (written <= 0) return written < 0 ? errno : EIO;
        at += written;
        length -= static_cast<std::size_t>(written);
        file.written += static_cast<std::uint64_t>(written);
    }
    return 0;
}

namespace {

// Puts the complete new content in place, flushed to the device first. Result: 0 or errno.
int finish(State& file) {
    if (file.written != file.size) return EIO;
    int error = 0;
    if (file.regular && ::_chsize_s(file.fd, static_cast<long long>(file.size)) != 0) {
        error = errno;
    }
    const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(file.fd));
    if (!error && (file.regular || !file.in_place) && !::FlushFileBuffers(handle)) {
        error = errno_from_windows(::GetLastError());
    }
    if (::_close(file.fd) != 0 && !error) error = errno;
    file.fd = -1;
    if (error || file.in_place) return error;

    // Full paths: some implementations refuse names relative to the current folder.
    std::error_code ec;
    const fs::path target = fs::absolute(file.target, ec);
    const fs::path temporary = fs::absolute(file.temporary, ec);
    DWORD code = ERROR_SUCCESS;
    for (int attempt = 0; attempt < 500; ++attempt) {  // up to about five seconds
        bool done = false;
        if (file.target_exists) {
            done = ::ReplaceFileW(target.c_str(), temporary.c_str(), nullptr,
                                  REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr, nullptr) != 0;
            code = done ? ERROR_SUCCESS : ::GetLastError();
        }
        if (!file.target_exists || code == ERROR_FILE_NOT_FOUND) {
            done = ::MoveFileExW(temporary.c_str(), target.c_str(),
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

}  // namespace

int OutputFile::commit() {
    if (!state_) return EBADF;
    const int error = finish(*state_);
    state_.reset();
    return error;
}

}  // namespace mkzwtk
