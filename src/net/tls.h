// Where TCP clients meet the TLS layer. TLS is one process-wide switch that is off until
// sdk_os_set_usr_flag turns it on; with it off none of the calls below is made. Each takes
// the client's io_mtx, except the read and send, whose caller holds it.
#pragma once

#include <atomic>

struct net_tcp_client;

namespace nbx::net {
extern std::atomic<int> s_ssl_enable;
}

// Prepares the client's TLS context and object on its socket (connectfd must be set):
// 1, or 0 after a report with nothing left allocated.
int ssl_init(net_tcp_client* client);
// Starts the handshake: 1 when it completed or goes on in later reads, sends and write
// events (its deadline then armed: FD_TIMEOUT comes for the socket when it passes), 0 on a
// failure (reported, the client's error set); the caller then drops the connection.
int ssl_connect(net_tcp_client* client);
// On FD_TIMEOUT: true, after a report, when the handshake is still not done.
bool ssl_handshake_overdue(net_tcp_client* client);
// On a write event while the handshake is under way: its next step (a send of it may have
// been what blocked). 0, after a report, when it failed.
int ssl_write_event(net_tcp_client* client);
// Sends close_notify once, without waiting for the peer's, when the handshake is done.
void ssl_close_notify(net_tcp_client* client);
// Releases the client's TLS object and context; the client's lock stays.
void ssl_uninit(net_tcp_client* client);
// As net_tcp_client_send and net_tcp_client_read over the client's TLS object: bytes, 0
// for "try again" (a send then retried with the same bytes and length), -1 for an error
// or the end (reported, the errno kept for net_tcp_client_get_error).
int ssl_client_send(net_tcp_client* client, const void* data, int len);
int ssl_client_read(net_tcp_client* client, void* buf, int size);
// The re-read rule's two halves. The socket announces a read event; ssl_read_event starts
// it. ssl_take_unread then tells whether a read since left bytes the socket will never
// announce (decrypted bytes, or a whole record already taken from the socket), which
// calls for another read event; an incomplete record waits for the socket like any data.
void ssl_read_event(net_tcp_client* client);
bool ssl_take_unread(net_tcp_client* client);
