// The POSIX output file's parts, shared by its sources (not part of the module's interface).
//
// Linux features are used where the build found them (MKZWTK_HAVE_*: O_PATH, O_TMPFILE, statx,
// FICLONE and file flags, fallocate, /proc); without any of them the code takes the portable
// POSIX path that other systems would.
//
// Order of a run: pin_target (kernel.cpp) learns the facts, plan_output decides, then either
// the new-file writer (atomic.cpp) or the in-place writer (in_place.cpp) carries it out, with
// the old file's identity (identity.cpp) and the signals (signals.cpp) handled on the way.
#pragma once

#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>

#include <sys/stat.h>

#include "output/plan.h"

namespace mkzwtk::posix {

using Name = char[NAME_MAX + 1];

void close_fd(int& fd);
bool same_file(const struct stat& a, const struct stat& b);
// Writes all of `data` at the file position, resuming after short writes and interruptions.
// Result: 0 or errno.
int write_all(int fd, const void* data, std::size_t size);
// EFBIG when a regular file of `size` bytes would pass the process's file size limit, else 0.
int check_size_limit(std::uint64_t size);
// Flushes the file's data (and what is needed to read it back) to the device. Result: 0/errno.
int flush_data(int fd);

// ---- kernel.cpp: what the path is, pinned --------------------------------------------------

// The target as found: its folder and name (where a new file is named), and the existing file
// opened for writing. `folder` and `name` are unset when the path led through a descriptor link.
struct Pinned {
    int folder = -1;       // the target's folder (O_PATH where there is one)
    Name name = {};
    int file = -1;         // the existing file, opened for writing, or -1
    struct stat status {}; // the existing file's status, from `file`
};

// Looks the path up once, following links as the kernel does with its link protections, and
// opens what it finds for writing as `echo >` would (waiting for a FIFO's reader, a lease's
// break); the kernel's own lookup must agree. Fills `facts` from the open file and its folder,
// assuming the strictest answer for any fact it cannot learn. Result: 0, or the errno of a path
// that cannot be written at all (ENOENT, ENOTDIR, EACCES, ELOOP, EISDIR, EAGAIN when the path
// kept changing...). `pin` holds descriptors to close in either case.
int pin_target(const char* path, Pinned& pin, TargetFacts& facts);

// Whether the folder forbids removing or replacing entries (append-only or immutable); true
// where it cannot be told.
bool folder_forbids_rename(int folder);

// Opens `folder` (an O_PATH descriptor) for reading, so it can be flushed. Result: fd or -1.
int open_folder_for_flush(int folder);

// ---- signals.cpp ---------------------------------------------------------------------------

// While the run has a temporary name, every catchable signal that would end the process first
// removes that name. Only one name is watched at a time.
// Records `name` in `folder` for the handlers and installs them (keeping signals the caller
// ignores ignored). Call with the signals blocked (see SignalBlock).
void watch_temporary(int folder, const char* name);
// Forgets the watched name and restores the caller's handlers. Call with the signals blocked.
void unwatch_temporary();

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

// ---- identity.cpp --------------------------------------------------------------------------

// Gives the new file `made` (still empty) the inheritable file flags of `old` (no copy-on-write,
// no dump, no atime...), its owner and group, and its extended attributes (ACLs and security
// labels among them), removing attributes the new file has that the old lacks; then its mode.
// Result: 0, or the errno of what could not be carried.
int carry_identity(int old, const struct stat& old_status, int made);
// Gives `made` the mode `mode` again (a write may clear setuid and setgid) and checks it holds.
// Where the file system has no place for that mode (FAT, FUSE file systems without chmod), the
// mode the file system gives is kept if it grants no permission that `mode` lacks.
// Result: 0, or errno (EPERM for a mode that did not hold).
int carry_mode(int made, mode_t mode);

// ---- atomic.cpp: a new file, named only when complete --------------------------------------

struct NewFile {
    int fd = -1;           // the new file
    int folder = -1;       // its folder (borrowed from Pinned)
    bool unnamed = false;  // an O_TMPFILE file
    Name temporary = {};   // its temporary name, or empty
};

// Creates the new, empty file in `folder` with `mode` (less the umask), unnamed where the
// system allows, else under a watched temporary name ".NAME.XXXXXX". Result: 0 or errno.
int create_new_file(int folder, const char* name, mode_t mode, NewFile& made);
// Flushes and names the complete new file `name`: linked in when `replace` is false and the
// name is free (EEXIST otherwise), renamed over the old file when it is true; then flushes the
// folder. `fallback`, when not null, receives a descriptor to read the new content from where the
// rename is refused (EPERM, EACCES, EBUSY). Result: 0 once named (nothing after that fails), or errno.
int name_new_file(NewFile& made, const char* name, bool replace, int* fallback);
// Removes what exists of the new file. Never fails.
void discard_new_file(NewFile& made);

// ---- in_place.cpp: the file itself, with a backup ------------------------------------------

struct Backup {
    int fd = -1;
    int folder = -1;  // owned
    Name name = {};
};

struct InPlace {
    int fd = -1;          // the target, open for writing (borrowed from Pinned)
    bool regular = false;
    Backup backup;
    SignalHold hold;
};

// Starts writing the target `fd` (status `status`) in place: a regular file is locked, checked
// against the size limit, backed up (beside it in `folder` when given, else in the temporary
// folder) and given room for `size` bytes; signals are held. Result: 0 or errno (nothing of the
// target changed).
int start_in_place(InPlace& job, int fd, const struct stat& status, int folder,
                   const char* name, std::uint64_t size);
// Finishes: cuts a regular file to `size`, flushes it, removes the backup. Result: 0 or errno
// (then call abandon_in_place).
int finish_in_place(InPlace& job, std::uint64_t size);
// Puts the old content back from the backup and removes it; where that fails the backup stays.
// Releases signals. Never fails.
void abandon_in_place(InPlace& job);
// Copies all of `source` (from its start) into the in-place target. Result: 0 or errno.
int copy_into(InPlace& job, int source);

}  // namespace mkzwtk::posix
