// A TCP client's socket options: the receive buffer (which also pauses reading), and how
// the kernel notices a peer that vanished (keepalive, user timeout), per client and as the
// process-wide defaults new clients start with.
#include <sys/socket.h>

#include <mutex>

#include "base/report.h"
#include "nebrix/log.h"
#include "nebrix/os.h"
#include "net/tcp_client_internal.h"
#include "net/lock_order.h"
#include "net/socket_options.h"

namespace nbx::net::tcp {

namespace {

// The liveness settings a new client starts with.
struct Liveness {
    int keepalive_idle = 0, keepalive_interval = 0, keepalive_count = 0;
    int user_timeout_ms = 0;
};
std::mutex s_liveness_mu;
Liveness s_liveness;

}  // namespace

void default_liveness(net_tcp_client* c) {
    std::lock_guard lock(s_liveness_mu);
    c->keepalive_idle = s_liveness.keepalive_idle;
    c->keepalive_interval = s_liveness.keepalive_interval;
    c->keepalive_count = s_liveness.keepalive_count;
    c->user_timeout_ms = s_liveness.user_timeout_ms;
}

// The client's liveness settings on a new socket (which has them off); a refusal is
// reported and the socket kept: it works, only without the help.
void apply_liveness(net_tcp_client* c, int fd) {
    if (c->keepalive_idle > 0 &&
        !set_keepalive(fd, c->keepalive_idle, c->keepalive_interval, c->keepalive_count))
        NBX_REPORT_ERRNO_IN(kOpen, "keepalive %d/%d/%d", c->keepalive_idle,
                            c->keepalive_interval, c->keepalive_count);
    if (c->user_timeout_ms > 0 && !set_user_timeout(fd, c->user_timeout_ms))
        NBX_REPORT_ERRNO_IN(kOpen, "TCP_USER_TIMEOUT %d ms", c->user_timeout_ms);
}

}  // namespace nbx::net::tcp

using namespace nbx::net;
using namespace nbx::net::tcp;

extern "C" {

// Settings apply under io_mtx, so that they meet a socket that is not being released.
NBX_API int net_tcp_client_set_keepalive(net_tcp_client* client, int idle_s, int interval_s,
                                         int count) {
    if (!client) {
        sdk_log_msg("");
        return -1;
    }
    if (idle_s < 0 || interval_s < 0 || count < 0) {
        NBX_REPORT("net_tcp_client_set_keepalive: negative value %d/%d/%d", idle_s, interval_s,
                   count);
        return -1;
    }
    IoLock io(client);
    client->keepalive_idle = idle_s;
    client->keepalive_interval = interval_s;
    client->keepalive_count = count;
    const int fd = fd_of(client);
    if (fd >= 0 && !set_keepalive(fd, idle_s, interval_s, count)) {
        NBX_REPORT_ERRNO("keepalive %d/%d/%d", idle_s, interval_s, count);
        return -1;
    }
    return 1;
}

NBX_API int net_tcp_client_set_user_timeout(net_tcp_client* client, int ms) {
    if (!client) {
        sdk_log_msg("");
        return -1;
    }
    if (ms < 0) {
        NBX_REPORT("net_tcp_client_set_user_timeout: negative value %d", ms);
        return -1;
    }
    IoLock io(client);
    client->user_timeout_ms = ms;
    const int fd = fd_of(client);
    if (fd >= 0 && !set_user_timeout(fd, ms)) {
        NBX_REPORT_ERRNO("TCP_USER_TIMEOUT %d ms", ms);
        return -1;
    }
    return 1;
}

NBX_API int sdk_os_set_tcp_keepalive(int idle_s, int interval_s, int count) {
    if (idle_s < 0 || interval_s < 0 || count < 0) {
        NBX_REPORT("sdk_os_set_tcp_keepalive: negative value %d/%d/%d", idle_s, interval_s, count);
        return -1;
    }
    std::lock_guard lock(s_liveness_mu);
    s_liveness.keepalive_idle = idle_s;
    s_liveness.keepalive_interval = interval_s;
    s_liveness.keepalive_count = count;
    return 0;
}

NBX_API int sdk_os_set_tcp_user_timeout(int ms) {
    if (ms < 0) {
        NBX_REPORT("sdk_os_set_tcp_user_timeout: negative value %d", ms);
        return -1;
    }
    std::lock_guard lock(s_liveness_mu);
    s_liveness.user_timeout_ms = ms;
    return 0;
}

NBX_API int net_tcp_client_set_rcvbuf_len(net_tcp_client* client, int len) {
    if (!client) {
        sdk_log_msg("client == NULL");
        return 0;
    }
    if (refuse_wait_for_dispatcher(__func__)) return 0;
    if (::setsockopt(fd_of(client), SOL_SOCKET, SO_RCVBUF, &len, sizeof len) != 0) {
        NBX_REPORT("");
        return 0;
    }
    sdk_main_lock();
    if (len == 0) {
        client->rcv_paused = 1;
    } else {
        client->rcv_paused = 0;
        os_post_socket_event(fd_of(client), FD_READ, 0);
    }
    sdk_main_unlock();
    return 1;
}

}  // extern "C"
