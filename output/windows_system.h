// The system as the Windows output file sees it: every call its source makes to the file system,
// the C library's descriptors or the process's token goes through the table `sys`, which holds
// the real calls. A test swaps entries to count the calls, to make the N-th one fail or move
// fewer bytes, or to end the process there.
//
// Each Win32 entry takes the arguments and gives the result of the function it is named for: a
// failure is its usual failing result (FALSE, INVALID_HANDLE_VALUE, 0, INVALID_FILE_ATTRIBUTES)
// with the code for GetLastError set. The C library's entries are `crt_open` (_wopen, always
// with a mode), `crt_close` (_close), `crt_write` (_write): -1 with errno set on failure; and
// `crt_chsize` (_chsize_s), which returns the errno value itself (0 on success).
// Not in the table, because they touch no file and fail only on bad arguments: _get_osfhandle
// (a lookup in the C library's own table), the process's pseudo handle and id, the security
// descriptor's in-memory builders (InitializeAcl...), and turning a path into a full one.
#pragma once

#include <cstdint>

#include <windows.h>

namespace mkzwtk::windows {

struct SystemCalls {
    int (*crt_open)(const wchar_t* path, int flags, int mode);
    int (*crt_close)(int fd);
    int (*crt_write)(int fd, const void* data, unsigned int size);
    int (*crt_chsize)(int fd, long long size);
    DWORD (*GetFileAttributesW)(const wchar_t* path);
    DWORD (*GetFileType)(HANDLE file);
    BOOL (*GetFileInformationByHandleEx)(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind,
                                         void* information, DWORD size);
    BOOL (*SetFileInformationByHandle)(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind,
                                       void* information, DWORD size);
    BOOL (*GetFileSizeEx)(HANDLE file, LARGE_INTEGER* size);
    BOOL (*LockFileEx)(HANDLE file, DWORD flags, DWORD reserved, DWORD low, DWORD high,
                       OVERLAPPED* where);
    BOOL (*ReadFile)(HANDLE file, void* buffer, DWORD size, DWORD* got, OVERLAPPED* where);
    BOOL (*WriteFile)(HANDLE file, const void* data, DWORD size, DWORD* put, OVERLAPPED* where);
    BOOL (*SetFilePointerEx)(HANDLE file, LARGE_INTEGER to, LARGE_INTEGER* now, DWORD method);
    BOOL (*FlushFileBuffers)(HANDLE file);
    HANDLE (*CreateFileW)(const wchar_t* path, DWORD access, DWORD share,
                          SECURITY_ATTRIBUTES* security, DWORD disposition, DWORD attributes,
                          HANDLE model);
    BOOL (*CloseHandle)(HANDLE handle);
    BOOL (*DeleteFileW)(const wchar_t* path);
    DWORD (*GetTempPathW)(DWORD size, wchar_t* folder);
    BOOL (*OpenProcessToken)(HANDLE process, DWORD access, HANDLE* token);
    BOOL (*GetTokenInformation)(HANDLE token, TOKEN_INFORMATION_CLASS kind, void* information,
                                DWORD size, DWORD* needed);
    BOOL (*ReplaceFileW)(const wchar_t* replaced, const wchar_t* replacement,
                         const wchar_t* backup, DWORD flags, void* exclude, void* reserved);
    BOOL (*MoveFileExW)(const wchar_t* from, const wchar_t* to, DWORD flags);
};

// The real calls, as the table starts out (filled before any code runs).
SystemCalls real_system_calls();

// The table the output file calls through. Only tests change it, and put it back.
extern SystemCalls sys;

}  // namespace mkzwtk::windows
