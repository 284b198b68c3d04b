// The send path of a link: submissions that never wait (what the socket does not take is
// queued and leaves, oldest first, on the next submission or write event), and the framed
// command and data packets built on them. mtx_send covers a whole packet, the sequence
// number stamped into it included, so packets of two senders never interleave.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/report.h"
#include "link/link_impl.h"
#include "nebrix/log.h"
#include "nebrix/tcp_client.h"

static_assert(sizeof(LINK_CMD_HEAD) == 20);
static_assert(offsetof(LINK_CMD_HEAD, usSeq) == 4);
static_assert(offsetof(LINK_CMD_HEAD, usTotalLen) == 6);
static_assert(offsetof(LINK_CMD_HEAD, uiRemoteAddr) == 8);
static_assert(offsetof(LINK_CMD_HEAD, uiLocalAddr) == 12);
static_assert(offsetof(LINK_CMD_HEAD, usReserved) == 16);
static_assert(offsetof(LINK_CMD_HEAD, usPayloadLen) == 18);
static_assert(sizeof(LINK_DATA_HEAD) == 20);
static_assert(offsetof(LINK_DATA_HEAD, uiSeq) == 4);
static_assert(offsetof(LINK_DATA_HEAD, uiLocalAddr) == 8);
static_assert(offsetof(LINK_DATA_HEAD, usReserved) == 12);
static_assert(offsetof(LINK_DATA_HEAD, usTotalLen) == 14);
static_assert(offsetof(LINK_DATA_HEAD, uiConstant) == 16);
static_assert(sizeof(ODNS_DATAPACKHEAD) == 8);
static_assert(offsetof(ODNS_DATAPACKHEAD, iLength) == 4);

namespace {

constexpr int kMaxPackageBuf = 20000;
std::atomic<int> s_max_package_buf{kMaxPackageBuf};

// One queued submission, allocated with its bytes behind it.
struct send_buf {
    int32_t len;   // bytes still to send
    char* data;    // the next of them
    bool started;  // part of the submission already went to the client
    char* bytes() { return reinterpret_cast<char*>(this + 1); }
};

send_buf* record_at(adt_dlist_node* node) {
    return *static_cast<send_buf**>(adt_dlist_getdata(node));
}

struct SendLock {
    explicit SendLock(net_link* l) : link(l) { sdk_mutex_lock(link->mtx_send); }
    ~SendLock() { sdk_mutex_unlock(link->mtx_send); }
    SendLock(const SendLock&) = delete;
    SendLock& operator=(const SendLock&) = delete;
    net_link* link;
};

int client_send(net_link* link, const char* data, int len) {
    if (!link->client) return -1;
    return net_tcp_client_send(link->client, data, len);
}

}  // namespace

namespace nbx::link {

int max_package_buf() { return s_max_package_buf.load(std::memory_order_relaxed); }

void discard_queue(net_link* link) {
    adt_dlist* list = link->send_buf_ls;
    for (adt_dlist_node* n = adt_dlist_head(list); n; n = adt_dlist_delete_ex(list, n))
        std::free(record_at(n));
}

}  // namespace nbx::link

using nbx::link::discard_queue;

// Appends bytes offset..len-1 of data to the queue: 0, or -1 with the queue unchanged.
int net_link_put_in_send_ls(net_link* link, const void* data, int len, int offset) {
    if (!link || !data) {
        NBX_REPORT("param NULL");
        return -1;
    }
    if (offset < 0 || offset >= len) return 0;
    const int n = len - offset;
    auto* rec = static_cast<send_buf*>(std::malloc(sizeof(send_buf) + static_cast<std::size_t>(n)));
    if (!rec) {
        NBX_REPORT("malloc faild");
        return -1;
    }
    rec->len = n;
    rec->data = rec->bytes();
    rec->started = offset > 0;
    std::memcpy(rec->data, static_cast<const char*>(data) + offset, static_cast<std::size_t>(n));
    if (!adt_dlist_add(link->send_buf_ls, nullptr, &rec)) {
        std::free(rec);
        NBX_REPORT("malloc faild");
        return -1;
    }
    return 0;
}

