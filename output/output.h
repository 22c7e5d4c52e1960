// The output file: puts a new file of known size at a path without ever losing what was there.
//
// Calling sequence, in the spirit of a lock file:
//
//     OutputFile file;
//     int error = open_output(path, size, file);     // nothing has changed yet on failure
//     while (!error && more) error = write_output(file, data, length);   // `size` bytes in all
//     if (!error) error = commit_output(file);        // the path now holds the whole new file
//     if (error) discard_output(file);                // nothing of the new file stays
//
// Every result is 0 or an errno value. After commit_output or discard_output the record holds
// no descriptor any more; discard_output after a successful commit does nothing.
//
// How the file reaches the path (POSIX):
// - Atomic replace. When the path names nothing yet, or a regular file with a single link whose
//   owner, group, mode and extended attributes (which hold ACLs and security labels) the new
//   file can carry, the new file is written where it has no name (O_TMPFILE in the target's
//   folder; where the file system lacks that, a temporary name created exclusively, removed on
//   failure and on SIGINT, SIGTERM and SIGHUP), given the old file's identity through its
//   descriptor, and only then named: linked in, or renamed over the old file. A failed or killed
//   run leaves the old file as it was.
// - In place. Devices, FIFOs, files with several links (every name then shows the new content),
//   deleted files reached through /dev/fd, files whose identity the new file cannot carry,
//   folders where no new name can be made, and a final rename that the system refuses (a sticky
//   or append-only folder, a bind-mounted file). The file is locked for the whole write, so
//   concurrent runs take turns; a regular file's space is reserved before its first byte is
//   overwritten, it is written from offset 0 and cut to `size` at the end (never truncated
//   first), and SIGINT, SIGTERM and SIGHUP wait until the write is over. Only a run killed
//   outright (SIGKILL, power loss) can leave such a file part new, part old.
// Links are followed as the kernel follows them for the path as given, its protections included.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#ifdef _WIN32
#include <filesystem>
#else
#include <climits>
#include <csignal>
#endif

namespace mkzwtk {

struct OutputFile {
    int fd = -1;                 // where write_output puts the bytes
    std::uint64_t size = 0;      // the length announced to open_output
    std::uint64_t written = 0;   // bytes written so far
    bool in_place = false;       // writing the target itself rather than a new file
#ifdef _WIN32
    std::filesystem::path target;     // the file to replace or create
    std::filesystem::path temporary;  // the new file's temporary name, empty when in place
    bool target_exists = false;
    bool regular = false;             // written in place and a regular file: cut to size at the end
#else
    int folder_fd = -1;          // the target's folder (O_PATH), when a new file is made there
    int old_fd = -1;             // the existing target opened for writing, when there is one
    bool target_exists = false;
    bool unnamed = false;        // fd is an O_TMPFILE file that has no name yet
    bool signals_held = false;   // SIGINT, SIGTERM, SIGHUP are blocked while writing in place
    sigset_t signal_mask{};      // the mask to restore when they are released
    bool pipe_signal_ignored = false;  // SIGPIPE is ignored while writing a FIFO or socket
    struct sigaction pipe_action {};   // its disposition to restore
    char name[NAME_MAX + 1] = {};            // the target's name in its folder
    char temporary_name[NAME_MAX + 1] = {};  // the new file's temporary name, or empty
#endif
};

// Prepares to write `size` bytes to the file at `path` (used exactly as given; empty is ENOENT),
// deciding between atomic replace and in place as described above. Result: 0 with `file` ready
// for write_output, or an errno value with nothing changed on disk and `file` holding nothing
// to discard: ENOENT (missing folder), EISDIR (a folder), EACCES (a file the caller could not
// write, or a link the kernel refuses to follow), EFBIG (beyond the process's file size limit),
// ENOSPC/EDQUOT (no room for the file in place), ENOMEM, and whatever else the system reports.
int open_output(const std::string& path, std::uint64_t size, OutputFile& file);

// Appends `length` bytes of `data` to the new content. Result: 0, or the errno of the failed
// write (ENOSPC, EIO, EFBIG...); the caller then calls discard_output.
int write_output(OutputFile& file, const void* data, std::size_t length);

// Puts the new content in place once all `size` bytes are written: names or renames the new
// file, or cuts the file written in place to its length; closes every descriptor. Result: 0 when
// the path holds the whole new file, else the errno of the failed step (the caller then calls
// discard_output, and the old file is as it was unless it was being written in place).
int commit_output(OutputFile& file);

// Abandons the new content: an unnamed file vanishes and a temporary name is removed (a file
// being written in place keeps what was written); descriptors are closed and held signals
// released. Never fails.
void discard_output(OutputFile& file);

}  // namespace mkzwtk
