/*
 * Creates sockets that are non-blocking from the start and sets options on the caller's
 * descriptors. Nothing is remembered between calls, and only open_socket closes a descriptor: the
 * one it just made but could not switch.
 */
#include "net/socket_options.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/report.h"
#include "nebrix/log.h"
#include "net/runtime.h"

namespace {

int set_fionbio(int fd) {
    int on = 1;
    return ::ioctl(fd, FIONBIO, &on);
}

}  // namespace

namespace nbx::net {

int open_socket(int family, int type, int protocol, const char* function) {
    // Set in the same call, so that a fork and exec on another thread cannot inherit the socket in
    // between.
    int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        NBX_REPORT_ERRNO_IN(function, "");
        return kInvalidSocket;
    }
    // Both switches return 1 for success, unlike the ioctl beneath them, which returns 0.
    int ok = type == SOCK_DGRAM ? setnonblocking(fd) : net_set_nonblocking(fd);
    if (!ok) {
        ::close(fd);
        return kInvalidSocket;
    }
    return fd;
}

void disable_linger(int fd, const char* message) {
    // With the first field 0, the linger time in the second is ignored.
    linger no_linger{0, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger) != 0)
        sdk_log_msg("%s", message);
}

// Options are set in turn and not rolled back on a refusal. For example, (fd, 30, 0, 3) sets idle
// 30 and count 3 and leaves the interval alone.
bool set_keepalive(int fd, int idle_s, int interval_s, int count) {
    int on = idle_s > 0 ? 1 : 0;
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) return false;
    if (!on) return true;
    if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s) != 0) return false;
    if (interval_s > 0 &&
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s) != 0)
        return false;
    return count <= 0 || ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count) == 0;
}

bool set_user_timeout(int fd, int ms) {
    // The kernel takes this option as an unsigned int.
    unsigned value = static_cast<unsigned>(ms);
    return ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &value, sizeof value) == 0;
}

}  // namespace nbx::net

// The two switches differ only in their report.
int net_set_nonblocking(int fd) {
    if (set_fionbio(fd) == 0) return 1;
    NBX_REPORT_ERRNO("");
    return 0;
}

int setnonblocking(int fd) {
    if (set_fionbio(fd) == 0) return 1;
    NBX_REPORT("exit, Inner_Connect set unblocking socket failed=%d", errno);
    return 0;
}
