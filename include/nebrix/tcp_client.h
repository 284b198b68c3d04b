#ifndef NEBRIX_TCP_CLIENT_H
#define NEBRIX_TCP_CLIENT_H

/**
 * @file nebrix/tcp_client.h
 * @brief One TCP connection on the dispatcher.
 *
 * A TCP client connects actively (IPv4 or IPv6, plain or over TLS, nebrix/tls.h) or adopts
 * a socket a server accepted (nebrix/tcp_server.h), and tells its owner through callbacks
 * on the dispatcher (nebrix/os.h) what happened: connected, data to read, room to write,
 * the end. Reads and sends never wait. How each end of a connection reaches the owner is
 * listed with ::net_tcp_client.
 *
 * Example, an echo server that frees each client when its connection ends, and a client
 * that sends "ping" (examples/tcp_echo.c):
 * @include tcp_echo.c
 */

#include "nebrix/export.h"

NBX_BEGIN_DECLS

/** One TCP connection on the dispatcher: an active IPv4 or IPv6 connect (optionally from a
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
 *
 * Any callback may close or destroy its own client (or another one) and return any value;
 * the library does not touch a destroyed client again. */
typedef struct net_tcp_client net_tcp_client;
/** A callback of a TCP client (connect, disconnect, read, write).
 * @param client the client
 * @param arg the value bound with the callback
 * @return for a read callback, -1 drops the connection; other results and those of the
 *         other callbacks are not used */
typedef int (*net_tcp_client_cbk)(net_tcp_client* client, void* arg);

/** @name Status values
 * What net_tcp_client_get_status() answers.
 * @{ */
#define NET_TCP_CLIENT_CLOSED 0     /**< no connection: new, closed, or a connect failed */
#define NET_TCP_CLIENT_CONNECTING 1 /**< an active connect is under way */
#define NET_TCP_CLIENT_CONNECTED 2  /**< connected (or adopted) */
/** @} */

/** Makes a closed IPv4 client.
 * @return the client, or null when no memory was left (reported) */
NBX_API net_tcp_client* net_tcp_client_create(void);
/** Closes the client if it is open (with its disconnect callback) and frees it; allowed
 * from the client's own callbacks. Refused (0, reported; nothing happens) on a thread that
 * holds a link's lock (net_link_lock) without the main lock: it would wait for the
 * dispatcher, which may be waiting for that lock.
 * @param client the client
 * @return 1, or 0 for a null client or a refusal */
NBX_API int net_tcp_client_destroy(net_tcp_client* client);
/** 1 selects IPv6 for the addresses and the next open; set it before the addresses.
 * @param client the client
 * @param ver 1 IPv6, 0 IPv4
 * @return 1, or 0 for a null client (reported) */
NBX_API int net_tcp_client_set_ip_ver(net_tcp_client* client, char ver);
/** Only while closed. The text must be an address of the client's family (a dotted quad for
 * IPv4, an inet_pton text for IPv6); others are refused with 0 and change nothing. For the
 * local address "" means any address (port 0: any port).
 * @param client the client, closed
 * @param ip the remote address text
 * @param port the remote port
 * @return 1, or 0 for a null argument, an open client or a refused text */
NBX_API int net_tcp_client_set_remote(net_tcp_client* client, const char* ip, unsigned short port);
/** Copies 64 bytes (IPv6) or 16 bytes (IPv4) into ip_out.
 * @param client the client
 * @param ip_out receives the remote address text (64 or 16 bytes)
 * @param port_out receives the remote port
 * @return 1, or 0 for a null argument */
NBX_API int net_tcp_client_get_remote(net_tcp_client* client, char* ip_out, unsigned short* port_out);
/** The local address to connect from, as net_tcp_client_set_remote() takes addresses ("":
 * any address; port 0: any port).
 * @param client the client, closed
 * @param ip the local address text
 * @param port the local port
 * @return 1, or 0 for a null argument, an open client or a refused text */
