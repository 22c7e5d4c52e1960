// The POSIX output file's parts, shared by its sources (not part of the module's interface).
//
// Linux features are used where the build found them (MKZWTK_HAVE_*: O_PATH, O_TMPFILE, statx,
// FICLONE and file flags, fallocate, extended attributes, syncfs, fstatfs, openat2, /proc; see
// cmake/output-capabilities.cmake); without any of them the code takes the portable POSIX path
// that other systems would.
//
// Order of a run: pin_target (posix_kernel.cpp) learns the facts, plan_output decides, then
// either the new-file writer (posix_atomic.cpp) or the in-place writer (posix_in_place.cpp)
// carries it out, with the old file's identity (posix_identity.cpp) and the signals
// (posix_signals.cpp) handled on the way; output_posix.cpp holds the run together.
#pragma once

#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>

#include <sys/stat.h>

#include "output/plan.h"

namespace mkzwtk::posix {

using Name = char[NAME_MAX + 1];

// An open descriptor owned by one object at a time: closed when it goes, handed on by a move.
class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    // The descriptor, or -1 for none; still owned.
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it. Result: it, or -1.
    [[nodiscard]] int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes what is held, its result unused, and takes `fd`. Whatever is written through a
    // descriptor is flushed before it goes, so a close error changes nothing; where it would
    // (the new file before its name), the descriptor is release()d and closed by hand.
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Whether the two are the same file (device and inode).
bool same_file(const struct stat& a, const struct stat& b);
// The two kinds of error the run answers by taking another way; every other error (running out
// of room, inodes, quota or memory, a device failing) fails the run.
// Not allowed here: the folder or the file refuses this (a permission, a read-only or busy
// place, an operation or value the file system does not take there). A new file that cannot be
// made, named or given the old file's identity: the old file is written in place instead.
bool not_allowed_here(int error);
// Not supported here: the file system has no such operation at all (an ioctl, an attribute
// call, a reservation it does not know). The step is done without, or another taken.
bool not_supported_here(int error);
// Writes all of `data` at the file position, resuming after short writes and interruptions.
// Result: 0 or errno.
[[nodiscard]] int write_all(int fd, const void* data, std::size_t size);
// EFBIG when a regular file of `size` bytes would pass the process's file size limit, else 0.
[[nodiscard]] int check_size_limit(std::uint64_t size);
// Flushes the file's data (and what is needed to read it back) to the device. Result: 0/errno.
[[nodiscard]] int flush_data(int fd);
// Flushes the folder `folder` (held with O_PATH or otherwise) once a name in it changed, so
// that the change survives a power cut; where the folder cannot be opened for reading, the whole
// file system is flushed through `file` (any descriptor open on it) instead. Interruptions are
// retried. Result: 0 or the errno of the failed flush.
[[nodiscard]] int flush_folder(int folder, int file);

// ---- posix_kernel.cpp: what the path is, pinned ------------------------------------------------

// The target as found: the existing file opened for writing, and its folder and name (where a
// new file is named), checked to hold that very file. `folder` is unset when that could not be
// checked (a descriptor link such as /dev/fd/3, a file with no name left).
struct Pinned {
    Descriptor folder;           // the target's folder (O_PATH where there is one)
    Name name = {};
    char folder_path[PATH_MAX] = {};  // the folder as a path, for messages
    Descriptor file;             // the existing file, opened for writing, or none
    struct stat status {};       // the existing file's status, from `file`
};

// Learns what is at `path` without opening it (O_PATH, or stat), then opens it once as `echo >`
// does (O_CREAT without truncating, so that every rule the kernel has for links, sticky folders
// and mounts applies; waits for a FIFO's reader, a lease's break) and checks that the same file
// was opened. Nothing the kernel refuses is ever opened, waited on or signalled. Fills `facts`
// from the open file, taking the strictest answer for what cannot be learned. Result: 0, or the
// errno of a path that cannot be written at all (ENOENT, ENOTDIR, EACCES, ELOOP, EISDIR for a
// folder or a path ending in "/", "." or "..", EAGAIN when the path kept changing...). `pin`
// holds descriptors to close in either case.
[[nodiscard]] int pin_target(const char* path, Pinned& pin, TargetFacts& facts);

// Whether the folder forbids removing or replacing entries (append-only or immutable); true
// where it cannot be told.
bool folder_forbids_rename(int folder);

// Opens `folder` (an O_PATH descriptor) for reading into `opened`, so it can be flushed.
// Result: 0 or errno.
[[nodiscard]] int open_folder_for_flush(int folder, Descriptor& opened);

// ---- posix_signals.cpp -------------------------------------------------------------------------

// The run's cleanup list: the temporary names it holds (a new file's, a backup's before it is
// named; more than one at a time). While the list holds a name, every catchable signal that
// would end the process first removes every name on it; the code that makes a name removes it
// or takes it off the list on every other way out.
constexpr int most_cleanup_names = 4;
// Puts `name` in `folder` on the list and, for the first name, installs the handlers (keeping
// signals the caller ignores ignored). Call with the signals blocked (see SignalBlock). Result:
// the entry's number, or -1 when the list is full (the name must then not be kept).
[[nodiscard]] int watch_temporary(int folder, const char* name);
// Takes entry `entry` off the list (-1, or one already off: nothing); with the last one, the
// caller's handlers are back. Call with the signals blocked.
void unwatch_temporary(int entry);

// Blocks the signals that end a process (and can be blocked) for its lifetime.
class SignalBlock {
public:
    SignalBlock();
    ~SignalBlock();
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

private:
    sigset_t old_{};
};

// While a file is written in place: the signals that end a process wait (a regular file is
// never left half written by one that can wait), or, for a FIFO or socket, SIGPIPE is ignored
// (a reader that goes away fails the write with EPIPE instead of ending the run without a word).
// release_signals restores what the caller had. None of these fail.
struct SignalHold {
    bool held = false;
    sigset_t old_mask{};
    bool pipe_ignored = false;
    struct sigaction old_pipe {};
};
void hold_signals(SignalHold& hold);
void ignore_pipe_signal(SignalHold& hold);
void release_signals(SignalHold& hold);

// ---- posix_identity.cpp ------------------------------------------------------------------------

// Gives the new file `made` (still empty) the inheritable file flags of `old` (no copy-on-write,
// no dump, no atime...), its owner and group, and its extended attributes (ACLs and security
// labels among them), removing attributes the new file has that the old lacks; then its mode.
// Result: 0, or the errno of what could not be carried.
[[nodiscard]] int carry_identity(int old, const struct stat& old_status, int made);
// Gives `made` the mode `mode` again (a write may clear setuid and setgid) and checks it holds.
// Where the file system has no place for that mode (FAT, FUSE file systems without chmod), the
// mode the file system gives is kept if it grants no permission that `mode` lacks.
// Result: 0, or errno (EPERM for a mode that did not hold).
[[nodiscard]] int carry_mode(int made, mode_t mode);

// ---- posix_atomic.cpp: a new file, named only when complete ------------------------------------

// Holds the new file; its folder is borrowed (from Pinned, or from the backup's maker) and must
// outlive it.
struct NewFile {
    Descriptor fd;         // the new file
    int folder = -1;       // its folder, borrowed
    bool unnamed = false;  // an O_TMPFILE file
    bool named = false;    // name_new_file put it under its name (even if it then failed)
    Name temporary = {};   // its temporary name, or empty
    int watched = -1;      // the temporary name's entry on the cleanup list
};

// Creates the new, empty file in `folder` with `mode` (less the umask), unnamed where the
// system allows, else under a watched temporary name ".NAME.XXXXXX". Result: 0 or errno.
[[nodiscard]] int create_new_file(int folder, const char* name, mode_t mode, NewFile& made);
// Flushes and names the complete new file `name`: linked in when `replace` is false and the
// name is free (EEXIST otherwise; where the file system has no hard links, a rename that can
// replace takes its place), renamed over the old file when it is true; then flushes the folder.
// `fallback`, when not null, receives the descriptor to read the new content from where the
// rename is refused (EPERM, EACCES, EBUSY). Result: 0 once named and flushed, or errno (EAGAIN
// when the temporary name to be renamed no longer holds the new file), or
// output_temporary_name_left when the folder kept the temporary name (after a link, or a
// refused rename); made.named tells whether the name was put in place before the error (a
// failed folder flush, a temporary name kept after the link: the folder is flushed all the same).
[[nodiscard]] int name_new_file(NewFile& made, const char* name, bool replace,
                                Descriptor* fallback);
// Removes what exists of the new file. Never fails.
void discard_new_file(NewFile& made);

// ---- posix_in_place.cpp: the file itself, with a backup ----------------------------------------

struct Backup {
    Descriptor fd;
    Descriptor folder;
    Name name = {};
    char folder_path[PATH_MAX] = {};  // where it is, for the user to be told
};

// The target's descriptor is borrowed (from Pinned, which outlives the job).
struct InPlace {
    int fd = -1;          // the target, open for writing, borrowed
    bool regular = false;
    Backup backup;
    SignalHold hold;
};

// Starts writing the target `fd` (status `status`) in place, as the plan says: with `backup` (a
// regular file), the file is locked, checked against the size limit, backed up and given room
// for `size` bytes, and signals are held; without, it is written as it is. The
// backup is readable and writable by the caller alone (mode 0600, no access list) and lasts
// through a reboot: beside the file in `folder` (path `folder_path`) when given and it allows,
// else in /var/tmp when that is no memory file system; else the run fails with
// output_no_lasting_backup. Result: 0 or errno (nothing of the target changed).
[[nodiscard]] int start_in_place(InPlace& job, int fd, const struct stat& status, bool backup,
                                 int folder, const char* folder_path, const char* name,
                                 std::uint64_t size);
// Finishes: cuts a regular file to `size`, flushes it (a block device too), removes the backup
// and flushes its folder. Result: 0 or errno (then call abandon_in_place; when the backup was
// already removed the file holds the new content, flushed).
[[nodiscard]] int finish_in_place(InPlace& job, std::uint64_t size);
// Puts the old content back from the backup, flushes it and removes the backup; where that
// fails the backup stays, and `kept` (PATH_MAX bytes) receives its path (else it is made empty).
// Releases signals. Never fails.
void abandon_in_place(InPlace& job, char* kept);
// Copies all of `source` (from its start) into the in-place target. Result: 0 or errno.
[[nodiscard]] int copy_into(InPlace& job, int source);

}  // namespace mkzwtk::posix
