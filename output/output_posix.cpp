// The output file on POSIX systems: the facts are pinned, the plan made, and the plan carried
// out by the new-file writer or the in-place writer.
#include <cerrno>
#include <climits>
#include <csignal>
#include <new>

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
    OutputPlan plan;
    posix::Pinned pin;
    posix::NewFile made;
    posix::InPlace job;
    bool writing_in_place = false;
    int fd = -1;  // where write() puts the bytes (owned by `made` or `pin`)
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
        posix::close_fd(pin.file);
        posix::close_fd(pin.folder);
        // A signal raised while held is delivered (and ignored) before the old action is back.
        if (file_size_signal_ignored) ::sigaction(SIGXFSZ, &old_file_size_action, nullptr);
    }
};

namespace posix {

void close_fd(int& fd) {
    if (fd >= 0) sys.close(fd);
    fd = -1;
}

void Descriptor::reset(int fd) {
    if (fd_ >= 0) sys.close(fd_);
    fd_ = fd;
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

// Errors that mean "not allowed here" rather than "out of something": the file is then
// written in place instead. Running out of room, inodes or memory never is.
bool refused(int error) {
    return error == EPERM || error == EACCES || error == ENOTSUP || error == EOPNOTSUPP ||
           error == EINVAL || error == E2BIG || error == ENOTTY || error == EROFS;
}

// Carries `plan` out up to the first byte, learning on the way what only trying tells (no new
// file in this folder, an identity that cannot be carried) and planning again with it.
int prepare(OutputFile::State& s, TargetFacts& facts) {
    for (;;) {
        s.plan = plan_output(facts);
        if (s.plan.way == OutputWay::refuse) return s.plan.reason;
        if (s.plan.way == OutputWay::in_place) {
            s.writing_in_place = true;
            s.fd = s.pin.file;
            return start_in_place(s.job, s.pin.file, s.pin.status, s.pin.folder, s.pin.folder_path,
                                  s.pin.name, s.size);
        }
        if (int error = check_size_limit(s.size)) return error;
        // A file that replaces another starts private and gets the old one's mode later: where
        // it has a temporary name, anyone it let in meanwhile could keep a descriptor that
        // writes into the image after it took the old file's place.
        const mode_t mode = s.plan.way == OutputWay::replace ? 0600 : 0666;
        int error = create_new_file(s.pin.folder, s.pin.name, mode, s.made);
        if (!error && s.plan.way == OutputWay::replace) {
            error = carry_identity(s.pin.file, s.pin.status, s.made.fd);
            if (refused(error)) {
                discard_new_file(s.made);
                facts.identity_refused = true;
                continue;
            }
        } else if (error && facts.exists && refused(error)) {
            facts.new_file_refused = true;
            continue;
        }
        s.fd = s.made.fd;
        return error;
    }
}

// The name was free when looked at and is taken now (another run got there first): the file
// there is looked at afresh and replaced if it may be. Result: 0, or errno (EEXIST when it may
// not be replaced).
int replace_newcomer(OutputFile::State& s, const char* path) {
    Pinned now;
    TargetFacts facts;
    int error = pin_target(path, now, facts);
    if (!error && plan_output(facts).way != OutputWay::replace) error = EEXIST;
    if (!error && now.folder >= 0 && s.pin.folder >= 0) {
        struct stat a {};
        struct stat b {};
        if (sys.fstat(now.folder, &a) != 0 || sys.fstat(s.pin.folder, &b) != 0 ||
            !same_file(a, b)) {
            error = EEXIST;
        }
    }
    if (!error) error = carry_identity(now.file, now.status, s.made.fd);
    if (!error) error = name_new_file(s.made, s.pin.name, true, nullptr);
    close_fd(now.file);
    close_fd(now.folder);
    return error;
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
    TargetFacts facts;
    int error = posix::pin_target(path.c_str(), s.pin, facts);
    if (!error) error = posix::prepare(s, facts);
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
    } else if (!error && s.plan.way == OutputWay::create) {
        error = posix::name_new_file(s.made, s.pin.name, false, nullptr);
        if (error == EEXIST) error = posix::replace_newcomer(s, s.path.c_str());
    } else if (!error) {
        // A write can clear setuid and setgid: the mode is given again before the name.
        error = posix::carry_mode(s.made.fd, s.pin.status.st_mode);
        int source = -1;
        if (!error) error = posix::name_new_file(s.made, s.pin.name, true, &source);
        if (source >= 0) {
            // The folder or the file refuses the rename (sticky or append-only folder, a
            // mount point): the old file takes the new content in place, backed up first.
            s.writing_in_place = true;
            in_place_ = true;
            error = posix::start_in_place(s.job, s.pin.file, s.pin.status, s.pin.folder,
                                          s.pin.folder_path, s.pin.name, s.size);
            if (!error) error = posix::copy_into(s.job, source);
            if (!error) error = posix::finish_in_place(s.job, s.size);
            if (!error) s.writing_in_place = false;
            posix::sys.close(source);
        }
    }
    discard();
    return error;
}

}  // namespace mkzwtk
