#ifndef NEBRIX_UDP_CLIENT_H
#define NEBRIX_UDP_CLIENT_H

/**
 * @file nebrix/udp_client.h
 * @brief One IPv4 datagram socket.
 *
 * A UDP client is one non-blocking IPv4 socket, made with its socket, bound once by
 * net_udp_client_open(), read by its owner with net_udp_client_read() (0: nothing
 * waiting) and written with net_udp_client_send(). It belongs to the runtime
 * (nebrix/os.h): the last sdk_os_cleanup() closes it, and destroying it stays the
 * owner's.
 *
 * Example, a datagram exchange on 127.0.0.1 (examples/runtime_timer_udp.c):
 * @include runtime_timer_udp.c
 */

#include "nebrix/export.h"

NBX_BEGIN_DECLS

/** One IPv4 datagram socket, non-blocking. Single use: created with its socket, opened
 * (bound) once, closed, destroyed. Owners read datagrams by calling net_udp_client_read;
 * the bound callbacks are stored but the dispatcher does not call them. Each event of an
 * open UDP socket (a datagram arrived, the socket became writable) reaches no owner and
 * writes an error report with an empty message to the log, as for any socket nobody
 * owns; with the default thresholds that is a line on standard error per event. */
typedef struct net_udp_client net_udp_client;
/** A callback of a UDP client (stored, never called).
 * @param client the client
 * @param arg the value bound with it
 * @return not used */
typedef int (*net_udp_client_cbk)(net_udp_client* client, void* arg);

/** Makes a client with its socket.
 * @return the client, or null when no socket or memory could be had (reported) */
NBX_API net_udp_client* net_udp_client_create(void);
/** Closes the client if it is open, and frees it.
 * @param client the client
 * @return 1, or 0 for a null client (reported) */
NBX_API int net_udp_client_destroy(net_udp_client* client);
/** ip: a dotted quad, "" for any address; port 0 for any. Other texts are refused.
 * @param client the client, not yet open
 * @param ip the local address text
 * @param port the local port
 * @return 1, or 0 for a null argument or a refused text (nothing changes) */
NBX_API int net_udp_client_set_local(net_udp_client* client, const char* ip,
                                     unsigned short port);
/** Binds the socket to the local address and has the dispatcher watch it.
 * @param client the client
 * @return 1, or 0 for a null client, an address that does not parse or a failed bind
 *         (reported) */
NBX_API int net_udp_client_open(net_udp_client* client);
/** Closes the socket (once; later calls do nothing).
 * @param client the client
 * @return 1, or 0 for a null client */
NBX_API int net_udp_client_close(net_udp_client* client);
/** Bytes sent, 0 when the socket would block, -1 on error and when ip is no dotted quad.
 * @param client the client
 * @param data the datagram
 * @param len its length, 0 or more
 * @param ip the receiver's address, a dotted quad
 * @param port the receiver's port
 * @return the bytes sent, 0 would block, -1 error */
NBX_API int net_udp_client_send(net_udp_client* client, const void* data, int len,
                                const char* ip, unsigned short port);
/** Bytes received (ip_out, 16 bytes, and *port_out get the sender), 0 when nothing is
 * waiting, -1 on error, for an empty datagram and for one larger than size.
 * @param client the client
 * @param buf receives the datagram
 * @param size bytes at buf
 * @param ip_out receives the sender's address text (16 bytes)
 * @param port_out receives the sender's port
 * @return the datagram's length, 0 nothing waiting, -1 error */
NBX_API int net_udp_client_read(net_udp_client* client, void* buf, int size, char* ip_out,
                                unsigned short* port_out);
/** Stores a read callback (never called: owners read by themselves).
 * @param client the client
 * @param cb the callback
 * @param arg its argument
 * @return 1, or 0 for a null client */
NBX_API int net_udp_client_bind_read(net_udp_client* client, net_udp_client_cbk cb, void* arg);
/** Stores a write callback (never called).
 * @param client the client
 * @param cb the callback
 * @param arg its argument
 * @return 1, or 0 for a null client */
NBX_API int net_udp_client_bind_write(net_udp_client* client, net_udp_client_cbk cb, void* arg);

NBX_END_DECLS

#endif
