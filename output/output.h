// The output file: puts a new file of known size at a path without ever losing what was there.
//
// Calling sequence, in the spirit of a lock file:
//
//     OutputFile file;
//     int error = file.open(path, size);           // decides how; nothing has changed on failure
//     while (!error && more) error = file.write(data, length);   // `size` bytes in all
//     if (!error) error = file.commit();            // the path now holds the whole new file
//     // Leaving scope without a successful commit() discards the new content.
//
// Every result is 0 or an error value: an errno value, or one of the output_* values below;
// output_error_text gives its reason text. After commit() (successful or not) the object holds
// nothing any more; destroying it does nothing further.
//
// How the file reaches the path (POSIX) is decided once, from facts about the very file found
// there (held open, never looked up again by name), by plan_output (plan.h):
// - New or replaced: the image is written to a file that has no name yet (or a temporary
//   ".NAME.XXXXXX" beside the target), given the old file's file flags, owner, group, extended
//   attributes and mode, flushed to the device, and only then named; the folder is flushed too
//   before commit() returns. A failed or killed run leaves the old file as it was.
// - In place: devices and FIFOs as they are; a regular file that cannot be replaced (several
//   links, reached through a descriptor, an identity or folder that forbids a new file) is
//   locked and first copied to a flushed backup, NAME.mkzwtk-backup beside it (or in /tmp), then
//   overwritten from its first byte and cut to length with the ending signals held; a failed
//   write puts the old content back; success flushes the file, then removes the backup.
// - Refused: a folder; another user's file or FIFO planted in a shared sticky folder (the
//   kernel's protected_regular / protected_fifos rules, assumed on where they cannot be read);
//   the file, pipe or block device standard output writes to.
// On Windows a new file beside the target is flushed and put in place with ReplaceFileW; devices,
// hard-linked files and folders where no new name can be made are written in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace mkzwtk {

// The image would go into the very file (or pipe) that standard output writes to, and the two
// would overwrite each other.
inline constexpr int output_is_standard_output = -2;

// The reason text of an error value from OutputFile: the system's text for an errno value, or
// the text of an output_* value. Never fails; the text lives as long as the program.
const char* output_error_text(int error);

class OutputFile {
public:
    OutputFile();
    ~OutputFile();  // discards whatever commit() has not put in place
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Prepares to write `size` bytes to the file at `path` (used exactly as given; empty is
    // ENOENT) as described above. Call once. Result: 0, ready for write(); or an error with
    // nothing changed on disk: ENOENT (missing folder), EISDIR (a folder), EACCES (a file the
    // caller could not write, a link the kernel refuses to follow, a planted file), EFBIG
    // (beyond the process's file size limit), ENOSPC/EDQUOT (no room for the backup),
    // EAGAIN (the path kept changing while it was looked at), ENOMEM,
    // output_is_standard_output, and whatever else the system reports.
    int open(const std::string& path, std::uint64_t size);

    // Appends `length` bytes of `data` to the new content. Result: 0, or the errno of the failed
    // write (ENOSPC, EIO, EFBIG...); the object should then be destroyed to discard.
    int write(const void* data, std::size_t length);

    // Puts the new content in place once all `size` bytes are written, flushed to the device.
    // Result: 0 when the path holds the whole new file; else an error (EIO when fewer than
    // `size` bytes were written) and the old content is as it was.
    int commit();

    // Whether the existing file itself was (or is being) written rather than a new one.
    bool in_place() const { return in_place_; }

    struct State;  // the platform's own record

private:
    std::unique_ptr<State> state_;
    bool in_place_ = false;
};

}  // namespace mkzwtk
