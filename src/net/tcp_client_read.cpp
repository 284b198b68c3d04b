// Reading a TCP client: net_tcp_client_read, and the read event: the owner's read
// callback with the re-read rule (what the TLS layer holds is announced by another read
// event), or, without a callback, the discard of what arrives.
#include <cstring>

#include "base/report.h"
#include "nebrix/log.h"
#include "nebrix/os.h"
#include "net/tcp_client_internal.h"

namespace nbx::net::tcp {

namespace {
constexpr int kDiscardChunk = 8096;
}

// The read callback for one read event. True when the connection is still up over TLS and
// the callback's reads left bytes the socket will never announce (the re-read rule of
// ssl_take_unread): the caller then reads again without waiting for the socket.
bool on_read(net_tcp_client* c) {
    const bool tls = tls_on(c);
    if (tls) ssl_read_event(c);
    if (c->read_cb) {
        int result = 0;
        if (!call(c->read_cb, c, c->read_arg, &result)) return false;
        if (result == -1 && status_of(c) == kStatusConnected) {
            teardown(c, End::drop);
            return false;
        }
        return tls && status_of(c) == kStatusConnected && tls_on(c) && ssl_take_unread(c);
    }
    char buf[kDiscardChunk];
    int n;
    {
        IoLock io(c);
        while ((n = transport_read(c, buf, sizeof buf)) > 0) {
        }
    }
    // The end of the stream or an error; 0 is "nothing more now".
    if (n < 0) teardown(c, End::drop);
    return false;
}

}  // namespace nbx::net::tcp

using namespace nbx::net;
using namespace nbx::net::tcp;

extern "C" {

NBX_API int net_tcp_client_read(net_tcp_client* client, void* buf, int size) {
    if (!client || !buf || status_of(client) != kStatusConnected || size < 0) {
        sdk_log_msg("");
        return -1;
    }
    IoLock io(client);
    if (status_of(client) != kStatusConnected) return -1;
    return transport_read(client, buf, size);
}

}  // extern "C"
