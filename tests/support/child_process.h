// Runs a function in a forked child and waits for it with a bound; a child that does not
// end in time is killed and counts as hung.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace nbx::test {

struct ChildResult {
    bool hung = false;  // killed after the deadline
    int status = 0;     // as waitpid reports it
    bool exited_ok() const { return !hung && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Waits for one child; kills it after timeout_ms.
inline ChildResult wait_child(pid_t pid, int timeout_ms = 20000) {
    ChildResult r;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        pid_t got = ::waitpid(pid, &r.status, WNOHANG);
        if (got == pid) return r;
        if (got < 0) {
            r.hung = true;
            return r;
        }
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &r.status, 0);
            r.hung = true;
            return r;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Forks; the child runs body and leaves with _exit(body()), so nothing of the parent's
// (test framework, atexit handlers, stdio buffers) runs in it.
template <class Body>
pid_t fork_child(Body body) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    return pid;
}

}  // namespace nbx::test
