#include "net/routing.h"

#include "base/report.h"
#include "nebrix/log.h"
#include "net/runtime.h"
#include "net/tcp_impl.h"

namespace nbx::net {

// Servers are looked up before clients. An event that carries an error reaches no object:
// a failed connect leaves its client connecting, a reset leaves it for the next read or
// send to find out. Events of sockets nobody owns (UDP sockets, sockets closed a moment
// ago whose events were still queued) end with a report.
void os_route_socket_event(int fd, unsigned event, unsigned error) {
    if (error != 0) {
        if (os_find_client(fd) || os_find_server(fd))
            sdk_log_msg("msg: file: %s line %d socket err: %d", __FILE__, __LINE__,
                        static_cast<int>(error));
        else
            NBX_REPORT("do not happen");
        return;
    }
    if (net_tcp_server* server = os_find_server(fd)) {
        if (s_select_mode.load()) net_dispath_server(fd, server, event);
        return;
    }
    if (net_tcp_client* client = os_find_client(fd)) {
        dispath_client(fd, client, event);
        return;
    }
    NBX_REPORT("");
}

}  // namespace nbx::net
