// Keeps a write to a socket or pipe whose reader has gone from killing the process with
// SIGPIPE, without touching the process's signal dispositions: SIGPIPE is blocked on the
// calling thread for the scope, and one that the scope's own writes raised is taken back
// before the old mask returns. A SIGPIPE that was already pending stays pending.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace nbx {

class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
        was_blocked_ = sigismember(&old_, SIGPIPE) == 1;
        if (was_blocked_) {
            sigset_t pending;
            sigemptyset(&pending);
            pending_before_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        }
    }
    ~SigpipeGuard() {
        int saved = errno;
        // The one a failed write raised is directed at this thread: it is the one taken.
        if (raised_ && !pending_before_) {
            const timespec zero{0, 0};
            while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        if (!was_blocked_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
        errno = saved;
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

    // Call after a write that may have failed: an EPIPE means a SIGPIPE is pending.
    void note(int err) {
        if (err == EPIPE) raised_ = true;
    }

private:
    sigset_t pipe_;
    sigset_t old_;
    bool was_blocked_ = false;
    bool pending_before_ = false;
    bool raised_ = false;
};

}  // namespace nbx
