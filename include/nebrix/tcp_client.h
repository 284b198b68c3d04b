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
 * connection. */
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
/* Only while closed. IPv4 texts hold at most 15 characters, IPv6 texts at most 63. */
NBX_API int net_tcp_client_set_remote(net_tcp_client* client, const char* ip, unsigned short port);
/* Copies 64 bytes (IPv6) or 16 bytes (IPv4) into ip_out. */
NBX_API int net_tcp_client_get_remote(net_tcp_client* client, char* ip_out, unsigned short* port_out);
NBX_API int net_tcp_client_set_local(net_tcp_client* client, const char* ip, unsigned short port);
NBX_API int net_tcp_client_get_local(net_tcp_client* client, char* ip_out, unsigned short* port_out);
NBX_API int net_tcp_client_get_status(net_tcp_client* client);
/* fd NBX_INVALID_SOCKET (-1) connects to the remote address; any other fd is adopted (a
 * socket a server accepted; set the IP version first to match it). */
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
