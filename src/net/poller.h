// The platform layer under the dispatcher: socket readiness, the wake-up channel and the
// periodic tick. A poller knows descriptors and readiness, nothing of their owners; what it
// sees it reports to the sink its creator installed, following the Win32 notification
// rules:
//  - read fires once and comes again only after a receive on the socket (os_note_recv);
//    a datagram socket reports every arrival;
//  - write fires once when the connection is up and again only after a send would have
//    blocked (os_note_send_blocked);
//  - accept comes again after each accept (os_note_accept);
//  - connect and close fire once; a graceful close is reported only after every byte the
//    peer sent has been received, and a socket with an error is reported once.
// Everything here may be called from any thread unless said otherwise.
#pragma once

#include <cstdint>

namespace nbx::net {

// Where a poller's reports go. socket_event may be called on the thread that polls and, for
// a connect that fails at once, on the thread that started the connect.
struct PollerSink {
    void* ctx;
    void (*socket_event)(void* ctx, int fd, unsigned event, unsigned error);
    // count periods elapsed since the last report, each to become its own tick.
    void (*ticks)(void* ctx, std::uint64_t count);
};

struct Poller;

// A new readiness set; it becomes the one that socket registrations go to (registrations
// made for an earlier set are forgotten). Null when the kernel refused the descriptors.
Poller* poller_create(const PollerSink& sink);
// Called by the thread that polls, once it no longer polls.
void poller_destroy(Poller* poller);

// The polling thread only: waits up to timeout_ms (-1: no limit) and reports what is
// ready, ticks included (never merged).
void poller_poll(Poller* poller, int timeout_ms);
// Ends a poller_poll that is waiting. Wake-ups coalesce; reports do not.
void poller_wake(Poller* poller);

// In the child of a fork, which has none of the parent's threads: the locks are made afresh
// and no set is current. Then each of the parent's sets gives up its descriptors (the child's
// copies; the parent's stay as they are), so that nothing in the child polls them.
void poller_reset_after_fork();
void poller_forget_after_fork(Poller* poller);

bool poller_tick_start(Poller* poller, int interval_ms);
// Disarms the tick; no tick is reported after it returns, except one the polling thread
// had already read.
void poller_tick_stop(Poller* poller);
// The same for the current set, if any.
void poller_tick_stop();

// Registers fd with the current set for the events of mask (FD_READ | FD_WRITE | ...);
// mask 0 cancels them. The socket's kind (listening, connected, not yet connected,
// datagram) is read from it. False, with errno set, when the socket cannot be watched (no
// socket, or the kernel refused it); cancelling always succeeds.
bool os_async_select(int fd, unsigned mask);
// A registered stream socket started its connect: err is 0 (connected at once),
// EINPROGRESS, or the error the connect failed with.
void os_note_connect(int fd, int err);
// A receive was made on fd, whatever its result.
void os_note_recv(int fd);
// An accept was made on the listening socket fd; err is 0 or its errno.
void os_note_accept(int fd, int err);
// A send on fd would have blocked.
void os_note_send_blocked(int fd);
// A deadline for the registered socket fd: once ms milliseconds have passed, FD_TIMEOUT is
// reported for it, once. ms 0 cancels it; so does registering the socket anew.
void os_set_deadline(int fd, int ms);

}  // namespace nbx::net
