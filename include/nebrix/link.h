#ifndef NEBRIX_LINK_H
#define NEBRIX_LINK_H

#include <stdint.h>

#include "nebrix/export.h"
#include "nebrix/tcp_client.h"

NBX_BEGIN_DECLS

/* The net link: a message link over one TCP client. Bytes that arrive are cut into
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
 * Results: 0 success, -1 failure (written to the log), unless a function says otherwise. */

typedef struct net_link net_link;

#define LINK_BUF_SIZE 2048   /* the receive buffer: no packet is longer */
#define LINK_MAX_PAYLOAD 1440
#define LINK_MAX_PACKET 1460 /* a command or data packet: header and payload */
#define LINK_TIMEOUT_TICKS 60

/* Packet kinds handed to the parse callback. */
#define LINK_PACK_CMD 0
#define LINK_PACK_DATA 1
#define LINK_PACK_ODNS 2
#define LINK_PACK_MOBILE 3

#define LINK_CMD_MAGIC 0xF5EAF5F1u
#define LINK_DATA_MAGIC 0xF9EAF5F1u
#define LINK_ODNS_TAG 225
#define LINK_MOBILE_MARKER "MOBILEDEVICEIRRIHEAD" /* 20 bytes, sent without terminator */

/* Wire layouts, little-endian, no padding. */
typedef struct LINK_CMD_HEAD {
    uint32_t uiMagic;      /* LINK_CMD_MAGIC */
    uint16_t usSeq;        /* low 16 bits of the sender's sequence counter */
    uint16_t usTotalLen;   /* header and payload, at most LINK_MAX_PACKET */
    uint32_t uiRemoteAddr; /* sender's peer IPv4 address as a host-order number; 0 for IPv6 */
    uint32_t uiLocalAddr;  /* sender's own IPv4 address, the same form; 0 for IPv6 */
    uint16_t usReserved;
    uint16_t usPayloadLen; /* 0..LINK_MAX_PAYLOAD */
} LINK_CMD_HEAD;

typedef struct LINK_DATA_HEAD {
    uint32_t uiMagic;     /* LINK_DATA_MAGIC */
    uint32_t uiSeq;       /* the sender's sequence counter */
    uint32_t uiLocalAddr; /* sender's own IPv4 address in network byte order; 0 for IPv6 */
    uint16_t usReserved;
    uint16_t usTotalLen;  /* header and payload, at most LINK_MAX_PACKET */
    uint32_t uiConstant;  /* 1 */
} LINK_DATA_HEAD;

/* The first 8 bytes of an ODNS packet, which is all the link reads of it. */
typedef struct ODNS_DATAPACKHEAD {
    uint32_t uiTag;  /* LINK_ODNS_TAG */
    int32_t iLength; /* the whole packet, tag included, 1..LINK_BUF_SIZE */
} ODNS_DATAPACKHEAD;

/* One whole packet: data points into the link's receive buffer and is valid only during
 * the call. Runs on the dispatcher under the link's lock (net_link_lock). Returning 999
 * has the same packet delivered once more; other results are ignored. The callback may
 * send on the link, and may close or destroy it. */
typedef int32_t (*net_link_parase_cbk)(net_link* link, void* udata, int32_t kind, char* data,
                                       int32_t len);
/* The link's client went away (the peer closed or reset, a read failed, or the client was
 * closed). Runs under the main lock; the result is ignored. */
typedef int32_t (*net_link_disconnect_cbk)(net_link* link, void* udata);

NBX_API net_link* net_link_create(void);
/* 0; a null link is 0 too. Closes and destroys the bound client, frees what is queued. */
NBX_API int net_link_destroy(net_link* link);
/* Binds the client (the link owns it from then on; its udata and its disconnect, read and
 * write callbacks become the link's). A link that already owns another client closes and
 * destroys it first; the receive buffer and the send queue start empty. */
NBX_API int net_link_set_core(net_link* link, net_tcp_client* client);
NBX_API int net_link_set_udata(net_link* link, void* udata);
/* 0, also for a null link or output (then only logged; *udata stays as it was). */
NBX_API int net_link_get_udata(net_link* link, void** udata);
NBX_API int net_link_bind_parase_protocol(net_link* link, net_link_parase_cbk cb);
NBX_API int net_link_bind_disconnect(net_link* link, net_link_disconnect_cbk cb);
/* 1 declares the client IPv6: the headers' address fields are then 0. */
NBX_API int net_link_set_ip_ver(net_link* link, int ip_ver);
NBX_API int net_link_get_ip_ver(net_link* link);
/* A non-zero type makes every read event reset the idle counter. */
NBX_API int net_link_set_type(net_link* link, int type);
NBX_API int net_link_get_type(net_link* link);
/* 1 with the client's remote address (ip_out holds 16 bytes for IPv4, 64 for IPv6) and
 * port; 0 when no client is bound; -1 for a null argument. */
NBX_API int net_link_get_remote(net_link* link, char* ip_out, unsigned short* port_out);
/* The lock the parse callback runs under: 1, or -1 for a null link. A thread holding it
 * must not destroy the link or close its client (refused with -1). */
NBX_API int net_link_lock(net_link* link);
NBX_API int net_link_unlock(net_link* link);
/* The idle counter, in ticks of the caller's choosing; time-out at LINK_TIMEOUT_TICKS. */
NBX_API int net_link_time_add(net_link* link);
NBX_API int net_link_time_add_ex(net_link* link, int n);
/* 1 once the counter reached 60, else 0 (also for a null link). */
NBX_API int net_link_check_timeout(net_link* link);
/* How many records a link's send queue holds before it is discarded: 1..20000 (default
 * 20000). 1 on success, 0 for a value out of range. */
NBX_API int sdk_os_set_max_package_buf(int num);

/* Raw bytes, no header. 0 when all went out or the rest was queued, the byte count of the
 * last queued send, or -1: nothing was sent (the connection failed; the link drops it).
 * A length of 0 sends nothing and answers 0; a negative one is refused. */
NBX_API int net_link_send_package(net_link* link, const void* data, int len);
/* One command packet of at most LINK_MAX_PAYLOAD payload bytes. */
NBX_API int net_link_send_command(net_link* link, const void* payload, int size);
/* len bytes as data packets of LINK_MAX_PAYLOAD payload bytes (the last one shorter), with
 * consecutive sequence numbers and nothing of another sender in between. -1 for len <= 0. */
NBX_API int net_link_send_data(net_link* link, const void* data, int len);

NBX_END_DECLS

#endif
