#ifndef NEBRIX_UDP_CLIENT_H
#define NEBRIX_UDP_CLIENT_H

#include "nebrix/export.h"

NBX_BEGIN_DECLS

/* One IPv4 datagram socket, non-blocking. Single use: created with its socket, opened
 * (bound) once, closed, destroyed. Owners read datagrams by calling net_udp_client_read;
 * the bound callbacks are stored but the dispatcher does not call them. Each event of an
 * open UDP socket (a datagram arrived, the socket became writable) reaches no owner and
 * writes an error report with an empty message to the log, as for any socket nobody
 * owns; with the default thresholds that is a line on standard error per event. */
typedef struct net_udp_client net_udp_client;
typedef int (*net_udp_client_cbk)(net_udp_client* client, void* arg);

NBX_API net_udp_client* net_udp_client_create(void);
NBX_API int net_udp_client_destroy(net_udp_client* client);
/* ip: a dotted quad, "" for any address; port 0 for any. Other texts are refused. */
NBX_API int net_udp_client_set_local(net_udp_client* client, const char* ip,
                                     unsigned short port);
NBX_API int net_udp_client_open(net_udp_client* client);
NBX_API int net_udp_client_close(net_udp_client* client);
/* Bytes sent, 0 when the socket would block, -1 on error and when ip is no dotted quad. */
NBX_API int net_udp_client_send(net_udp_client* client, const void* data, int len,
                                const char* ip, unsigned short port);
/* Bytes received (ip_out, 16 bytes, and *port_out get the sender), 0 when nothing is
 * waiting, -1 on error, for an empty datagram and for one larger than size. */
NBX_API int net_udp_client_read(net_udp_client* client, void* buf, int size, char* ip_out,
                                unsigned short* port_out);
NBX_API int net_udp_client_bind_read(net_udp_client* client, net_udp_client_cbk cb, void* arg);
NBX_API int net_udp_client_bind_write(net_udp_client* client, net_udp_client_cbk cb, void* arg);

NBX_END_DECLS

#endif
