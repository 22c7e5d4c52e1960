// The output file on POSIX systems: the facts are pinned, the plan made, and the plan carried
// out by the new-file writer or the in-place writer.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <new>
#include <utility>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "output/output.h"
#include "output/posix.h"
#include "output/posix_system.h"

namespace mkzwtk {

struct OutputFile::State {
    std::string path;  // as given, to look at again if a new name is taken meanwhile
    std::uint64_t size = 0;
    std::uint64_t written = 0;
    TargetFacts facts;  // what is known of the target; the plan is made again when it grows
    OutputPlan plan;
    bool identity_carried = false;  // the new file carries the pinned file's identity
    posix::Pinned pin;
    posix::NewFile made;
    posix::InPlace job;
    bool writing_in_place = false;
    int fd = -1;  // where write() puts the bytes: borrowed from `made` or `pin`
    // SIGXFSZ is ignored while the run holds a file: a write past the file size limit then
    // fails with EFBIG (reported, and the old content put back) instead of ending the process.
    struct sigaction old_file_size_action {};
    bool file_size_signal_ignored = false;

    State() {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        file_size_signal_ignored = ::sigaction(SIGXFSZ, &ignore, &old_file_size_action) == 0;
    }
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // Discards what was not put in place; `kept` (PATH_MAX bytes) receives the path of a backup
    // whose content could not be put back.
    void discard(char* kept) {
        kept[0] = '\0';
        posix::discard_new_file(made);
        if (writing_in_place) posix::abandon_in_place(job, kept);
        writing_in_place = false;
    }
    ~State() {
        char kept[PATH_MAX];
        discard(kept);
        // Closed before the SIGXFSZ action is back, the file first.
        pin.file.reset();
        pin.folder.reset();
        // A signal raised while held is delivered (and ignored) before the old action is back.
        if (file_size_signal_ignored) ::sigaction(SIGXFSZ, &old_file_size_action, nullptr);
    }
};

namespace posix {

void Descriptor::reset(int fd) {
    if (fd_ >= 0) sys.close(fd_);
    fd_ = fd;
}

bool not_allowed_here(int error) {
    return error == EPERM || error == EACCES || error == EROFS || error == EBUSY ||
           error == E2BIG || not_supported_here(error);
}

bool not_supported_here(int error) {
    return error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP || error == ENOTTY ||
           error == EINVAL;
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int write_all(int fd, const void* data, std::size_t size) {
    const auto* at = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = sys.write(fd, at, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (written == 0) return EIO;
        at += written;
        size -= static_cast<std::size_t>(written);
    }
    return 0;
}

int check_size_limit(std::uint64_t size) {
    struct rlimit limit {};
    if (sys.getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        size > limit.rlim_cur) {
        return EFBIG;
    }
    return 0;
}

int flush_data(int fd) {
    while (sys.fdatasync(fd) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

namespace {

// How often the plan is made again while the new file is put in place (a name that other runs
// keep taking) before the run gives up with EAGAIN.
constexpr int replan_attempts = 10;

// Carries the plan out up to the first byte, learning on the way what only trying tells (no
// new file in this folder, an identity that cannot be carried) and planning again with it.
[[nodiscard]] int prepare(OutputFile::State& s) {
    for (int attempt = 1;; ++attempt) {
        s.plan = plan_output(s.facts);
        if (s.plan.way == OutputWay::refuse) return s.plan.reason;
        if (s.plan.way == OutputWay::in_place) {
            s.fd = s.pin.file.get();
            const int error =
                start_in_place(s.job, s.pin.file.get(), s.pin.status, s.plan.backup,
                               s.pin.folder.get(), s.pin.folder_path, s.pin.name, s.size);
            s.writing_in_place = error == 0;
            // Where the old content is read back by name, another file took the name meanwhile
            // (another run renamed its image over it): the path is looked at again.
            if (error != EAGAIN || attempt == replan_attempts) return error;
            s.pin = Pinned{};  // closes what was pinned
            if (int failed = pin_target(s.path.c_str(), s.pin, s.facts)) return failed;
            continue;
        }
        if (int error = check_size_limit(s.size)) return error;
        // A file that replaces another starts private and gets the old one's mode later: where
        // it has a temporary name, anyone it let in meanwhile could keep a descriptor that
        // writes into the image after it took the old file's place.
        const mode_t mode = s.plan.way == OutputWay::replace ? 0600 : 0666;
        int error = create_new_file(s.pin.folder.get(), s.pin.name, mode, s.made);
        if (!error && s.plan.way == OutputWay::replace) {
            error = carry_identity(s.pin.file.get(), s.pin.status, s.made.fd.get());
            if (not_allowed_here(error)) {
                discard_new_file(s.made);
                s.facts.identity_refused = true;
                continue;
            }
            s.identity_carried = error == 0;
        } else if (error && s.facts.exists && not_allowed_here(error)) {
            s.facts.new_file_refused = true;
            continue;
        }
        s.fd = s.made.fd.get();
        return error;
    }
}

// The name was free when looked at and is taken now (another run got there first): the path
// is pinned afresh, and the facts are now those of the file there. Only a file in the same
// folder is taken (one the path now leads elsewhere to was never looked at). Result: 0, or
// errno (EEXIST when the file there is not in that folder).
[[nodiscard]] int look_again(OutputFile::State& s) {
    Pinned now;
    TargetFacts facts;
    int error = pin_target(s.path.c_str(), now, facts);
    if (!error && facts.exists && !facts.folder && !facts.standard_output) {
        struct stat a {};
        struct stat b {};
        if (!now.folder || sys.fstat(now.folder.get(), &a) != 0 ||
            sys.fstat(s.pin.folder.get(), &b) != 0 || !same_file(a, b)) {
            error = EEXIST;
        }
    }
    if (!error) {
        // The folder stays the one held: the new file's temporary name is watched in it.
        s.pin.file = std::move(now.file);
        s.pin.status = now.status;
        std::strcpy(s.pin.name, now.name);
        s.facts = facts;
        s.identity_carried = false;
    }
    return error;
}

// Writes the new content, complete in `source` (read from its start), into the pinned file
// itself, backed up first. Result: 0 or errno.
// EAGAIN when the old content, read back by name, is no longer there (see prepare).
[[nodiscard]] int write_over(OutputFile::State& s, int source) {
    int error = start_in_place(s.job, s.pin.file.get(), s.pin.status, s.plan.backup,
                               s.pin.folder.get(), s.pin.folder_path, s.pin.name, s.size);
    if (error) return error;
    s.writing_in_place = true;
    error = copy_into(s.job, source);
    if (!error) error = finish_in_place(s.job, s.size);
    if (!error) s.writing_in_place = false;
    return error;
}

// Gives the complete new file the old one's identity (unless it has it already) and its mode
// again, then renames it over the old file. Where trying teaches a new fact, `replan` is set
// and the fact recorded: an identity the new file cannot carry, or a rename the folder or file
// refuses (sticky or append-only folder, a mount point; `content` then receives the new content
// for the old file to take in place). Result: 0, or errno (meaningless when `replan` is set).
[[nodiscard]] int replace_old_file(OutputFile::State& s, Descriptor& content, bool& replan) {
    replan = false;
    int error = s.identity_carried
                    ? 0
                    : carry_identity(s.pin.file.get(), s.pin.status, s.made.fd.get());
    if (not_allowed_here(error)) {
        s.facts.identity_refused = true;
        replan = true;
        return error;
    }
    // A write can clear setuid and setgid: the mode is given again before the name.
    if (!error) error = carry_mode(s.made.fd.get(), s.pin.status.st_mode);
    if (error) return error;
    Descriptor source;
    error = name_new_file(s.made, s.pin.name, true, &source);
    if (!source) return error;
    content = std::move(source);
    s.facts.rename_forbidden = true;
    replan = true;
    return error;
}

// Puts the complete new file where the plan says, planning again with what trying learns: a
// rename the folder or file refuses, or an identity the new file cannot carry (the old file then
// takes the content in place); a name another run took after the look (what is there now is
// replaced, written in place or refused, as it would have been had it been there at the start).
[[nodiscard]] int put_new_file(OutputFile::State& s) {
    Descriptor content;  // the new content, once the new file's own descriptor is gone
    for (int attempt = 0; attempt < replan_attempts; ++attempt) {
        s.plan = plan_output(s.facts);
        int error = 0;
        switch (s.plan.way) {
            case OutputWay::refuse:
                return s.plan.reason;
            case OutputWay::in_place:
                error = write_over(s, content ? content.get() : s.made.fd.get());
                if (error != EAGAIN || s.writing_in_place) return error;
                break;
            case OutputWay::create:
                error = name_new_file(s.made, s.pin.name, false, nullptr);
                if (error != EEXIST) return error;
                break;
            case OutputWay::replace: {
                bool replan = false;
                error = replace_old_file(s, content, replan);
                if (!replan) return error;
                continue;
            }
        }
        // The name was taken or replaced by another run meanwhile: looked at again.
        if (int failed = look_again(s)) return failed;
    }
    return EAGAIN;
}

}  // namespace
}  // namespace posix

OutputFile::OutputFile() = default;
OutputFile::~OutputFile() { discard(); }

void OutputFile::discard() {
    static_assert(sizeof kept_backup_ >= PATH_MAX, "room for a backup's path");
    if (state_) state_->discard(kept_backup_);
    state_.reset();
}

int OutputFile::open(const std::string& path, std::uint64_t size) {
    discard();
    kept_backup_[0] = '\0';
    state_.reset(new (std::nothrow) State);
    if (!state_) return ENOMEM;
    State& s = *state_;
    s.size = size;
    s.path = path;
    int error = posix::pin_target(path.c_str(), s.pin, s.facts);
    if (!error) error = posix::prepare(s);
    in_place_ = s.writing_in_place;
    if (error) state_.reset();
    return error;
}

int OutputFile::write(const void* data, std::size_t length) {
    if (!state_) return EBADF;
    const int error = posix::write_all(state_->fd, data, length);
    if (!error) state_->written += length;
    return error;
}

int OutputFile::commit() {
    if (!state_) return EBADF;
    State& s = *state_;
    int error = s.written == s.size ? 0 : EIO;
    if (!error && s.writing_in_place) {
        error = posix::finish_in_place(s.job, s.size);
        if (!error) s.writing_in_place = false;
    } else if (!error) {
        error = posix::put_new_file(s);
        in_place_ = s.plan.way == OutputWay::in_place;
    }
    discard();
    return error;
}

}  // namespace mkzwtk
