#ifndef NEBRIX_TCP_CLIENT_H
#define NEBRIX_TCP_CLIENT_H

#include "nebrix/export.h"

NBX_BEGIN_DECLS

/* One TCP connection on the dispatcher: an active IPv4 or IPv6 connect (optionally from a
 * fixed local address and port), or a socket a server accepted. Callbacks run on the
 * dispatcher thread under the main lock, except the connect callback of a connect that
 * completes at once and the disconnect callback of net_tcp_client_close, which run on the
 * calling thread (also under the main lock). A read callback returning -1 drops the
 * connection. Reads and sends never wait: 0 means "nothing now", -1 an error or a closed
 * connection.
 *
 * How the owner learns how a connection went:
 *  - connected: the connect callback; the status becomes NET_TCP_CLIENT_CONNECTED.
 *  - a connect that failed (refused, unreachable): the status becomes NET_TCP_CLIENT_CLOSED
 *    and the socket is released, without a callback (poll the status, or use a time-out);
 *    the client may be opened again.
 *  - the peer closed: the disconnect callback, after every byte the peer sent was read.
 *  - the peer reset the connection: a read callback whose read returns -1; returning -1
 *    from it drops the connection with the disconnect callback (a client without a read
 *    callback is dropped at once).
 * Any callback may close or destroy its own client (or another one) and return any value;
 * the library does not touch a destroyed client again. */
typedef struct net_tcp_client net_tcp_client;
typedef int (*net_tcp_client_cbk)(net_tcp_client* client, void* arg);

/* Status values. */
#define NET_TCP_CLIENT_CLOSED 0
#define NET_TCP_CLIENT_CONNECTING 1
#define NET_TCP_CLIENT_CONNECTED 2

NBX_API net_tcp_client* net_tcp_client_create(void);
NBX_API int net_tcp_client_destroy(net_tcp_client* client);
/* 1 selects IPv6 for the addresses and the next open; set it before the addresses. */
NBX_API int net_tcp_client_set_ip_ver(net_tcp_client* client, char ver);
/* Only while closed. The text must be an address of the client's family (a dotted quad for
 * IPv4, an inet_pton text for IPv6); others are refused with 0 and change nothing. For the
 * local address "" means any address (port 0: any port). */
NBX_API int net_tcp_client_set_remote(net_tcp_client* client, const char* ip, unsigned short port);
/* Copies 64 bytes (IPv6) or 16 bytes (IPv4) into ip_out. */
NBX_API int net_tcp_client_get_remote(net_tcp_client* client, char* ip_out, unsigned short* port_out);
NBX_API int net_tcp_client_set_local(net_tcp_client* client, const char* ip, unsigned short port);
NBX_API int net_tcp_client_get_local(net_tcp_client* client, char* ip_out, unsigned short* port_out);
NBX_API int net_tcp_client_get_status(net_tcp_client* client);
/* fd NBX_INVALID_SOCKET (-1) connects to the remote address; any other fd is adopted (a
 * connected stream socket a server accepted; set the IP version first to match it). 0 when
 * the client is not closed, an address does not parse for the family, or a socket call
 * fails (reported with its errno): nothing is left open then. An adopted socket belongs to
 * the client from then on: closing or destroying the client closes it. */
NBX_API int net_tcp_client_open(net_tcp_client* client, int fd);
NBX_API int net_tcp_client_close(net_tcp_client* client);
NBX_API int net_tcp_client_send(net_tcp_client* client, const void* data, int len);
NBX_API int net_tcp_client_read(net_tcp_client* client, void* buf, int size);
NBX_API int net_tcp_client_set_udata(net_tcp_client* client, void* udata);
NBX_API void* net_tcp_client_get_udata(net_tcp_client* client);
NBX_API int net_tcp_client_bind_connect(net_tcp_client* client, net_tcp_client_cbk cb, void* arg);
NBX_API int net_tcp_client_bind_disconnect(net_tcp_client* client, net_tcp_client_cbk cb, void* arg);
NBX_API int net_tcp_client_bind_read(net_tcp_client* client, net_tcp_client_cbk cb, void* arg);
NBX_API int net_tcp_client_bind_write(net_tcp_client* client, net_tcp_client_cbk cb, void* arg);
/* Sets SO_RCVBUF. 0 also pauses read callbacks; a positive length resumes them and
 * delivers a read event at once. */
NBX_API int net_tcp_client_set_rcvbuf_len(net_tcp_client* client, int len);

NBX_END_DECLS

#endif
