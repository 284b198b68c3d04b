#ifndef NEBRIX_LINK_H
#define NEBRIX_LINK_H

/**
 * @file nebrix/link.h
 * @brief The net link: framed packets over one TCP client.
 *
 * The net link: a message link over one TCP client. Bytes that arrive are cut into
 * protocol packets (command and data packets with a 20-byte header, length-prefixed ODNS
 * packets, "MOBILEDEVICEIRRIHEAD" packets) and each whole packet is handed to the parse
 * callback; sends never wait: what the socket does not take is queued and leaves, in
 * order, on the next send or write event.
 *
 * Use: net_link_create, net_tcp_client_create (+ set_remote, or an accepted socket),
 * net_link_set_core(link, client) (the link owns the client from then on), bind the parse
 * (and disconnect) callback, net_tcp_client_open. The link's callbacks run on the
 * dispatcher thread. net_link_destroy closes and destroys the client too. Do not call
 * destroy while another thread uses the same link.
 *
 * Results: 0 success, -1 failure (written to the log), unless a function says otherwise.
 *
 * Example, a device end that answers every command packet and a client link that sends a
 * command and a data series, on 127.0.0.1 (examples/link.c):
 * @include link.c
 *
 * A whole device link client, plain or over TLS (nebrix/tls.h), that sends a command and
 * prints the replies is examples/integrators/link_client.c.
 */

#include <stdint.h>

#include "nebrix/export.h"
#include "nebrix/tcp_client.h"

NBX_BEGIN_DECLS

/** A net link: the framing, the send queue and the callbacks over one TCP client. */
typedef struct net_link net_link;

#define LINK_BUF_SIZE 2048   /**< the receive buffer: no packet is longer */
#define LINK_MAX_PAYLOAD 1440 /**< payload bytes of a command or data packet */
#define LINK_MAX_PACKET 1460 /**< a command or data packet: header and payload */
#define LINK_TIMEOUT_TICKS 60 /**< the idle count at which net_link_check_timeout() says 1 */

/** @name Packet kinds
 * Packet kinds handed to the parse callback.
 * @{ */
#define LINK_PACK_CMD 0    /**< a command packet: LINK_CMD_HEAD, then the payload */
#define LINK_PACK_DATA 1   /**< a data packet: LINK_DATA_HEAD, then the payload */
#define LINK_PACK_ODNS 2   /**< an ODNS packet: ODNS_DATAPACKHEAD, then the rest */
#define LINK_PACK_MOBILE 3 /**< a packet starting with LINK_MOBILE_MARKER */
/** @} */

/** @name Wire markers
 * The first bytes that tell the packet kinds apart.
 * @{ */
#define LINK_CMD_MAGIC 0xF5EAF5F1u  /**< LINK_CMD_HEAD::uiMagic */
#define LINK_DATA_MAGIC 0xF9EAF5F1u /**< LINK_DATA_HEAD::uiMagic */
#define LINK_ODNS_TAG 225           /**< ODNS_DATAPACKHEAD::uiTag */
#define LINK_MOBILE_MARKER "MOBILEDEVICEIRRIHEAD" /**< 20 bytes, sent without terminator */
/** @} */

/** Wire layouts, little-endian, no padding. The header of a command packet. */
typedef struct LINK_CMD_HEAD {
    uint32_t uiMagic;      /**< LINK_CMD_MAGIC */
    uint16_t usSeq;        /**< low 16 bits of the sender's sequence counter */
    uint16_t usTotalLen;   /**< header and payload, at most LINK_MAX_PACKET */
    uint32_t uiRemoteAddr; /**< sender's peer IPv4 address as a host-order number; 0 for IPv6 */
    uint32_t uiLocalAddr;  /**< sender's own IPv4 address, the same form; 0 for IPv6 */
    uint16_t usReserved;   /**< 0 */
    uint16_t usPayloadLen; /**< 0..LINK_MAX_PAYLOAD */
} LINK_CMD_HEAD;

/** The header of a data packet (wire layout, little-endian, no padding). */
typedef struct LINK_DATA_HEAD {
    uint32_t uiMagic;     /**< LINK_DATA_MAGIC */
    uint32_t uiSeq;       /**< the sender's sequence counter */
    uint32_t uiLocalAddr; /**< sender's own IPv4 address in network byte order; 0 for IPv6 */
    uint16_t usReserved;  /**< 0 */
    uint16_t usTotalLen;  /**< header and payload, at most LINK_MAX_PACKET */
    uint32_t uiConstant;  /**< 1 */
} LINK_DATA_HEAD;

