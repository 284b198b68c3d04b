#ifndef NEBRIX_TLS_H
#define NEBRIX_TLS_H

#include "nebrix/export.h"

NBX_BEGIN_DECLS

/* TLS for TCP clients that connect actively (net_tcp_client_open with NBX_INVALID_SOCKET).
 * One process-wide switch: once sdk_os_set_usr_flag(1) succeeded, every active open runs
 * over TLS 1.2 or later with the client certificate and key and the CA certificate of the
 * folder given to sdk_os_set_cur_path; sockets adopted from a server stay plain. The
 * server's certificate must verify against the CA certificate and, unless switched off,
 * name the address the client connected to. Call these before opening clients. */

/* Bit 0 (value 1) initialises OpenSSL and switches TLS on for good: 0, or -1 when OpenSSL
 * cannot be initialised. Without bit 0: -1, nothing changes. */
NBX_API int sdk_os_set_usr_flag(int flags);

/* The folder of "ca-cert.pem", "client-cert.pem" and "client-key.pem"; the text is put
 * directly before the file names, so end it with '/'. At most 244 characters: 0, or -1
 * for a null or longer text (nothing changes). */
NBX_API int sdk_os_set_cur_path(const char* folder);

/* The pass phrase of client-key.pem (default "Quorl64739506"), at most 1023 characters: 0,
 * or -1 for a null or longer text. It is never logged. */
NBX_API int sdk_os_set_ssl_passphrase(const char* passphrase);

/* 1 (the default): the server's certificate must name the IPv4 or IPv6 address the client
 * connected to. 0: any certificate that verifies against the CA certificate is taken, for
 * devices whose certificates do not carry their address. Returns 0. */
NBX_API int sdk_os_set_ssl_verify_identity(int on);

NBX_END_DECLS

#endif
