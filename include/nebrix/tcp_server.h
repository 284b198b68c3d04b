#ifndef NEBRIX_TCP_SERVER_H
#define NEBRIX_TCP_SERVER_H

/**
 * @file nebrix/tcp_server.h
 * @brief A TCP server on one port, IPv4 and IPv6.
 *
 * A server listens with an IPv4 and an IPv6 socket on one port and hands each accepted
 * socket to its accept callback, which typically adopts it into a TCP client of its own
 * (nebrix/tcp_client.h) or a link (nebrix/link.h). It needs a started runtime
 * (nebrix/os.h). Who owns what is listed with ::net_tcp_server.
 *
 * Example, an echo server that frees each client when its connection ends
 * (examples/tcp_echo.c):
 * @include tcp_echo.c
 */

#include "nebrix/export.h"

NBX_BEGIN_DECLS

/** A TCP server listening on one port with an IPv4 and an IPv6 socket (or one of them,
 * when only that family's address was given: net_tcp_server_set_local()). Connections are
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
/** The accept callback.
 * @param server the server
 * @param fd the accepted socket
 * @param arg the value bound with the callback
 * @return nonzero when the callback took the socket, 0 to have the server close it */
typedef int (*net_tcp_server_cbk)(net_tcp_server* server, int fd, void* arg);

/** Makes a closed server (listen addresses: any, port 0).
 * @return the server, or null when no memory was left (reported) */
NBX_API net_tcp_server* net_tcp_server_create(void);
/** Closes the server if it listens and frees it (the accepted clients stay connected).
 * @param server the server
 * @return 1, or 0 for a null server */
NBX_API int net_tcp_server_destroy(net_tcp_server* server);
/** IPv4 listen address (a dotted quad, default "0.0.0.0") and the port of both listeners;
 * a null ip changes only the port. A text that is no dotted quad (or 255.255.255.255) is
 * refused with 0 and changes nothing, the port included.
 *
 * Which listeners open follows the addresses given: an IPv4 address given here and no IPv6
 * address (net_tcp_server_set_local_ipv6()) listens on IPv4 only, an IPv6 address alone
 * on IPv6 only, both on both; with neither the server listens on every address of both
 * families ("0.0.0.0" and "::"). A null ip gives no address. So a server meant for the
 * local host only, given "127.0.0.1", is not reachable over IPv6 from the network.
 *
 * Port 0 lets the system pick a free port: the first listener gets one and the second is
 * opened on the same port (tried again on another one if that port is taken in the other
 * family); net_tcp_server_get_local() reports it while the server is open.
 * @param server the server
 * @param ip the IPv4 listen address, or null
 * @param port the port of both listeners, 0 for one the system picks
 * @return 1, or 0 for a null server or a refused text */
NBX_API int net_tcp_server_set_local(net_tcp_server* server, const char* ip, unsigned short port);
/** IPv6 listen address (default "0:0:0:0:0:0:0:0", the any-address); a text that is no
 * IPv6 address is refused with 0 and changes nothing. Given without an IPv4 address, the
 * server listens on IPv6 only (see net_tcp_server_set_local()).
 * @param server the server
 * @param ip the IPv6 listen address, or null to change only the port
 * @param port the port of both listeners, 0 for one the system picks
 * @return 1, or 0 for a null server or a refused text */
NBX_API int net_tcp_server_set_local_ipv6(net_tcp_server* server, const char* ip,
                                          unsigned short port);
/** The address of the family accepted last and the port; ip_out must hold 64 bytes. While
 * the server is open the port is the one its listeners got (the system's pick for port 0),
 * otherwise the port set.
 * @param server the server
 * @param ip_out receives the listen address text (64 bytes)
 * @param port_out receives the port
 * @return 1, or 0 for a null argument */
NBX_API int net_tcp_server_get_local(net_tcp_server* server, char* ip_out, unsigned short* port_out);
/** 1 while the IPv4 listener is open.
 * @param server the server
 * @return 1 listening, 0 not, -1 for a null server */
NBX_API int net_tcp_server_get_status(net_tcp_server* server);
/** Family of the connection accepted last: 1 IPv6, 0 IPv4.
 * @param server the server
 * @return 1 IPv6, 0 IPv4, -1 for a null server (reported) */
NBX_API int net_tcp_server_get_ip_ver(net_tcp_server* server);
/** The accept callback.
 * @param server the server
 * @param cb the callback; without one every accepted socket is closed
 * @param arg handed to it
 * @return 1, or 0 for a null server */
NBX_API int net_tcp_server_bind_accept(net_tcp_server* server, net_tcp_server_cbk cb, void* arg);
/** 1 when either listener opened; 0 when neither did, or when the runtime is not started
 * (sdk_os_startup).
 * @param server the server
 * @return 1 listening, 0 not (reported) */
NBX_API int net_tcp_server_open(net_tcp_server* server);
/** Stops listening; the accepted clients stay connected. A closed server stays as it is.
 * @param server the server
 * @return 1, or 0 for a null server */
NBX_API int net_tcp_server_close(net_tcp_server* server);

NBX_END_DECLS

#endif