// The queue flush, with mtx_send held: the result of the last send (0 when the queue was
// empty or the socket would block). After a hard failure the queue is discarded, so -1
// always means "not sent".
int net_link_send_buffer_data(net_link* link) {
    if (!link) {
        NBX_REPORT("NULL == link");
        return -1;
    }
    int r = 0;
    adt_dlist* list = link->send_buf_ls;
    while (adt_dlist_node* head = adt_dlist_head(list)) {
        send_buf* rec = record_at(head);
        r = client_send(link, rec->data, rec->len);
        if (r < 0) {
            discard_queue(link);
            return -1;
        }
        if (r == 0) break;
        if (r == rec->len) {
            adt_dlist_delete(list, head);
            std::free(rec);
            continue;
        }
        rec->data += r;
        rec->len -= r;
        rec->started = true;
        break;
    }
    return r;
}

namespace {

// At the limit the queue is thrown away, except a head record the client already took a
// part of: the peer is inside that packet, and (over TLS) a send that asked to be retried
// must be retried with the same bytes.
void overflow(net_link* link, int count) {
    adt_dlist* list = link->send_buf_ls;
    adt_dlist_node* n = adt_dlist_head(list);
    if (n && record_at(n)->started) n = adt_dlist_next(n);
    while (n) {
        std::free(record_at(n));
        n = adt_dlist_delete_ex(list, n);
    }
    char ip[64] = "";
    unsigned short port = 0;
    net_link_get_remote(link, ip, &port);
    NBX_REPORT_IN("net_link_send_package", "net_link_send_package buffer overflow %d, this %p, ip = %s, port = %d",
                  count, static_cast<void*>(link), ip, port);
}

// One submission, with mtx_send held.
int submit(net_link* link, const char* data, int len) {
    if (len == 0) return 0;
    const int count = adt_dlist_size(link->send_buf_ls);
    if (count >= nbx::link::max_package_buf()) overflow(link, count);
    if (adt_dlist_empty(link->send_buf_ls)) {
        int r = client_send(link, data, len);
        if (r < 0) return -1;
        if (r < len && net_link_put_in_send_ls(link, data, len, r) != 0) return -1;
    } else if (net_link_put_in_send_ls(link, data, len, 0) != 0) {
        return -1;
    }
    return net_link_send_buffer_data(link);
}

// The IPv4 addresses of the link's connection as host-order numbers, read once per
// connection; 0 for an IPv6 link, and for a client that is IPv6 whatever ip_ver says.
void addresses(net_link* link, uint32_t* remote, uint32_t* local) {
    *remote = *local = 0;
    if (link->ip_ver == 1 || !link->client) return;
    // While connecting the remote address is the one set and the local one the socket's.
    if (net_tcp_client_get_status(link->client) == NET_TCP_CLIENT_CLOSED) return;
    // Texts of up to 64 bytes: an IPv6 client returns those whatever ip_ver says.
    char remote_ip[64] = "", local_ip[64] = "";
    unsigned short port = 0;
    net_tcp_client_get_remote(link->client, remote_ip, &port);
    net_tcp_client_get_local(link->client, local_ip, &port);
    in_addr a{};
    if (inet_pton(AF_INET, remote_ip, &a) == 1) *remote = ntohl(a.s_addr);
    if (inet_pton(AF_INET, local_ip, &a) == 1) *local = ntohl(a.s_addr);
}

void cached_addresses(net_link* link, uint32_t* remote, uint32_t* local) {
    if (!link->addr_known) {
        addresses(link, &link->addr_remote, &link->addr_local);
        // Kept once the connection is up; set_core starts a new connection afresh.
        if (link->client && net_tcp_client_get_status(link->client) == NET_TCP_CLIENT_CONNECTED)
            link->addr_known = true;
    }
    *remote = link->addr_remote;
    *local = link->addr_local;
}

void put16(char* p, uint16_t v) { std::memcpy(p, &v, sizeof v); }
void put32(char* p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

// One framed packet: head fills the 20-byte header (with the sequence number stamped under
// the same hold of mtx_send that submits the packet), the payload follows it.
template <class Head>
int send_packet(net_link* link, const void* payload, int size, const char* function, Head head) {
    char packet[LINK_MAX_PACKET] = {};
    SendLock lock(link);
    uint32_t remote, local;
    cached_addresses(link, &remote, &local);
    head(packet, link->seq++, remote, local);
    std::memcpy(packet + 20, payload, static_cast<std::size_t>(size));
    int r = submit(link, packet, size + 20);
    if (r < 0) NBX_REPORT_IN(function, "net_link_send_package failed");
    return r;
}

}  // namespace

// One data packet of at most 1440 payload bytes, header and payload as one submission.
int net_link_package_send_data(net_link* link, const void* data, int size) {
    if (!link || !data) {
        NBX_REPORT("param NULL");
        return -1;
    }
    if (size < 0 || size > LINK_MAX_PAYLOAD) {
        NBX_REPORT("net_link_package_send_data invalid size %d", size);
        return -1;
    }
    return send_packet(link, data, size, __func__,
                       [size](char* h, uint32_t seq, uint32_t, uint32_t local) {
                           put32(h + 0, LINK_DATA_MAGIC);
                           put32(h + 4, seq);
                           put32(h + 8, htonl(local));
                           put16(h + 14, static_cast<uint16_t>(size + 20));
                           put32(h + 16, 1);
                       });
}

extern "C" {

NBX_API int sdk_os_set_max_package_buf(int num) {
    if (num < 1 || num > kMaxPackageBuf) {
        NBX_REPORT("sdk_os_set_max_package_buf Illegal num = %d", num);
        return 0;
    }
    s_max_package_buf.store(num, std::memory_order_relaxed);
    return 1;
}

NBX_API int net_link_send_package(net_link* link, const void* data, int len) {
    if (!link || !data) {
        NBX_REPORT("param NULL");
        return -1;
    }
    if (len < 0) {
        NBX_REPORT("net_link_send_package invalid size %d", len);
        return -1;
    }
    SendLock lock(link);
    return submit(link, static_cast<const char*>(data), len);
}

NBX_API int net_link_send_command(net_link* link, const void* payload, int size) {
    if (!link || !payload) {
        NBX_REPORT("param NULL");
        return -1;
    }
    if (size < 0 || size > LINK_MAX_PAYLOAD) {
        NBX_REPORT("net_link_send_command invalid size %d", size);
        return -1;
    }
    return send_packet(link, payload, size, __func__,
                       [size](char* h, uint32_t seq, uint32_t remote, uint32_t local) {
                           put32(h + 0, LINK_CMD_MAGIC);
                           put16(h + 4, static_cast<uint16_t>(seq));
                           put16(h + 6, static_cast<uint16_t>(size + 20));
                           put32(h + 8, remote);
                           put32(h + 12, local);
                           put16(h + 18, static_cast<uint16_t>(size));
                       });
}

NBX_API int net_link_send_data(net_link* link, const void* data, int len) {
    if (!link || !data) {
        NBX_REPORT("param NULL");
        return -1;
    }
    if (len <= 0) return -1;
    const char* p = static_cast<const char*>(data);
    int result = -1;
    // The whole series under one hold: its sequence numbers are consecutive.
    SendLock lock(link);
    for (int off = 0; off < len; off += LINK_MAX_PAYLOAD) {
        int n = len - off < LINK_MAX_PAYLOAD ? len - off : LINK_MAX_PAYLOAD;
        result = net_link_package_send_data(link, p + off, n);
        if (result < 0) {
            NBX_REPORT("net_link_package_send_data failed");
            return result;
        }
    }
    return result;
}

}  // extern "C"

int net_client_write(net_tcp_client* client, void*) {
    if (!client) {
        NBX_REPORT("param NULL");
        return -1;
    }
    auto* link = static_cast<net_link*>(net_tcp_client_get_udata(client));
    if (!link) {
        NBX_REPORT("NULL == link");
        return -1;
    }
    SendLock lock(link);
    net_link_send_buffer_data(link);
    return 0;
}
