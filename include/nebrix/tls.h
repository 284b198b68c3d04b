#ifndef NEBRIX_TLS_H
#define NEBRIX_TLS_H

/**
 * @file nebrix/tls.h
 * @brief TLS for the TCP clients that connect actively.
 *
 * TLS for TCP clients that connect actively (net_tcp_client_open with NBX_INVALID_SOCKET).
 * One process-wide switch: once sdk_os_set_usr_flag(1) succeeded, every active open runs
 * over TLS 1.2 or later with the client certificate and key and the CA certificate of the
 * folder given to sdk_os_set_cur_path; sockets adopted from a server stay plain. The
 * server's certificate must verify against the CA certificate and, unless switched off,
 * name the address the client connected to. Call these before opening clients.
 *
 * Client links (nebrix/link.h) connect through TCP clients, so they run over TLS too.
 * Without the folder, or with a file that does not load, net_tcp_client_open() answers 0
 * and connects nothing. The handshake starts when the connection is up and goes on inside
 * the client's reads and sends. A start that fails already (the peer answered with
 * something that is not TLS, say) ends the connection at once, before any read: a report
 * with the reason, the disconnect callback, the socket released, and EPROTO from
 * net_tcp_client_get_error(). Set the key's pass phrase with sdk_os_set_ssl_passphrase()
 * rather than relying on the default.
 *
 * A send over TLS answers 0 for "try again" (the socket is full, or the handshake must hear
 * from the peer first). The retry, on the write callback, must offer the same bytes with the
 * same length: OpenSSL has already begun the record made of them, and a shorter or other
 * buffer fails the connection ("bad length"). The bytes may sit at another address.
 *
 * Example, a device link client over TLS (examples/integrators/link_client.c; its test
 * makes the certificates with openssl and runs openssl s_server in front of
 * `nebrix link echo`):
 * @include integrators/link_client.c
 */

#include "nebrix/export.h"

NBX_BEGIN_DECLS

/** Bit 0 (value 1) initialises OpenSSL and switches TLS on for good: 0, or -1 when OpenSSL
 * cannot be initialised. Without bit 0: -1, nothing changes.
 * @param flags bit 0 switches TLS on; the other bits are not used
 * @return 0 TLS on, -1 not */
NBX_API int sdk_os_set_usr_flag(int flags);

/** The folder of "ca-cert.pem", "client-cert.pem" and "client-key.pem"; the text is put
 * directly before the file names, so end it with '/'. At most 244 characters: 0, or -1
 * for a null or longer text (nothing changes).
 * @param folder the folder's path, ending with '/'
 * @return 0, or -1 for a refused text (reported) */
NBX_API int sdk_os_set_cur_path(const char* folder);

/** The pass phrase of client-key.pem (default "Quorl64739506"), at most 1023 characters: 0,
 * or -1 for a null or longer text. It is never logged.
 * @param passphrase the pass phrase
 * @return 0, or -1 for a refused text (reported without the text) */
NBX_API int sdk_os_set_ssl_passphrase(const char* passphrase);

/** 1 (the default): the server's certificate must name the IPv4 or IPv6 address the client
 * connected to. 0: any certificate that verifies against the CA certificate is taken, for
 * devices whose certificates do not carry their address. Returns 0.
 * @param on 1 checks the address, 0 does not
 * @return 0 */
NBX_API int sdk_os_set_ssl_verify_identity(int on);

/** How long a TLS handshake may take, from the connection's start (its connect callback)
 * to its end (default 30000 ms; 0: no limit). A handshake still not done then ends the
 * connection as a failed handshake does: a report naming the peer, the disconnect
 * callback, the socket released, and ETIMEDOUT from net_tcp_client_get_error(). Taken by
 * connections that start afterwards.
 * @param ms the limit in milliseconds, 0 for none
 * @return 0, or -1 for a negative value (nothing changes) */
NBX_API int sdk_os_set_ssl_handshake_timeout(int ms);

NBX_END_DECLS

#endif
