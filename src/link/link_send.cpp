// The send path of a link: submissions that never wait (what the socket does not take is
// queued and leaves, oldest first, on the next submission or write event), and the framed
// command and data packets built on them. mtx_send covers a whole packet, the sequence
// number stamped into it included, so packets of two senders never interleave.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/report.h"
#include "link/link_impl.h"
#include "nebrix/log.h"
#include "nebrix/tcp_client.h"
#include "net/runtime.h"
#include "net/tcp_impl.h"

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

// One queued submission, allocated with its bytes behind it. The head's state is all the
// queue knows: once the client has been given a record and did not take all of it (it took
// a part, or a TLS write answered "try again" and holds the record), that record goes out
// whole, with the same bytes, before anything behind it, and no discard drops it.
// Small submissions that queue behind one another share a record (one allocation, one
// buffer of the write for many packets); each record counts the submissions it holds.
struct send_buf {
    int32_t len;      // bytes still to send
    char* data;       // the next of them
    bool offered;     // given to the client, not taken whole: nothing is added to it
    int32_t room;     // bytes free behind the last one
    int32_t packets;  // submissions with bytes in it
    char* bytes() { return reinterpret_cast<char*>(this + 1); }
};

// A record made for a submission shorter than this has room for this many bytes.
constexpr int32_t kRecordRoom = 16384;

// The most one write offers: this many records, or about this many bytes.
constexpr int kWriteRecords = 256;
constexpr std::size_t kWriteBytes = 1024 * 1024;

// A submission from an application thread that comes this soon after the link's last
// write leaves the writing to the dispatcher, which writes everything gathered meanwhile
// in one call; a packet after a pause still goes out at once, from the caller's thread.
constexpr int64_t kBurstNs = 200'000;
// A flush left to the dispatcher that has not run after this long is not counted on.
constexpr int64_t kPostedStaleNs = 50'000'000;

send_buf* record_at(adt_dlist_node* node) {
    return *static_cast<send_buf**>(adt_dlist_getdata(node));
}

// A send's hold of mtx_send. It counts the senders inside the link, so that a destroy on
// another thread can wait until they have left; the count is the last thing a send touches.
struct SendLock {
    explicit SendLock(net_link* l) : link(l) {
        __atomic_add_fetch(&link->senders, 1, __ATOMIC_ACQ_REL);
        sdk_mutex_lock(link->mtx_send);
    }
    ~SendLock() {
        sdk_mutex_unlock(link->mtx_send);
        __atomic_sub_fetch(&link->senders, 1, __ATOMIC_ACQ_REL);
    }
    SendLock(const SendLock&) = delete;
    SendLock& operator=(const SendLock&) = delete;
    net_link* link;
};

void add_queued(net_link* link, int64_t n) { __atomic_add_fetch(&link->queued_bytes, n, __ATOMIC_ACQ_REL); }
void add_discarded(net_link* link, int64_t n) {
    __atomic_add_fetch(&link->discarded_bytes, n, __ATOMIC_ACQ_REL);
}

}  // namespace

