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
// output_error_text gives its reason text. After commit() or discard() (successful or not) the
// object holds nothing any more; destroying it does nothing further, and open() may be called
// again for another file.
//
// How the file reaches the path (POSIX) is decided once, from facts about the very file found
// there (held open, never looked up again by name), by plan_output (plan.h). The kernel alone
// judges whether the path may be opened: its one open is the one `echo >` makes.
// - New or replaced: the image is written to a file that has no name yet (or a temporary
//   ".NAME.XXXXXX" beside the target), given the old file's file flags, owner, group, extended
//   attributes and mode, flushed to the device, and only then named; the folder is flushed too
//   before commit() returns. A failed or killed run leaves the old file as it was.
// - In place: devices and FIFOs as they are; a regular file that cannot be replaced (several
//   links, reached through a descriptor, a folder that cannot be checked to hold it, an identity
//   or folder that forbids a new file) is locked and first copied to a flushed backup readable by
//   the caller alone: NAME.mkzwtk-backup beside it, else NAME.mkzwtk-backup-ID-N in /var/tmp
//   (never a memory file system: otherwise the run fails before touching anything). It is then
//   overwritten from its first byte and cut to length with the ending signals held; a failed
//   write puts the old content back (where that fails too, kept_backup() says where it is);
//   success flushes the file, then removes the backup and flushes that.
// - Refused: what the kernel refuses to `echo >` (a planted file in a sticky folder, a link it
//   does not follow...); a folder, or a path ending in "/", "." or ".."; a link that leads
//   nowhere; the file, pipe or block device standard output writes to.
// SIGXFSZ is ignored while the object holds a file, so that passing the file size limit fails
// the write with EFBIG instead of ending the process.
// On Windows a new file beside the target is flushed and put in place with ReplaceFileW; devices,
// hard-linked files and folders where no new name can be made are written in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "output/output_errors.h"

namespace mkzwtk {

class OutputFile {
public:
    OutputFile();
    ~OutputFile();  // discards whatever commit() has not put in place, as discard() does
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Prepares to write `size` bytes to the file at `path` (used exactly as given; empty is
    // ENOENT) as described above. Result: 0, ready for write(); or an error with nothing changed
    // on disk: ENOENT (missing folder), output_link_leads_nowhere, EISDIR (a folder), EACCES (a
    // file the caller could not write, a planted file), ELOOP (a link the kernel does not
    // follow), EFBIG (beyond the process's file size limit), ENOSPC/EDQUOT (no room for the
    // backup), EAGAIN (the path kept changing while it was looked at), ENOMEM,
    // output_is_standard_output, output_no_lasting_backup, output_temporary_name_left (the
    // backup's), and whatever else the system reports.
    [[nodiscard]] int open(const std::string& path, std::uint64_t size);

    // Appends `length` bytes of `data` to the new content. Result: 0, or the errno of the failed
    // write (ENOSPC, EIO, EFBIG...); the object should then be destroyed to discard.
    [[nodiscard]] int write(const void* data, std::size_t length);

    // Puts the new content in place once all `size` bytes are written, flushed to the device.
    // Result: 0 when the path holds the whole new file on the device under its name; else an
    // error (EIO when fewer than `size` bytes were written) and the old content is as it was,
    // with three exceptions: a failed flush of the folder once the new name is in place (the path
    // holds the new file), a new file whose temporary name the folder kept once it was named
    // (output_temporary_name_left: the path holds the new file under both names), and an
    // in-place write whose old content could not be put back (see kept_backup()).
    [[nodiscard]] int commit();

    // Discards now whatever commit() has not put in place, putting back the old content of a
    // file written in place. Never fails; see kept_backup().
    void discard();

    // After a failed commit() or a discard(): the path of the backup that holds the old content
    // of a file written in place, when that content could not be put back; else empty.
    const char* kept_backup() const { return kept_backup_; }

    // Whether the existing file itself was (or is being) written rather than a new one.
    bool in_place() const { return in_place_; }

    struct State;  // the platform's own record

private:
    std::unique_ptr<State> state_;
    bool in_place_ = false;
    char kept_backup_[4096] = {};
};

}  // namespace mkzwtk
