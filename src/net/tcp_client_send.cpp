// Sending on a TCP client: one buffer (net_tcp_client_send) or several at once (the
// link's queue), through the transport. Over TLS a send that answered 0 is retried with the
// same bytes and length.
#include "base/report.h"
#include "nebrix/log.h"
#include "nebrix/os.h"
#include "net/tcp_client_internal.h"

using namespace nbx::net;
using namespace nbx::net::tcp;

extern "C" {

NBX_API int net_tcp_client_send(net_tcp_client* client, const void* data, int len) {
    if (!client) {
        sdk_log_msg("client is null");
        return -1;
    }
    if (!data) {
        sdk_log_msg("data is null");
        return -1;
    }
    IoLock io(client);
    int status = status_of(client);
    if (status == kStatusConnecting) return 0;
    if (status != kStatusConnected || len < 0) return -1;
    return transport_send(client, data, len);
}

}  // extern "C"

namespace nbx::net::tcp {

// A handshake whose send blocked goes on here, and one that ends here lets the owner's
// callback follow at once, as a read that ends it posts a write event.
void on_write(net_tcp_client* c) {
    if (tls_on(c) && !ssl_write_event(c)) {
        teardown(c, End::drop);
        return;
    }
    call(c->write_cb, c, c->write_arg);
}

}  // namespace nbx::net::tcp

namespace nbx::net {

int client_sendv(net_tcp_client* client, const iovec* iov, int count) {
    IoLock io(client);
    int status = status_of(client);
    if (status == kStatusConnecting) return 0;
    if (status != kStatusConnected || count <= 0) return -1;
    return transport_sendv(client, iov, count);
}

}  // namespace nbx::net
