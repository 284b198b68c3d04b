// Where TCP clients meet the TLS layer. TLS is one process-wide switch that is off until
// sdk_os_set_usr_flag turns it on; with it off none of the calls below is made.
#pragma once

#include <atomic>

struct net_tcp_client;

namespace nbx::net {
extern std::atomic<int> s_ssl_enable;
}

// Prepares the client's TLS context and object on its socket (connectfd must be set):
// 1, or 0 after a report with nothing left allocated.
int ssl_init(net_tcp_client* client);
// Starts the handshake: 1 when it completed or goes on in later reads and sends, 0 on a
// failure (reported).
int ssl_connect(net_tcp_client* client);
// Releases the client's TLS object and context; the client's TLS lock stays.
void ssl_uninit(net_tcp_client* client);
// As net_tcp_client_send and net_tcp_client_read over the client's TLS object: bytes, 0
// for "try again" (a send with the same bytes and length), -1 for an error or the end.
int ssl_client_send(net_tcp_client* client, const void* data, int len);
int ssl_client_read(net_tcp_client* client, void* buf, int size);
// True while the TLS object holds bytes the socket will not announce again (decrypted data
// not yet read, or a record read but not yet processed).
bool ssl_has_pending(net_tcp_client* client);
