// The end of a TCP client's connection, whichever way it comes (the owner's close, the
// peer's, a drop, a failed connect): one teardown, and net_tcp_client_close.
#include <sys/socket.h>
#include <unistd.h>

#include "base/report.h"
#include "nebrix/log.h"
#include "nebrix/os.h"
#include "net/tcp_client_internal.h"
#include "net/lock_order.h"
#include "net/poller.h"

namespace nbx::net::tcp {

// The one teardown of a connection: status, the TLS objects, the socket's notifications,
// its deferred close, the registry, then the callback. The descriptor is released by the
// dispatcher after every event already queued for it, so its number cannot be reused by a
// new socket while those events are still on their way.
void teardown(net_tcp_client* c, End how) {
    sdk_main_lock();
    int fd;
    {
        // A send or read on another thread finishes first; later ones find the client
        // closed, so none can use the number once the dispatcher releases it.
        IoLock io(c);
        fd = fd_of(c);
        set_status(c, kStatusClosed);
        if (s_ssl_enable.load()) {
            // A close the owner asked for is told to the peer; a drop after a failure is not.
            if (how == End::close_call) ssl_close_notify(c);
            ssl_uninit(c);
        }
        set_fd(c, kInvalidSocket);
    }
    os_async_select(fd, 0);
    ::shutdown(fd, SHUT_RDWR);
    client_unlist(c, fd);
    os_post_close(fd);
    if (how != End::connect_failed) call(c->disconnect_cb, c, c->disconnect_arg);
    sdk_main_unlock();
    if (how == End::drop) NBX_REPORT_IN("dispath_client", "dispath_client:disconnect\n");
}

// The socket of an active open that failed before it was registered: nothing can be
// queued for it, so it goes at once.
int fail_active_open(net_tcp_client* c, int fd) {
    if (fd >= 0) ::close(fd);
    set_fd(c, kInvalidSocket);
    set_status(c, kStatusClosed);
    return 0;
}

}  // namespace nbx::net::tcp

using namespace nbx::net;
using namespace nbx::net::tcp;

extern "C" {

NBX_API int net_tcp_client_close(net_tcp_client* client) {
    if (!client) {
        sdk_log_msg("");
        return 0;
    }
    if (refuse_wait_for_dispatcher(__func__)) return 0;
    sdk_main_lock();
    if (status_of(client) != kStatusClosed) teardown(client, End::close_call);
    sdk_main_unlock();
    return 1;
}

}  // extern "C"