namespace nbx::link {

int max_package_buf() { return s_max_package_buf.load(std::memory_order_relaxed); }

int64_t now_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void discard_queue(net_link* link, bool keep_offered) {
    adt_dlist* list = link->send_buf_ls;
    adt_dlist_node* n = adt_dlist_head(list);
    // Records the dispatcher is writing are the client's already.
    for (int i = 0; i < link->writing && n; ++i) n = adt_dlist_next(n);
    if (keep_offered && n && n == adt_dlist_head(list) && record_at(n)->offered) n = adt_dlist_next(n);
    int64_t dropped = 0;
    while (n) {
        send_buf* rec = record_at(n);
        dropped += rec->len;
        link->queued_packets -= rec->packets;
        std::free(rec);
        n = adt_dlist_delete_ex(list, n);
    }
    add_queued(link, -dropped);
    add_discarded(link, dropped);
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
    const char* from = static_cast<const char*>(data) + offset;
    adt_dlist* list = link->send_buf_ls;
    // Behind the last record when it has room, nobody was given it and the dispatcher is
    // not writing it.
    if (adt_dlist_node* tail = adt_dlist_end(list); tail && adt_dlist_size(list) > link->writing) {
        send_buf* last = record_at(tail);
        if (!last->offered && last->room >= n) {
            std::memcpy(last->data + last->len, from, static_cast<std::size_t>(n));
            last->len += n;
            last->room -= n;
            ++last->packets;
            ++link->queued_packets;
            add_queued(link, n);
            link->drain_pending = true;
            return 0;
        }
    }
    const int32_t cap = n < kRecordRoom ? kRecordRoom : n;
    auto* rec = static_cast<send_buf*>(std::malloc(sizeof(send_buf) + static_cast<std::size_t>(cap)));
    if (!rec) {
        NBX_REPORT("malloc faild");
        return -1;
    }
    rec->len = n;
    rec->data = rec->bytes();
    rec->offered = false;
    rec->room = cap - n;
    rec->packets = 1;
    std::memcpy(rec->data, from, static_cast<std::size_t>(n));
    if (!adt_dlist_add(list, nullptr, &rec)) {
        std::free(rec);
        NBX_REPORT("malloc faild");
        return -1;
    }
    ++link->queued_packets;
    add_queued(link, n);
    link->drain_pending = true;
    return 0;
}

namespace {

// The one write of the send path, with mtx_send held: the queue from its head, or on an
// empty queue the caller's new bytes (tail, tail_len) straight from the caller's buffer, in
// one call. Records the client took whole are freed; the first one it did not take whole
// keeps its rest and is marked offered; what it did not take of the tail is queued, marked
// offered too (the client was given it). *whole is set when everything offered was taken.
// The write's result (-1 also when the rest of the tail cannot be queued).
int write_out(net_link* link, const char* tail, int tail_len, bool* whole, bool unlocked = false) {
    iovec iov[kWriteRecords];
    int count = 0;
    std::size_t bytes = 0;
    adt_dlist* list = link->send_buf_ls;
    for (adt_dlist_node* n = adt_dlist_head(list); n && count < kWriteRecords && bytes < kWriteBytes;
         n = adt_dlist_next(n)) {
        send_buf* rec = record_at(n);
        iov[count++] = {rec->data, static_cast<std::size_t>(rec->len)};
        bytes += static_cast<std::size_t>(rec->len);
    }
    if (bytes > static_cast<std::size_t>(INT_MAX)) count = 1;  // a record holds at most INT_MAX
    const bool direct = tail && count == 0;
    if (direct) iov[count++] = {const_cast<char*>(tail), static_cast<std::size_t>(tail_len)};
    *whole = count == 0;
    if (count == 0) return 0;
    int r;
    if (unlocked && !direct) {
        // The dispatcher writes without mtx_send, so that submissions meanwhile are appended
        // instead of waiting: they see `writing` and leave the write to it, and no discard
        // touches the records it writes.
        link->writing = count;
        net_tcp_client* client = link->client;
        sdk_mutex_unlock(link->mtx_send);
        r = client ? nbx::net::client_sendv(client, iov, count) : -1;
        sdk_mutex_lock(link->mtx_send);
        link->writing = 0;
    } else {
        r = link->client ? nbx::net::client_sendv(link->client, iov, count) : -1;
    }
    if (r < 0) return r;
    link->last_write_ns = nbx::link::now_ns();
    int64_t taken = r;
    if (direct) {
        if (taken == tail_len) {
            *whole = true;
            return r;
        }
        if (net_link_put_in_send_ls(link, tail, tail_len, r) != 0) return -1;
        record_at(adt_dlist_head(list))->offered = true;
        return r;
    }
    adt_dlist_node* n = adt_dlist_head(list);
    for (int i = 0; i < count; ++i) {
        send_buf* rec = record_at(n);
        if (taken < rec->len) {
            add_queued(link, -taken);
            rec->data += taken;
            rec->len -= static_cast<int32_t>(taken);
            rec->offered = true;
            break;
        }
        taken -= rec->len;
        add_queued(link, -rec->len);
        link->queued_packets -= rec->packets;
        std::free(rec);
        n = adt_dlist_delete_ex(list, n);
        if (i == count - 1) *whole = true;
    }
    if (tail && net_link_put_in_send_ls(link, tail, tail_len, 0) != 0) return -1;
    if (tail) *whole = false;
    return r;
}

}  // namespace

// The queue flush, with mtx_send held: the result of the last send (0 when the queue was
// empty or the socket would block). It stops at the first write the client did not take
// whole. After a hard failure the queue is discarded, so -1 always means "not sent".
namespace {

int flush(net_link* link, bool unlocked) {
    // The dispatcher is writing the head: what comes meanwhile waits for it.
    if (link->writing) return 0;
    int r = 0;
    bool whole = true;
    while (whole && !adt_dlist_empty(link->send_buf_ls)) {
        r = write_out(link, nullptr, 0, &whole, unlocked);
        if (r < 0) {
            discard_queue(link);
            link->drain_pending = false;
            return -1;
        }
    }
    return r;
}

}  // namespace

int net_link_send_buffer_data(net_link* link) {
    if (!link) {
        NBX_REPORT("NULL == link");
        return -1;
    }
    return flush(link, false);
}

namespace {

// At the limit the queue is thrown away, except a head record the client already has a
// part of: the peer is inside that packet, and (over TLS) a write that asked to be retried
// must be retried with the same bytes.
void overflow(net_link* link, int count) {
    const int64_t before = __atomic_load_n(&link->discarded_bytes, __ATOMIC_ACQUIRE);
    discard_queue(link, true);
    const long long dropped = __atomic_load_n(&link->discarded_bytes, __ATOMIC_ACQUIRE) - before;
    char ip[64] = "";
    unsigned short port = 0;
    net_link_get_remote(link, ip, &port);
    NBX_REPORT_IN("net_link_send_package",
                  "net_link_send_package buffer overflow %d, this %p, ip = %s, port = %d, %lld bytes discarded",
                  count, static_cast<void*>(link), ip, port, dropped);
}

bool plain_and_connected(net_tcp_client* c) {
    return c && __atomic_load_n(&c->status, __ATOMIC_ACQUIRE) == nbx::net::kStatusConnected &&
           !__atomic_load_n(&c->ssl_ready, __ATOMIC_ACQUIRE);
}

bool flush_posted(net_link* link, int64_t now) {
    return link->flush_posted_ns != 0 && now - link->flush_posted_ns < kPostedStaleNs;
}

// Leaves the next write to the dispatcher (a write event), once per flush.
void post_flush(net_link* link, int64_t now) {
    if (flush_posted(link, now) || !link->client) return;
    link->flush_posted_ns = now;
    nbx::net::os_post_socket_event(__atomic_load_n(&link->client->connectfd, __ATOMIC_ACQUIRE), nbx::net::FD_WRITE, 0);
}

// True when this submission is only appended, for the dispatcher to write: it comes from an
// application thread while a flush of this link is coming on the dispatcher, or right after
// the link's last write (a burst).
bool leave_to_dispatcher(net_link* link, int64_t* now) {
    if (link->writing) return true;
    if (!plain_and_connected(link->client) || nbx::net::os_on_dispatcher()) return false;
    *now = nbx::link::now_ns();
    if (flush_posted(link, *now)) return true;
    return adt_dlist_empty(link->send_buf_ls) && *now - link->last_write_ns < kBurstNs;
}

// A queue sent empty is reported on the dispatcher: from another thread a write event takes
// it there.
void note_drained_elsewhere(net_link* link) {
    if (link->drain_pending && adt_dlist_empty(link->send_buf_ls) &&
        __atomic_load_n(&link->on_drained, __ATOMIC_ACQUIRE) && !nbx::net::os_on_dispatcher())
        post_flush(link, nbx::link::now_ns());
}

// One submission, with mtx_send held.
int submit(net_link* link, const char* data, int len) {
    if (len == 0) return 0;
    if (nbx::link::runtime_gone(link, "net_link_send_package")) return -1;
    const int count = link->queued_packets;
    if (count >= nbx::link::max_package_buf()) overflow(link, count);
    int64_t now = 0;
    if (leave_to_dispatcher(link, &now)) {
        if (net_link_put_in_send_ls(link, data, len, 0) != 0) return -1;
        if (!link->writing) post_flush(link, now);
        return 0;
    }
    if (adt_dlist_empty(link->send_buf_ls)) {
        // Straight from the caller's buffer; only what the client does not take is copied.
        bool whole = false;
        if (write_out(link, data, len, &whole) < 0) return -1;
        if (whole) return 0;
    } else if (net_link_put_in_send_ls(link, data, len, 0) != 0) {
        return -1;
    }
    int r = net_link_send_buffer_data(link);
    note_drained_elsewhere(link);
    return r;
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
    char packet[LINK_MAX_PACKET];
    std::memset(packet, 0, 20);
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
    // The packets with their headers must be countable in an int, as the chunk offsets are.
    const long long packets = (static_cast<long long>(len) + LINK_MAX_PAYLOAD - 1) / LINK_MAX_PAYLOAD;
    if (static_cast<long long>(len) + packets * 20 > INT_MAX) {
        NBX_REPORT("net_link_send_data invalid size %d", len);
        return -1;
    }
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
    bool drained = false;
    {
        SendLock lock(link);
        link->flush_posted_ns = 0;
        if (!adt_dlist_empty(link->send_buf_ls)) flush(link, true);
        if (link->drain_pending && adt_dlist_empty(link->send_buf_ls)) {
            link->drain_pending = false;
            drained = true;
        }
    }
    // Outside mtx_send: the callback may send, or destroy the link.
    if (drained)
        if (net_link_drained_cbk cb = __atomic_load_n(&link->on_drained, __ATOMIC_ACQUIRE)) cb(link, link->udata);
    return 0;
}

extern "C" {

NBX_API int64_t net_link_get_queued(net_link* link) {
    if (!link) {
        NBX_REPORT("NULL == link");
        return -1;
    }
    return __atomic_load_n(&link->queued_bytes, __ATOMIC_ACQUIRE);
}

NBX_API int64_t net_link_get_discarded(net_link* link) {
    if (!link) {
        NBX_REPORT("NULL == link");
        return -1;
    }
    return __atomic_load_n(&link->discarded_bytes, __ATOMIC_ACQUIRE);
}

NBX_API int net_link_bind_drained(net_link* link, net_link_drained_cbk cb) {
    if (!link) {
        NBX_REPORT("param NULL");
        return -1;
    }
    __atomic_store_n(&link->on_drained, cb, __ATOMIC_RELEASE);
    return 0;
}

}  // extern "C"
