#ifndef NEBRIX_TCP_SERVER_H
#define NEBRIX_TCP_SERVER_H

#include "nebrix/export.h"

NBX_BEGIN_DECLS

/* A TCP server listening on one port with an IPv4 and an IPv6 socket. Connections are
 * accepted on every tick of the dispatcher, and also as soon as they arrive when the file
 * "select_config.json" existed in the working directory at start-up. The accept callback
 * runs on the dispatcher thread under the main lock; it returns nonzero when it took the
 * socket (for instance with net_tcp_client_open) and 0 to have it closed.
 *
 * Ownership: a client the accept callback created and opened on the socket is the
 * callback's (the application's), not the server's; the server neither tracks nor frees
 * it. Destroy it when it is done, typically from its own disconnect callback (allowed), or
 * at the latest before sdk_os_cleanup. net_tcp_server_close stops listening (the accepted
 * clients stay connected); net_tcp_server_destroy closes and frees the server. */
typedef struct net_tcp_server net_tcp_server;
typedef int (*net_tcp_server_cbk)(net_tcp_server* server, int fd, void* arg);

NBX_API net_tcp_server* net_tcp_server_create(void);
NBX_API int net_tcp_server_destroy(net_tcp_server* server);
/* IPv4 listen address (a dotted quad, default "0.0.0.0") and the port of both listeners;
 * a null ip changes only the port. A text that is no dotted quad (or 255.255.255.255) is
 * refused with 0 and changes nothing, the port included. */
NBX_API int net_tcp_server_set_local(net_tcp_server* server, const char* ip, unsigned short port);
/* IPv6 listen address (default "0:0:0:0:0:0:0:0", the any-address); a text that is no
 * IPv6 address is refused with 0 and changes nothing. */
NBX_API int net_tcp_server_set_local_ipv6(net_tcp_server* server, const char* ip,
                                          unsigned short port);
/* The address of the family accepted last; ip_out must hold 64 bytes. */
NBX_API int net_tcp_server_get_local(net_tcp_server* server, char* ip_out, unsigned short* port_out);
/* 1 while the IPv4 listener is open. */
NBX_API int net_tcp_server_get_status(net_tcp_server* server);
/* Family of the connection accepted last: 1 IPv6, 0 IPv4. */
NBX_API int net_tcp_server_get_ip_ver(net_tcp_server* server);
NBX_API int net_tcp_server_bind_accept(net_tcp_server* server, net_tcp_server_cbk cb, void* arg);
/* 1 when either listener opened; 0 when neither did, or when the runtime is not started
 * (sdk_os_startup). */
NBX_API int net_tcp_server_open(net_tcp_server* server);
NBX_API int net_tcp_server_close(net_tcp_server* server);

NBX_END_DECLS

#endif