NBX_API int net_tcp_client_set_local(net_tcp_client* client, const char* ip, unsigned short port);
/** The socket's local address (as the system reports it while connected; else the one
 * set), copied like net_tcp_client_get_remote().
 * @param client the client
 * @param ip_out receives the local address text (64 or 16 bytes)
 * @param port_out receives the local port
 * @return 1, or 0 for a null argument */
NBX_API int net_tcp_client_get_local(net_tcp_client* client, char* ip_out, unsigned short* port_out);
/** The connection's state.
 * @param client the client
 * @return NET_TCP_CLIENT_CLOSED, NET_TCP_CLIENT_CONNECTING or NET_TCP_CLIENT_CONNECTED;
 *         -1 for a null client */
NBX_API int net_tcp_client_get_status(net_tcp_client* client);
/** fd NBX_INVALID_SOCKET (-1) connects to the remote address; any other fd is adopted (a
 * connected stream socket a server accepted; set the IP version first to match it). 0 when
 * the client is not closed, an address does not parse for the family, or a socket call
 * fails (reported with its errno): nothing is left open then. An adopted socket belongs to
 * the client from then on: closing or destroying the client closes it. Refused (0,
 * reported) under a link's lock as net_tcp_client_destroy() is.
 * @param client the client, closed
 * @param fd NBX_INVALID_SOCKET to connect, or the accepted socket to adopt
 * @return 1 connecting or connected, 0 refused */
NBX_API int net_tcp_client_open(net_tcp_client* client, int fd);
/** Ends the connection (its disconnect callback runs on this thread) and releases the
 * socket; the client may be opened again. A closed client stays as it is. Refused (0,
 * reported) under a link's lock as net_tcp_client_destroy() is.
 * @param client the client
 * @return 1, or 0 for a null client or a refusal */
NBX_API int net_tcp_client_close(net_tcp_client* client);
/** Sends what the socket takes now; the owner keeps the rest and sends it again on the
 * write callback. Over TLS (nebrix/tls.h) a send that answered 0 must be retried with the
 * same bytes and the same length (they may sit at another address): a queue keeps such a
 * buffer at its head until a send took it whole.
 * @param client the client
 * @param data the bytes
 * @param len their count
 * @return the bytes taken, 0 while connecting or when the socket would block, -1 for an
 *         error, a closed client, a null argument or a negative length */
NBX_API int net_tcp_client_send(net_tcp_client* client, const void* data, int len);
/** Reads what has arrived.
 * @param client the client, connected
 * @param buf receives the bytes
 * @param size bytes at buf
 * @return the bytes read, 0 when nothing is waiting, -1 at the end of the connection, for
 *         an error (a reset), a client not connected or a null argument */
NBX_API int net_tcp_client_read(net_tcp_client* client, void* buf, int size);
/** @name Noticing a peer that vanished
 * A peer that vanishes without a reset (power cut, cable pulled, a firewall that drops) is
 * never heard from again: without these the connection stays up, and sends succeed, for
 * as long as one waits. With keepalive the kernel probes a silent connection; with a user
 * timeout it gives up on sent bytes that stay unacknowledged. A connection the kernel gave
 * up on ends as a failed read does: a report with the reason, a read callback whose read
 * returns -1 (returning -1 from it drops the connection with the disconnect callback),
 * ETIMEDOUT from net_tcp_client_get_error(). The user timeout also bounds a connect whose
 * SYNs go unanswered. A link's own idle count (net_link_time_add(),
 * net_link_check_timeout()) is the other way, for protocols with a heartbeat.
 * @{ */
/** TCP keepalive for the client's sockets: taken by the next open, and at once by an open
 * client. idle_s 0 switches it off (the default).
 * @param client the client
 * @param idle_s seconds of silence before the first probe, 0 for no keepalive
 * @param interval_s seconds between probes (0: the system's value)
 * @param count unanswered probes after which the connection fails (0: the system's value)
 * @return 1, or -1 for a null client, a negative value (nothing changes) or a socket that
 *         refused the option (reported) */
NBX_API int net_tcp_client_set_keepalive(net_tcp_client* client, int idle_s, int interval_s,
                                         int count);
