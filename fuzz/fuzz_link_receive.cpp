// Runs the link's read path (nbx::link::receive) over arbitrary bytes cut into arbitrary
// reads, on a link made by net_link_create without a client. The first bytes of the input
// are the settings and the read sizes, the rest is the stream:
//   byte 0: flags (1: a typed link, 2: answer 999 now and then, 4: unbind and rebind the
//           parse callback now and then, 8: destroy the link from its callback once)
//   byte 1: which packet the destroy comes at
//   byte 2: n, then n read sizes (0 ends a read event; a size with the top bit set is 16
//           times the rest, plus one)
// Checked: every read lands inside the free part of the receive buffer, which always holds
// the newest unconsumed bytes of the stream; every packet lies inside the held bytes, is
// the stream's bytes at its place, comes after the one before (or is its repeat), and has
// the kind its first bytes say; a destroy is reported and nothing of the link is touched
// after it (AddressSanitizer).
#include <cstdint>
#include <cstring>
#include <vector>

#include "link/link_impl.h"
#include "nebrix/log.h"

namespace {

struct Run {
    const char* stream = nullptr;
    int64_t stream_len = 0;
    int64_t fed = 0;  // stream bytes handed to the link so far
    const uint8_t* sizes = nullptr;
    int n_sizes = 0;
    int next_size = 0;
    bool event_over = false;

    net_link* link = nullptr;
    uint8_t flags = 0;
    int destroy_at = -1;
    int packets = 0;
    bool destroyed_by_callback = false;
    int64_t last_pos = -1, last_len = 0, last_end = 0;
};

Run* g_run = nullptr;

void check_held(const Run& r) {
    const net_link* l = r.link;
    if (l->recv_len < 0 || l->recv_len > LINK_BUF_SIZE || l->recv_len > r.fed) __builtin_trap();
    if (std::memcmp(l->recv_buf, r.stream + (r.fed - l->recv_len), static_cast<size_t>(l->recv_len)) != 0)
        __builtin_trap();
}

int read_chunk(void* ctx, char* buf, int room) {
    auto* r = static_cast<Run*>(ctx);
    net_link* l = r->link;
    if (room < 0 || buf != l->recv_buf + l->recv_len || buf + room != l->recv_buf + LINK_BUF_SIZE)
        __builtin_trap();
    check_held(*r);
    if (r->event_over || room == 0 || r->fed >= r->stream_len) return 0;
    int want = 0;
    if (r->n_sizes > 0) {
        const uint8_t b = r->sizes[r->next_size++ % r->n_sizes];
        if (b == 0) {
            r->event_over = true;
            return 0;
        }
        want = b & 0x80 ? (b & 0x7F) * 16 + 1 : b;
    } else {
        want = 1;
    }
    int64_t n = want < room ? want : room;
    if (n > r->stream_len - r->fed) n = r->stream_len - r->fed;
    std::memcpy(buf, r->stream + r->fed, static_cast<size_t>(n));
    r->fed += n;
    return static_cast<int>(n);
}

// The kind a packet's first bytes give; -1 for none of the four.
int32_t kind_of(const char* p, int32_t len) {
    if (len >= 20 && std::memcmp(p, LINK_MOBILE_MARKER, 20) == 0) return LINK_PACK_MOBILE;
    if (len < 4) return -1;
    std::uint32_t w;
    std::memcpy(&w, p, sizeof w);
    if (w == LINK_CMD_MAGIC) return LINK_PACK_CMD;
    if (w == LINK_DATA_MAGIC) return LINK_PACK_DATA;
    if (w == LINK_ODNS_TAG) return LINK_PACK_ODNS;
    return -1;
}

int32_t parse(net_link* link, void* udata, int32_t kind, char* data, int32_t len) {
    auto* r = static_cast<Run*>(udata);
    if (r != g_run || link != r->link) __builtin_trap();
    if (len <= 0 || data < link->recv_buf || data + len > link->recv_buf + link->recv_len)
        __builtin_trap();
    if (kind != kind_of(data, len)) __builtin_trap();
    const int64_t pos = r->fed - link->recv_len + (data - link->recv_buf);
    if (std::memcmp(data, r->stream + pos, static_cast<size_t>(len)) != 0) __builtin_trap();
    const bool repeat = pos == r->last_pos && len == r->last_len;
    if (!repeat && pos < r->last_end) __builtin_trap();
    r->last_pos = pos;
    r->last_len = len;
    r->last_end = pos + len;

    const int count = r->packets++;
    if ((r->flags & 8) && count == r->destroy_at) {
        r->destroyed_by_callback = true;
        net_link_destroy(link);
        return 999;
    }
    if ((r->flags & 4) && count % 7 == 3) net_link_bind_parase_protocol(link, nullptr);
    return (r->flags & 2) && (static_cast<unsigned char>(data[len - 1]) & 1) ? 999 : 0;
}

net_link* new_link(Run& r) {
    net_link* l = net_link_create();
    if (!l) __builtin_trap();
    net_link_set_udata(l, &r);
    net_link_bind_parase_protocol(l, &parse);
    if (r.flags & 1) net_link_set_type(l, 1);
    return l;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sdk_log_set_level(0, 0, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    Run r;
    r.flags = data[0];
    r.destroy_at = data[1];
    r.n_sizes = data[2] % 32;
    if (size < 3u + static_cast<size_t>(r.n_sizes)) return 0;
    r.sizes = data + 3;
    // An exact-size copy of the stream, so that a read past its end is caught.
    std::vector<char> stream(data + 3 + r.n_sizes, data + size);
    stream.shrink_to_fit();
    r.stream = stream.data();
    r.stream_len = static_cast<int64_t>(stream.size());
    g_run = &r;
    r.link = new_link(r);

    // Each call either takes bytes, ends at a size of 0, or drops the connection; the bound
    // stops inputs whose sizes are all 0.
    const int64_t max_calls = 2 * (r.stream_len + 1) + 64;
    for (int64_t calls = 0; calls < max_calls && r.fed < r.stream_len; ++calls) {
        r.event_over = false;
        if (r.flags & 1) net_link_time_add_ex(r.link, 5);
        net_link_bind_parase_protocol(r.link, &parse);
        bool destroyed = false;
        const int64_t before = r.fed;
        const int result = nbx::link::receive(r.link, &read_chunk, &r, &destroyed);
        if (destroyed != r.destroyed_by_callback) __builtin_trap();
        if (destroyed) {
            // The destroyed link's bytes are gone with it: the next link starts afresh.
            r.destroyed_by_callback = false;
            r.destroy_at = -1;
            r.link = new_link(r);
            r.last_end = r.fed;
            continue;
        }
        if (result != 0 && result != -1) __builtin_trap();
        if ((r.flags & 1) && r.link->time_count != 0) __builtin_trap();
        check_held(r);
        if (result == -1) {
            // Only a full buffer that nothing can consume is dropped here (reads never fail).
            if (r.link->recv_len != LINK_BUF_SIZE) __builtin_trap();
            net_link_destroy(r.link);
            r.link = new_link(r);
            r.last_end = r.fed;
            continue;
        }
        if (r.fed == before && !r.event_over) __builtin_trap();  // took nothing, for no reason
    }
    net_link_destroy(r.link);
    g_run = nullptr;
    return 0;
}
