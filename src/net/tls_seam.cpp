// No TLS layer is built in yet: the switch stays off, so TCP clients never reach these.
// Each refuses, so that a caller that turns the switch on by mistake gets failures, never
// plain text presented as TLS.
#include "net/tls_seam.h"

#include "base/report.h"

namespace nbx::net {
std::atomic<int> s_ssl_enable{0};
}

int ssl_init(net_tcp_client*) {
    NBX_REPORT("TLS is not available");
    return 0;
}

int ssl_connect(net_tcp_client*) {
    NBX_REPORT("TLS is not available");
    return 0;
}

void ssl_uninit(net_tcp_client*) {}

int ssl_client_send(net_tcp_client*, const void*, int) { return -1; }

int ssl_client_read(net_tcp_client*, void*, int) { return -1; }