/** The first 8 bytes of an ODNS packet, which is all the link reads of it. */
typedef struct ODNS_DATAPACKHEAD {
    uint32_t uiTag;  /**< LINK_ODNS_TAG */
    int32_t iLength; /**< the whole packet, tag included, 1..LINK_BUF_SIZE */
} ODNS_DATAPACKHEAD;

/** One whole packet: data points into the link's receive buffer and is valid only during
 * the call. Runs on the dispatcher under the link's lock (net_link_lock). Returning 999
 * has the same packet delivered once more; other results are ignored. The callback may
 * send on the link, and may close or destroy it.
 * @param link the link
 * @param udata the link's value (net_link_set_udata())
 * @param kind LINK_PACK_CMD, LINK_PACK_DATA, LINK_PACK_ODNS or LINK_PACK_MOBILE (0 for
 *        anything else)
 * @param data the packet, header included; copy headers out before reading their fields
 * @param len the packet's length
 * @return 999 to have the packet delivered again; other values are ignored */
typedef int32_t (*net_link_parase_cbk)(net_link* link, void* udata, int32_t kind, char* data,
                                       int32_t len);
/** The link's client went away (the peer closed or reset, a read failed, or the client was
 * closed). Runs under the main lock; the result is ignored.
 * @param link the link; the callback may destroy it
 * @param udata the link's value (net_link_set_udata())
 * @return not used */
typedef int32_t (*net_link_disconnect_cbk)(net_link* link, void* udata);
/** The link's send queue was sent empty (it held bytes, and the last of them went to the
 * socket). Runs on the dispatcher under the main lock; the result is ignored.
 * @param link the link; the callback may send on it, and may destroy it
 * @param udata the link's value (net_link_set_udata())
 * @return not used */
typedef int32_t (*net_link_drained_cbk)(net_link* link, void* udata);

/** Makes a link without a client.
 * @return the link, or null when no memory was left (reported) */
NBX_API net_link* net_link_create(void);
/** 0; a null link is 0 too. Closes and destroys the bound client, frees what is queued.
 * Allowed from the link's own callbacks; refused (-1) on a thread that holds
 * net_link_lock() outside them. Sends already inside the link on other threads are waited
 * for and return as usual; a send that starts after the destroy uses a freed link.
 * @param link the link, or null
 * @return 0, or -1 when refused */
NBX_API int net_link_destroy(net_link* link);
/** Binds the client (the link owns it from then on; its udata and its disconnect, read and
 * write callbacks become the link's). A link that already owns another client closes and
 * destroys it first; the receive buffer and the send queue start empty. Binding the same
 * client again keeps a packet the client was already given a part of (the peer is inside
 * it), and keeps the receive buffer while the connection is open.
 * Refused (-1, reported) from the link's own parse callback (the receive pass still uses
 * the buffer and the client: rebind after it returns), on a thread that holds
 * net_link_lock() without the main lock, and once the link's runtime was cleaned up.
 * @param link the link
 * @param client the client, closed or about to be opened
 * @return 0, or -1 for a null argument or a refusal */
NBX_API int net_link_set_core(net_link* link, net_tcp_client* client);
/** A value of the owner's, handed to the link's callbacks.
 * @param link the link
 * @param udata the value
 * @return 0, or -1 for a null link */
NBX_API int net_link_set_udata(net_link* link, void* udata);
/** 0, also for a null link or output (then only logged; *udata stays as it was).
 * @param link the link
 * @param udata receives the value net_link_set_udata() kept
 * @return 0 */
NBX_API int net_link_get_udata(net_link* link, void** udata);
/** The callback that receives every whole packet.
 * @param link the link
 * @param cb the callback, or null for none
 * @return 0, or -1 for a null link */
NBX_API int net_link_bind_parase_protocol(net_link* link, net_link_parase_cbk cb);
/** The callback for the end of the connection.
 * @param link the link
 * @param cb the callback, or null for none
 * @return 0, or -1 for a null link */
NBX_API int net_link_bind_disconnect(net_link* link, net_link_disconnect_cbk cb);
/** 1 declares the client IPv6: the headers' address fields are then 0.
 * @param link the link
 * @param ip_ver 1 IPv6, 0 IPv4
 * @return 0, or -1 for a null link */
NBX_API int net_link_set_ip_ver(net_link* link, int ip_ver);
/** The IP version net_link_set_ip_ver() declared.
 * @param link the link
 * @return 1 IPv6, 0 IPv4, or -1 for a null link */
NBX_API int net_link_get_ip_ver(net_link* link);
/** A non-zero type makes every read event reset the idle counter.
 * @param link the link
 * @param type 0, or nonzero to reset the counter on reads
 * @return 0, or -1 for a null link */
NBX_API int net_link_set_type(net_link* link, int type);
/** The type net_link_set_type() set.
 * @param link the link
 * @return the type, or -1 for a null link */
