// Where TCP clients meet the TLS layer. TLS is one process-wide switch that is off until
// the TLS layer turns it on; with it off none of the calls below is made.
#pragma once

#include <atomic>

struct net_tcp_client;

namespace nbx::net {
extern std::atomic<int> s_ssl_enable;
}

int ssl_init(net_tcp_client* client);
int ssl_connect(net_tcp_client* client);
void ssl_uninit(net_tcp_client* client);
// As net_tcp_client_send and net_tcp_client_read over the client's TLS object: bytes, 0
// for "try again", -1 for an error.
int ssl_client_send(net_tcp_client* client, const void* data, int len);
int ssl_client_read(net_tcp_client* client, void* buf, int size);
