// The platform layer under the dispatcher: socket readiness, the wake-up channel and the
// periodic tick. A backend turns readiness into posted socket events (os_post_socket_event)
// following the Win32 notification rules:
//  - read fires once and comes again only after a receive on the socket (os_note_recv);
//    a datagram socket reports every arrival;
//  - write fires once when the connection is up and again only after a send would have
//    blocked (os_note_send_blocked);
//  - accept comes again after each accept (os_note_accept);
//  - connect and close fire once; a graceful close is reported only after every byte the
//    peer sent has been received, and a socket with an error is reported once.
// Everything here may be called from any thread unless said otherwise.
#pragma once

namespace nbx::net {

// Created and destroyed by the dispatcher thread around its loop.
bool poller_create();
void poller_destroy();

// Dispatcher thread only: waits up to timeout_ms (-1: no limit) and posts what is ready,
// ticks included (one tick message per elapsed period, never merged).
void poller_poll(int timeout_ms);
// Ends a poller_poll that is waiting. Wake-ups coalesce; messages do not.
void poller_wake();

bool poller_tick_start(int interval_ms);
void poller_tick_stop();

// Registers fd for the events of mask (FD_READ | FD_WRITE | ...); mask 0 cancels them.
// The socket's kind (listening, connected, not yet connected, datagram) is read from it.
// False, with errno set, when the socket cannot be watched (no socket, or the kernel
// refused it); cancelling always succeeds.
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

}  // namespace nbx::net
