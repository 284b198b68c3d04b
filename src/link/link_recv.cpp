// The receive path of a link: the packet scanner, the read event that drains the client
// into the 2048-byte buffer and hands every whole packet to the parse callback, and the
// disconnect event.
#include <algorithm>
#include <cstring>

#include "base/report.h"
#include "link/link_impl.h"
#include "nebrix/log.h"
#include "nebrix/tcp_client.h"
#include "nebrix/thread.h"

namespace {

constexpr char kMarker[] = LINK_MOBILE_MARKER;
constexpr int32_t kMarkerLen = 20;
constexpr int32_t kHeadLen = 20;
constexpr int32_t kOdnsHeadLen = 8;

std::uint32_t word_at(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;  // little-endian host
}
std::uint16_t half_at(const char* p) {
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
std::int32_t int_at(const char* p) {
    std::int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

bool is_header_word(std::uint32_t w) {
    return w == LINK_CMD_MAGIC || w == LINK_DATA_MAGIC || w == LINK_ODNS_TAG;
}

// True when the n bytes at p could be the start of a header or of the marker.
bool could_start_header(const char* p, int32_t n) {
    static const std::uint32_t words[] = {LINK_CMD_MAGIC, LINK_DATA_MAGIC, LINK_ODNS_TAG};
    for (std::uint32_t w : words) {
        char bytes[4];
        std::memcpy(bytes, &w, sizeof bytes);
        if (n < 4 && std::memcmp(p, bytes, static_cast<std::size_t>(n)) == 0) return true;
    }
    return n < kMarkerLen && std::memcmp(p, kMarker, static_cast<std::size_t>(n)) == 0;
}

// A marker packet has no length: it runs to the next recognised header, or to the end of
// what is buffered, less a tail that may be the start of the next header.
int32_t marker_packet_len(const char* data, int32_t start, int32_t len) {
    for (int32_t j = start + kMarkerLen; j + 4 <= len; ++j) {
        if (is_header_word(word_at(data + j))) return j - start;
        if (j + kMarkerLen <= len && std::memcmp(data + j, kMarker, kMarkerLen) == 0)
            return j - start;
    }
    int32_t end = len;
    for (int32_t k = std::min<int32_t>(kMarkerLen - 1, len - start - kMarkerLen); k > 0; --k) {
        if (could_start_header(data + len - k, k)) {
            end = len - k;
            break;
        }
    }
    return end - start;
}

struct Invalid {
    int count = 0;
    int32_t first_len = 0;
    bool first_odns = false;
};

void note_invalid(Invalid* note, int32_t len, bool odns) {
    if (!note) {
        if (odns)
            NBX_REPORT_IN("protocol_parase_net_data", "invalid ODNS_DATAPACKHEAD protocol size %d", len);
        else
            NBX_REPORT_IN("protocol_parase_net_data", "invalid protocol size %d", len);
        return;
    }
    if (note->count++ == 0) {
        note->first_len = len;
        note->first_odns = odns;
    }
}

int32_t scan_impl(const char* data, int32_t len, int32_t* package_len, Invalid* note) {
    if (len <= 4) return 0;
    for (int32_t i = 0; i < len - 4; ++i) {
        const std::uint32_t w = word_at(data + i);
        const int32_t rem = len - i;
        if (w == LINK_CMD_MAGIC || w == LINK_DATA_MAGIC) {
            if (rem < kHeadLen) return i;
            const bool cmd = w == LINK_CMD_MAGIC;
            const int32_t total = half_at(data + i + (cmd ? 6 : 14));
            // A length shorter than the header itself, or a payload length the packet
            // cannot hold, would hand the callback fewer bytes than it reads.
            const bool bad = total > LINK_MAX_PACKET || total < kHeadLen ||
                             (cmd && half_at(data + i + 18) > total - kHeadLen);
            if (bad) {
                note_invalid(note, total, false);
                continue;
            }
            if (rem >= total) *package_len = total;
            return i;
        }
        if (w == LINK_ODNS_TAG) {
            if (rem < kOdnsHeadLen) return i;
            const int32_t total = int_at(data + i + 4);
            if (total <= 0 || total > LINK_BUF_SIZE) {
                // Held: nothing behind this tag is delivered until the buffer is full.
                note_invalid(note, total, true);
                return i;
            }
            if (total < kOdnsHeadLen) {
                note_invalid(note, total, true);
                continue;
            }
            if (rem >= total) *package_len = total;
            return i;
        }
        if (data[i] == kMarker[0]) {
            if (rem >= kMarkerLen && std::memcmp(data + i, kMarker, kMarkerLen) == 0) {
                *package_len = marker_packet_len(data, i, len);
                return i;
            }
            if (rem < kMarkerLen && std::memcmp(data + i, kMarker, static_cast<std::size_t>(rem)) == 0)
                return i;  // a marker whose rest has not arrived yet
        }
    }
    return len - 4;
}

// Reads for the receive path from the link's client.
int client_read(void* ctx, char* buf, int room) {
    return net_tcp_client_read(static_cast<net_tcp_client*>(ctx), buf, room);
}

net_link* link_of(net_tcp_client* client) {
    return static_cast<net_link*>(net_tcp_client_get_udata(client));
}

// A peer decides how many invalid headers arrive: a link reports them at most once a
// second, the first of a pass with the count of those left unreported since the last report.
constexpr int64_t kInvalidReportNs = 1'000'000'000;

void log_invalid(net_link* link, const Invalid& note) {
    if (note.count == 0) return;
    const int64_t now = nbx::link::now_ns();
    if (link->invalid_report_ns != 0 && now - link->invalid_report_ns < kInvalidReportNs) {
        link->invalid_unreported += note.count;
        return;
    }
    link->invalid_report_ns = now;
    const int more = link->invalid_unreported + note.count - 1;
    link->invalid_unreported = 0;
    const char* what = note.first_odns ? "invalid ODNS_DATAPACKHEAD protocol size %d" : "invalid protocol size %d";
    if (more == 0)
        NBX_REPORT_IN("net_client_read", what, note.first_len);
    else if (note.first_odns)
        NBX_REPORT_IN("net_client_read", "invalid ODNS_DATAPACKHEAD protocol size %d (and %d more invalid headers not reported)",
                      note.first_len, more);
    else
        NBX_REPORT_IN("net_client_read", "invalid protocol size %d (and %d more invalid headers not reported)",
                      note.first_len, more);
}

}  // namespace

int32_t protocol_parase_net_data(const char* data, int32_t len, int32_t* package_len) {
    if (!data || !package_len) {
        NBX_REPORT("");
        return -1;
    }
    return scan_impl(data, len, package_len, nullptr);
}

namespace nbx::link {

int32_t scan(const char* data, int32_t len, int32_t* package_len, int* invalid) {
    Invalid note;
    int32_t r = scan_impl(data, len, package_len, &note);
    if (invalid) *invalid += note.count;
    return r;
}

int32_t packet_kind(const char* packet, int32_t len) {
    if (len >= 4) {
        const std::uint32_t w = word_at(packet);
        if (w == LINK_DATA_MAGIC) return LINK_PACK_DATA;
        if (w == LINK_ODNS_TAG) return LINK_PACK_ODNS;
    }
    if (len >= kMarkerLen && std::memcmp(packet, kMarker, kMarkerLen) == 0) return LINK_PACK_MOBILE;
    return LINK_PACK_CMD;
}

namespace {

// Hands one packet to the parse callback under mtx_process, twice when it answers 999.
// False when the callback destroyed the link.
bool deliver(net_link* link, char* packet, int32_t len) {
    const int32_t kind = packet_kind(packet, len);
    sdk_mutex_lock(link->mtx_process);
    net_link_parase_cbk cb = __atomic_load_n(&link->parase_protocol, __ATOMIC_ACQUIRE);
    if (cb && cb(link, link->udata, kind, packet, len) == 999 && !link->doomed) {
        cb = __atomic_load_n(&link->parase_protocol, __ATOMIC_ACQUIRE);
        if (cb) cb(link, link->udata, kind, packet, len);
    }
    sdk_mutex_unlock(link->mtx_process);
    return !link->doomed;
}

// One pass over the buffered bytes: delivers every whole packet, keeps the rest at the
// front. False when a callback destroyed the link.
bool pass(net_link* link, bool* consumed) {
    Invalid note;
    int32_t i = 0;
    bool alive = true;
    while (i < link->recv_len) {
        int32_t package_len = 0;
        int32_t off = scan_impl(link->recv_buf + i, link->recv_len - i, &package_len, &note);
        if (off < 0) break;
        i += off;
        if (package_len <= 0) break;
        if (i + package_len > LINK_BUF_SIZE) {
            NBX_REPORT_IN("net_client_read", "i(%d) + package_len(%d) > LINK_BUF_SIZE(%d)", i,
                          package_len, LINK_BUF_SIZE);
            break;
        }
        if (!deliver(link, link->recv_buf + i, package_len)) {
            alive = false;
            break;
        }
        i += package_len;
    }
    log_invalid(link, note);
    if (!alive) return false;
    *consumed = i > 0;
    if (i > 0) {
        link->recv_len -= i;
        if (link->recv_len > 0)
            std::memmove(link->recv_buf, link->recv_buf + i, static_cast<std::size_t>(link->recv_len));
    }
    return true;
}

}  // namespace

int receive(net_link* link, ReadFn read, void* ctx, bool* destroyed) {
    if (destroyed) *destroyed = false;
    const std::uint32_t self = sdk_thread_self();
    const std::uint32_t outer_tid = __atomic_load_n(&link->receiving_tid, __ATOMIC_ACQUIRE);
    __atomic_store_n(&link->receiving_tid, self, __ATOMIC_RELEASE);
    __atomic_add_fetch(&link->receiving, 1, __ATOMIC_ACQ_REL);
    if (link->type != 0) link->time_count = 0;
    int result = 0;
    int taken = 0;
    bool alive = true;
    for (;;) {
        if (link->recv_len >= LINK_BUF_SIZE) {
            // Full, and the last pass could consume nothing: no packet can ever complete.
            NBX_REPORT_IN("net_client_read", "receive buffer full, nothing to consume");
            result = -1;
            break;
        }
        if (taken >= kReadBudget) break;  // the rest comes with the next read event
        const int room = std::min(LINK_BUF_SIZE - link->recv_len, kReadBudget - taken);
        int n = read(ctx, link->recv_buf + link->recv_len, room);
        if (n <= 0) {
            result = n;
            break;
        }
        taken += n;
        link->recv_len += n;
        bool consumed = false;
        if (!pass(link, &consumed)) {
            alive = false;
            break;
        }
    }
    const int depth = __atomic_sub_fetch(&link->receiving, 1, __ATOMIC_ACQ_REL);
    __atomic_store_n(&link->receiving_tid, outer_tid, __ATOMIC_RELEASE);
    if (!alive || link->doomed) {
        if (depth == 0) free_link(link);
        if (destroyed) *destroyed = true;
        return 0;
    }
    return result;
}

}  // namespace nbx::link

int net_client_read(net_tcp_client* client, void*) {
    if (!client) {
        NBX_REPORT("param NULL");
        return -1;
    }
    net_link* link = link_of(client);
    if (!link) return -1;
    bool destroyed = false;
    int r = nbx::link::receive(link, client_read, client, &destroyed);
    return destroyed ? 0 : r;
}

int net_client_server_disconnect(net_tcp_client* client, void*) {
    if (!client) {
        NBX_REPORT("param NULL");
        return 0;
    }
    net_link* link = link_of(client);
    if (!link) return 0;
    net_link_disconnect_cbk cb = __atomic_load_n(&link->on_disconnect, __ATOMIC_ACQUIRE);
    // Detached first: the callback may destroy the link (and with it this client).
    net_tcp_client_set_udata(client, nullptr);
    if (cb) cb(link, link->udata);
    return 0;
}
