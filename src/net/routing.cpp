#include "net/routing.h"

#include "base/report.h"
#include "nebrix/log.h"
#include "net/event.h"
#include "net/runtime.h"
#include "net/tcp_impl.h"

namespace nbx::net {

namespace {
constexpr const char* kProc = "OsWindowProc";
}

// An event that carries an error is logged; for a client it then ends a failed connect
// (status closed, socket released, no callback) or, for a reset, reaches the owner as a
// read event whose read reports the error. Events of
// sockets nobody owns (UDP sockets, sockets closed a moment ago whose events were still
// queued) end with a report.
void os_route_socket_event(int fd, unsigned event, unsigned error) {
    if (error != 0) {
        net_tcp_client* client = os_find_client(fd);
        if (client || os_find_server(fd)) {
            sdk_log_msg("msg: file: %s line %d socket err: %d", __FILE__, __LINE__,
                        static_cast<int>(error));
        } else {
            NBX_REPORT_IN(kProc, "do not happen");
            return;
        }
        if (!client) return;
        if (event == FD_CONNECT)
            client_connect_failed(client, static_cast<int>(error));
        else if (event == FD_CLOSE)
            client_reset(client, static_cast<int>(error));
        return;
    }
    // Clients first: their index costs no list walk, and a descriptor has one owner.
    if (net_tcp_client* client = os_find_client(fd)) {
        dispath_client(fd, client, event);
        return;
    }
    if (net_tcp_server* server = os_find_server(fd)) {
        if (s_select_mode.load()) net_dispath_server(fd, server, event);
        return;
    }
    NBX_REPORT_IN(kProc, "");
}

}  // namespace nbx::net
