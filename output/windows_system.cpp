// The real system behind the Windows output file's table of calls.
#include "output/windows_system.h"

#include <fcntl.h>
#include <io.h>

namespace mkzwtk::windows {
namespace {

// The table of real calls, made at compile time so that the table is filled before any code
// runs.
constexpr SystemCalls real_calls() {
    // Value-initialization sets every entry to null first. Each assignment below is a lambda
    // without captures, which converts to the plain function pointer the field holds and keeps the
    // whole function usable at compile time.
    SystemCalls calls{};
    // The mode is always passed, even when the flags create no file; _wopen reads it only when it
    // creates one.
    calls.crt_open = [](const wchar_t* path, int flags, int mode) {
        return ::_wopen(path, flags, mode);
    };
    calls.crt_close = [](int fd) { return ::_close(fd); };
    calls.crt_write = [](int fd, const void* data, unsigned int size) {
        return ::_write(fd, data, size);
    };
    // _chsize_s returns an errno_t. Casting it to int keeps the table's rule for this entry: the
    // errno value itself comes back, 0 on success, rather than -1 with errno set.
    calls.crt_chsize = [](int fd, long long size) {
        return static_cast<int>(::_chsize_s(fd, size));
    };
    // The Win32 entries forward their arguments and results unchanged. The failure value and the
    // code for GetLastError are the system's own, so a test that swaps an entry must give both the
    // same way.
    calls.GetFileAttributesW = [](const wchar_t* path) { return ::GetFileAttributesW(path); };
    calls.GetFileType = [](HANDLE file) { return ::GetFileType(file); };
    calls.GetFileInformationByHandleEx = [](HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind,
                                            void* information, DWORD size) {
        return ::GetFileInformationByHandleEx(file, kind, information, size);
    };
    calls.SetFileInformationByHandle = [](HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind,
                                          void* information, DWORD size) {
        return ::SetFileInformationByHandle(file, kind, information, size);
    };
    calls.GetFileSizeEx = [](HANDLE file, LARGE_INTEGER* size) {
        return ::GetFileSizeEx(file, size);
    };
    calls.LockFileEx = [](HANDLE file, DWORD flags, DWORD reserved, DWORD low, DWORD high,
                          OVERLAPPED* where) {
        return ::LockFileEx(file, flags, reserved, low, high, where);
    };
    calls.ReadFile = [](HANDLE file, void* buffer, DWORD size, DWORD* got, OVERLAPPED* where) {
        return ::ReadFile(file, buffer, size, got, where);
    };
    calls.WriteFile = [](HANDLE file, const void* data, DWORD size, DWORD* put,
                         OVERLAPPED* where) { return ::WriteFile(file, data, size, put, where); };
    calls.SetFilePointerEx = [](HANDLE file, LARGE_INTEGER to, LARGE_INTEGER* now, DWORD method) {
        return ::SetFilePointerEx(file, to, now, method);
    };
    calls.FlushFileBuffers = [](HANDLE file) { return ::FlushFileBuffers(file); };
    calls.CreateFileW = [](const wchar_t* path, DWORD access, DWORD share,
                           SECURITY_ATTRIBUTES* security, DWORD disposition, DWORD attributes,
                           HANDLE model) {
        return ::CreateFileW(path, access, share, security, disposition, attributes, model);
    };
    calls.CloseHandle = [](HANDLE handle) { return ::CloseHandle(handle); };
    calls.DeleteFileW = [](const wchar_t* path) { return ::DeleteFileW(path); };
    calls.GetTempPathW = [](DWORD size, wchar_t* folder) { return ::GetTempPathW(size, folder); };
    calls.OpenProcessToken = [](HANDLE process, DWORD access, HANDLE* token) {
        return ::OpenProcessToken(process, access, token);
    };
    calls.GetTokenInformation = [](HANDLE token, TOKEN_INFORMATION_CLASS kind,
                                   void* information, DWORD size, DWORD* needed) {
        return ::GetTokenInformation(token, kind, information, size, needed);
    };
    calls.ReplaceFileW = [](const wchar_t* replaced, const wchar_t* replacement,
                            const wchar_t* backup, DWORD flags, void* exclude, void* reserved) {
        return ::ReplaceFileW(replaced, replacement, backup, flags, exclude, reserved);
    };
    calls.MoveFileExW = [](const wchar_t* from, const wchar_t* to, DWORD flags) {
        return ::MoveFileExW(from, to, flags);
    };
    return calls;
}

}  // namespace

// Returns a fresh copy by value, built by the same function as `sys`. A test that swaps entries in
// `sys` can assign this back to put every real call in place again.
SystemCalls real_system_calls() { return real_calls(); }

// constinit makes the compiler fill `sys` during constant initialization. The build fails if
// real_calls cannot be evaluated then. So the table already holds the real calls before any
// dynamic initializer runs, including one in another source that calls through it.
constinit SystemCalls sys = real_calls();

}  // namespace mkzwtk::windows