NBX_API int net_link_get_type(net_link* link);
/** 1 with the client's remote address (ip_out holds 16 bytes for IPv4, 64 for IPv6) and
 * port; 0 when no client is bound; -1 for a null argument.
 * @param link the link
 * @param ip_out receives the remote address text (16 or 64 bytes)
 * @param port_out receives the remote port
 * @return 1, 0 or -1 as above */
NBX_API int net_link_get_remote(net_link* link, char* ip_out, unsigned short* port_out);
/** The lock the parse callback runs under: 1, or -1 for a null link. Re-entrant. The
 * dispatcher takes it while holding the main lock, so a thread that holds it without the
 * main lock is refused every call that would wait for the dispatcher: net_link_destroy()
 * and net_link_set_core() (-1), and net_tcp_client_open, _close, _destroy and
 * _set_rcvbuf_len on any client (0), each with a report.
 * @param link the link
 * @return 1, or -1 for a null link */
NBX_API int net_link_lock(net_link* link);
/** Releases net_link_lock() once.
 * @param link the link
 * @return 1, or -1 for a null link */
NBX_API int net_link_unlock(net_link* link);
/** The idle counter, in ticks of the caller's choosing; time-out at LINK_TIMEOUT_TICKS.
 * This one adds 1.
 * @param link the link
 * @return 0, or -1 for a null link */
NBX_API int net_link_time_add(net_link* link);
/** Adds n to the idle counter, which stops at the limits of an int instead of wrapping.
 * @param link the link
 * @param n the ticks to add (negative ones count back)
 * @return 0, or -1 for a null link */
NBX_API int net_link_time_add_ex(net_link* link, int n);
/** 1 once the counter reached 60, else 0 (also for a null link).
 * @param link the link
 * @return 1 timed out, 0 not */
NBX_API int net_link_check_timeout(net_link* link);
/** How many records a link's send queue holds before it is discarded: 1..20000 (default
 * 20000). 1 on success, 0 for a value out of range.
 * @param num the limit, 1 to 20000, for every link of the process
 * @return 1, or 0 for a value out of range (reported) */
NBX_API int sdk_os_set_max_package_buf(int num);

/** Raw bytes, no header. 0 when all went out or the rest was queued, the byte count of the
 * last queued send, or -1: nothing was sent (the connection failed; the link drops it).
 * A length of 0 sends nothing and answers 0; a negative one is refused. Once the queue
 * holds sdk_os_set_max_package_buf() records, a submission first throws the waiting ones
 * away (reported with their byte count, and counted by net_link_get_discarded()), except a
 * packet the client was already given a part of. Every send is refused (-1, reported) once
 * the runtime the link was set up in has been cleaned up (sdk_os_cleanup()).
 * @param link the link
 * @param data the bytes
 * @param len their count
 * @return 0, a byte count, or -1 as above */
NBX_API int net_link_send_package(net_link* link, const void* data, int len);
/** One command packet of at most LINK_MAX_PAYLOAD payload bytes.
 * @param link the link
 * @param payload the payload
 * @param size its length, 0 to LINK_MAX_PAYLOAD
 * @return as net_link_send_package(); -1 also for a null argument or a size out of range */
NBX_API int net_link_send_command(net_link* link, const void* payload, int size);
/** len bytes as data packets of LINK_MAX_PAYLOAD payload bytes (the last one shorter), with
 * consecutive sequence numbers and nothing of another sender in between. -1 for len <= 0,
 * and for a len whose packets, headers included, come to more than INT_MAX bytes
 * (reported; nothing is sent).
 * @param link the link
 * @param data the bytes
 * @param len their count, 1 or more
 * @return the last packet's result as net_link_send_package() gives it, or the first
 *         negative one; -1 also for a null argument or len <= 0 */
NBX_API int net_link_send_data(net_link* link, const void* data, int len);

/** Bytes waiting in the send queue (not yet taken by the socket).
 * @param link the link
 * @return the byte count, or -1 for a null link */
NBX_API int64_t net_link_get_queued(net_link* link);
/** Bytes thrown away from the send queue since the link was made: by overflows (see
 * net_link_send_package()), by a send that failed on the connection, and by a new client
 * bound with net_link_set_core().
 * @param link the link
 * @return the byte count, or -1 for a null link */
NBX_API int64_t net_link_get_discarded(net_link* link);
/** The callback for a send queue sent empty (net_link_drained_cbk).
 * @param link the link
 * @param cb the callback, or null for none
 * @return 0, or -1 for a null link */
NBX_API int net_link_bind_drained(net_link* link, net_link_drained_cbk cb);

NBX_END_DECLS

#endif