/** TCP_USER_TIMEOUT for the client's sockets: how long sent bytes (or a connect's SYNs) may
 * stay unacknowledged before the connection fails; taken by the next open, and at once by
 * an open client. 0 keeps the system's rule (the default).
 * @param client the client
 * @param ms the limit in milliseconds, 0 for the system's rule
 * @return 1, or -1 for a null client, a negative value (nothing changes) or a socket that
 *         refused the option (reported) */
NBX_API int net_tcp_client_set_user_timeout(net_tcp_client* client, int ms);
/** The keepalive every client created afterwards starts with (as
 * net_tcp_client_set_keepalive(); default off).
 * @param idle_s seconds of silence before the first probe, 0 for no keepalive
 * @param interval_s seconds between probes (0: the system's value)
 * @param count unanswered probes after which the connection fails (0: the system's value)
 * @return 0, or -1 for a negative value (nothing changes) */
NBX_API int sdk_os_set_tcp_keepalive(int idle_s, int interval_s, int count);
/** The user timeout every client created afterwards starts with (as
 * net_tcp_client_set_user_timeout(); default 0).
 * @param ms the limit in milliseconds, 0 for the system's rule
 * @return 0, or -1 for a negative value (nothing changes) */
NBX_API int sdk_os_set_tcp_user_timeout(int ms);
/** @} */

/** Why the client's last connection attempt or connection failed: the errno of the last
 * failure (ECONNREFUSED or ETIMEDOUT for a connect, ECONNRESET for a reset, the error of a
 * failed read or send, ETIMEDOUT when the kernel's keepalive or user timeout gave up or a
 * TLS handshake passed its deadline; EPROTO for a TLS failure without a system error). An
 * open starts afresh with 0; a close the owner asked for keeps the last value.
 * @param client the client
 * @return the errno, 0 when nothing failed, -1 for a null client */
NBX_API int net_tcp_client_get_error(net_tcp_client* client);
/** A value of the owner's, kept with the client.
 * @param client the client
 * @param udata the value
 * @return 1, or 0 for a null client */
NBX_API int net_tcp_client_set_udata(net_tcp_client* client, void* udata);
/** The value net_tcp_client_set_udata() kept.
 * @param client the client
 * @return the value, or null for a null client */
NBX_API void* net_tcp_client_get_udata(net_tcp_client* client);
/** The callback for an established connection.
 * @param client the client
 * @param cb the callback, or null for none
 * @param arg handed to it
 * @return 1, or 0 for a null client */
NBX_API int net_tcp_client_bind_connect(net_tcp_client* client, net_tcp_client_cbk cb, void* arg);
/** The callback for the end of the connection (a peer's close, a drop, a close call).
 * @param client the client
 * @param cb the callback, or null for none
 * @param arg handed to it
 * @return 1, or 0 for a null client */
NBX_API int net_tcp_client_bind_disconnect(net_tcp_client* client, net_tcp_client_cbk cb, void* arg);
/** The callback for data to read (also for a reset, whose read returns -1).
 * @param client the client
 * @param cb the callback, or null for none
 * @param arg handed to it
 * @return 1, or 0 for a null client */
NBX_API int net_tcp_client_bind_read(net_tcp_client* client, net_tcp_client_cbk cb, void* arg);
/** The callback for room to write again after a send that did not go out whole.
 * @param client the client
 * @param cb the callback, or null for none
 * @param arg handed to it
 * @return 1, or 0 for a null client */
NBX_API int net_tcp_client_bind_write(net_tcp_client* client, net_tcp_client_cbk cb, void* arg);
/** Sets SO_RCVBUF. 0 also pauses read callbacks; a positive length resumes them and
 * delivers a read event at once. Refused (0, reported) under a link's lock as
 * net_tcp_client_destroy() is.
 * @param client the client
 * @param len the receive buffer's size in bytes, 0 to pause reading
 * @return 1, or 0 for a null client or a refused size (reported) */
NBX_API int net_tcp_client_set_rcvbuf_len(net_tcp_client* client, int len);

NBX_END_DECLS

#endif
