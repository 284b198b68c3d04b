// Socket set-up shared by the TCP client, the TCP server and the UDP client.
#pragma once

#include <cerrno>

namespace nbx::net {

// A socket call that failed only because it would have waited.
inline bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// A new non-blocking, close-on-exec socket, or -1 after a report (with errno) under the
// name of function. Datagram sockets are switched with setnonblocking, stream sockets with
// net_set_nonblocking, each with its own report.
int open_socket(int family, int type, int protocol, const char* function);

// SO_LINGER off (the platform's SO_DONTLINGER = 0): close returns at once and the system
// sends what is left. A failure only writes message to the plain log.
// The callers' messages quote the Windows call this replaced ("setsockopt(..., SO_DONTLINGER,
// (char*)&no_linger, sizeof(BOOL)) == SOCKET_ERROR"), not the one made here. They stay word for
// word: integrators' log parsers match the lines the library has always written.
void disable_linger(int fd, const char* message);

// TCP keepalive: off for idle_s 0, else on after idle_s seconds of silence, with
// interval_s and count for its probes where they are not 0. False, errno set, when the
// socket refused an option.
bool set_keepalive(int fd, int idle_s, int interval_s, int count);
// TCP_USER_TIMEOUT in milliseconds (0: the system's rule). False, errno set, on refusal.
bool set_user_timeout(int fd, int ms);

}  // namespace nbx::net
