// Signals: a temporary name is removed by any signal that would end the process, and a file
// written in place is not left half written by one that can wait.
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

// What the handlers see: these, and the caller's own dispositions to put back, are the only
// globals.
volatile std::sig_atomic_t watched = 0;
int watched_folder = -1;
Name watched_name;
constexpr int most_signals = 128;
struct sigaction callers_actions[most_signals];
bool replaced[most_signals];

extern "C" void remove_temporary_and_end(int signal_number) {
    if (watched) ::unlinkat(watched_folder, watched_name, 0);
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal_number, &fallback, nullptr);
    // Pending until the handler returns, then delivered with the default action: the process
    // ends as the signal demands (a fault recurs and does the same).
    ::raise(signal_number);
}

}  // namespace

void watch_temporary(int folder, const char* name) {
    watched_folder = folder;
    std::strcpy(watched_name, name);
    watched = 1;
    const sigset_t set = ending_signals();
    for (int s = 1; s <= last_signal() && s < most_signals; ++s) {
        if (sigismember(&set, s) != 1) continue;
        struct sigaction old {};
        if (::sigaction(s, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
        struct sigaction action {};
        action.sa_handler = remove_temporary_and_end;
        action.sa_mask = set;
        if (::sigaction(s, &action, &callers_actions[s]) == 0) replaced[s] = true;
    }
}

void unwatch_temporary() {
    watched = 0;
    for (int s = 1; s < most_signals; ++s) {
        if (!replaced[s]) continue;
        ::sigaction(s, &callers_actions[s], nullptr);
        replaced[s] = false;
    }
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
