// Signals and the run's cleanup list: every temporary name the run holds is removed by any
// signal that would end the process, and a file written in place is not left half written by
// one that can wait.
#include <cerrno>
#include <csignal>
#include <cstring>
#include <initializer_list>

#include <fcntl.h>
#include <unistd.h>

#include "output/posix.h"

namespace mkzwtk::posix {
namespace {

// Every signal whose default action ends the process and that a process may catch or block.
sigset_t ending_signals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int s : {SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE,
                        SIGUSR1, SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ,
                        SIGVTALRM, SIGPROF, SIGSYS}) {
        sigaddset(&set, s);
    }
#ifdef SIGSTKFLT
    sigaddset(&set, SIGSTKFLT);
#endif
#ifdef SIGPOLL
    sigaddset(&set, SIGPOLL);
#endif
#ifdef SIGIO
    sigaddset(&set, SIGIO);
#endif
#ifdef SIGPWR
    sigaddset(&set, SIGPWR);
#endif
#ifdef SIGLOST
    sigaddset(&set, SIGLOST);
#endif
#ifdef SIGEMT
    sigaddset(&set, SIGEMT);
#endif
#ifdef SIGRTMIN
    for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&set, s);
#endif
    return set;
}

// The signal numbers to look at: 1 up to the largest there is.
#ifdef SIGRTMAX
int last_signal() { return SIGRTMAX; }
#else
int last_signal() { return NSIG - 1; }
#endif

// What the handlers see: the cleanup list, and the caller's own dispositions to put back, are
// the only globals. An entry's folder and name are written before it is marked used, with the
// signals blocked, so a handler sees whole entries only.
struct Entry {
    volatile std::sig_atomic_t used = 0;
    int folder = -1;
    Name name = {};
};
Entry cleanup_list[most_cleanup_names];
int entries_used = 0;  // the handlers are installed while it is above 0
constexpr int most_signals = 128;
struct sigaction callers_actions[most_signals];
bool replaced[most_signals];

extern "C" void remove_temporaries_and_end(int signal_number) {
    for (const Entry& entry : cleanup_list) {
        if (entry.used) ::unlinkat(entry.folder, entry.name, 0);
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal_number, &fallback, nullptr);
    // Pending until the handler returns, then delivered with the default action: the process
    // ends as the signal demands (a fault recurs and does the same).
    ::raise(signal_number);
}

void install_handlers() {
    const sigset_t set = ending_signals();
    for (int s = 1; s <= last_signal() && s < most_signals; ++s) {
        if (sigismember(&set, s) != 1) continue;
        struct sigaction old {};
        if (::sigaction(s, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = remove_temporaries_and_end;
        action.sa_mask = set;
        if (::sigaction(s, &action, &callers_actions[s]) == 0) replaced[s] = true;
    }
}

void restore_handlers() {
    for (int s = 1; s < most_signals; ++s) {
        if (!replaced[s]) continue;
        ::sigaction(s, &callers_actions[s], nullptr);
        replaced[s] = false;
    }
}

}  // namespace

int watch_temporary(int folder, const char* name) {
    for (int at = 0; at < most_cleanup_names; ++at) {
        Entry& entry = cleanup_list[at];
        if (entry.used) continue;
        entry.folder = folder;
        std::strcpy(entry.name, name);
        entry.used = 1;
        if (entries_used++ == 0) install_handlers();
        return at;
    }
    return -1;
}

void unwatch_temporary(int at) {
    if (at < 0 || at >= most_cleanup_names || !cleanup_list[at].used) return;
    cleanup_list[at].used = 0;
    if (--entries_used == 0) restore_handlers();
}

SignalBlock::SignalBlock() {
    const sigset_t set = ending_signals();
    ::sigprocmask(SIG_BLOCK, &set, &old_);
}

SignalBlock::~SignalBlock() { ::sigprocmask(SIG_SETMASK, &old_, nullptr); }

void ignore_pipe_signal(SignalHold& hold) {
    if (hold.pipe_ignored) return;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    hold.pipe_ignored = ::sigaction(SIGPIPE, &ignore, &hold.old_pipe) == 0;
}

void hold_signals(SignalHold& hold) {
    if (hold.held) return;
    const sigset_t set = ending_signals();
    hold.held = ::sigprocmask(SIG_BLOCK, &set, &hold.old_mask) == 0;
}

void release_signals(SignalHold& hold) {
    if (hold.pipe_ignored) {
        hold.pipe_ignored = false;
        ::sigaction(SIGPIPE, &hold.old_pipe, nullptr);
    }
    if (hold.held) {
        hold.held = false;
        ::sigprocmask(SIG_SETMASK, &hold.old_mask, nullptr);
    }
}

}  // namespace mkzwtk::posix
