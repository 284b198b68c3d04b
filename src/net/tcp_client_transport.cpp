// The two transports of a TCP client, plain and TLS, in one place: everything above them
// (status checks, the lock, callbacks, the re-read rule) is one path for both. Each call
// holds io_mtx and finds the client connected.
#include <sys/socket.h>

#include <cerrno>

#include "base/report.h"
#include "nebrix/log.h"
#include "nebrix/os.h"
#include "net/tcp_client_internal.h"
#include "net/poller.h"
#include "net/socket_options.h"

namespace nbx::net::tcp {

namespace {

// A send the socket refused: 0 and a write event to come for "try again", else -1.
int send_failed(net_tcp_client* c, int fd, int err) {
    if (would_block(err)) {
        os_note_send_blocked(fd);
        return 0;
    }
    note_failure(c, err);
    return -1;
}

}  // namespace

int transport_read(net_tcp_client* c, void* buf, int size) {
    if (tls_on(c)) return ssl_client_read(c, buf, size);
    if (size <= 0) return -1;  // a receive with no room reports 0, read as the end
    const int fd = fd_of(c);
    ssize_t n = ::recv(fd, buf, static_cast<std::size_t>(size), 0);
    int err = errno;
    os_note_recv(fd);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return -1;
    if (would_block(err)) return 0;
    note_failure(c, err);
    return -1;
}

int transport_send(net_tcp_client* c, const void* data, int len) {
    if (tls_on(c)) return ssl_client_send(c, data, len);
    const int fd = fd_of(c);
    ssize_t n = ::send(fd, data, static_cast<std::size_t>(len), MSG_NOSIGNAL);
    if (n < 0) return send_failed(c, fd, errno);
    // A stream socket takes less than offered only when its buffer is full, so the rest
    // would block: the caller keeps it for the write event, which must therefore come.
    if (n < len) os_note_send_blocked(fd);
    return static_cast<int>(n);
}

int transport_sendv(net_tcp_client* c, const iovec* iov, int count) {
    if (tls_on(c)) {
        // One TLS write per buffer, up to the first not taken whole: a write that asked to
        // be retried is retried with that same buffer.
        int total = 0;
        for (int i = 0; i < count; ++i) {
            const int len = static_cast<int>(iov[i].iov_len);
            const int n = ssl_client_send(c, iov[i].iov_base, len);
            if (n < 0) return total > 0 ? total : -1;
            total += n;
            if (n < len) break;
        }
        return total;
    }
    const int fd = fd_of(c);
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = static_cast<std::size_t>(count);
    std::size_t offered = 0;
    for (int i = 0; i < count; ++i) offered += iov[i].iov_len;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) return send_failed(c, fd, errno);
    if (static_cast<std::size_t>(n) < offered) os_note_send_blocked(fd);
    return static_cast<int>(n);
}

}  // namespace nbx::net::tcp
