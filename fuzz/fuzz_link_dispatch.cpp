// One whole net link on the runtime's real dispatcher, over loopback TCP: this process is
// also the peer, which writes the fuzzed stream and reads what the link sends back. The
// library's send, sendmsg and recv on the link's socket are taken over here (definitions in
// the executable that forward to libc's) and move a fuzzed number of bytes per call, so
// partial sends, would-block and short reads happen on every few inputs.
//
// Input: byte 0 flags (1: a second thread sends, 2: a tiny queue limit, 4: the application
// destroys the link mid-stream, 8: the application binds the same client again mid-stream,
// 16: the drained callback sends a command), byte 1 a parameter (the queue limit, where the
// destroy and the rebind come), then three programs, each a count byte n (mod 32) and n
// bytes: the byte counts of the library's sends (0: would block), those of its receives,
// and the parse callback's actions; the rest is the peer's stream.
//
// Checked: every delivered packet lies in the stream after the one before (or is its
// repeat after 999), with the kind its first bytes say; the bytes the peer receives are
// whole submissions (command, data or raw), in the order they were submitted, and once the
// link has read everything and sent its queue empty, the submissions missing from them are
// exactly the bytes net_link_get_discarded counts; no callback after a destroy; the end of
// the stream is noticed (the disconnect callback) within a bound.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/link_impl.h"
#include "nebrix/link.h"
#include "nebrix/log.h"
#include "nebrix/os.h"
#include "nebrix/tcp_client.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kBound = std::chrono::seconds(5);  // far beyond any honest wait

// A program of byte counts, cycled for the first calls of an input (an input of one-byte
// sends would otherwise spend its time in write events); none means "no limit".
struct Counts {
    std::vector<uint8_t> v;
    size_t calls = 0;  // how many calls follow the program
    size_t i = 0;
    int blocked_in_row = 0;
    // 0 for "would block", else the most bytes this call moves.
    size_t next(size_t want, bool may_block) {
        if (v.empty() || i >= calls) return want;
        const uint8_t b = v[i++ % v.size()];
        if (b == 0 && may_block && blocked_in_row < 2) {
            ++blocked_in_row;
            return 0;
        }
        blocked_in_row = 0;
        size_t n = b & 0x80 ? static_cast<size_t>(b & 0x7F) * 32 + 1 : std::max<size_t>(b, 1);
        return std::min(n, want);
    }
};

std::atomic<int> g_fd{-1};  // the link's socket, while an input runs
std::mutex g_io_mu;         // the counts programs (send and receive run on several threads)
Counts g_send_counts, g_recv_counts;
std::atomic<int64_t> g_recv_total{0};
std::atomic<bool> g_read_all{false};  // a receive found nothing more after the whole stream
int64_t g_stream_len = 0;
int g_wake = -1;  // an eventfd the peer's waits also watch: something it waits for changed

void wake() {
    const uint64_t one = 1;
    if (::write(g_wake, &one, sizeof one) < 0) __builtin_trap();
}

template <typename F>
F real(const char* name) {
    static_assert(sizeof(F) == sizeof(void*));
    void* p = dlsym(RTLD_NEXT, name);
    if (!p) __builtin_trap();
    F f;
    std::memcpy(&f, &p, sizeof f);
    return f;
}

}  // namespace

extern "C" ssize_t send(int fd, const void* buf, size_t len, int flags) {
    static auto next = real<ssize_t (*)(int, const void*, size_t, int)>("send");
    if (fd != g_fd.load() || len == 0) return next(fd, buf, len, flags);
    size_t n;
    {
        std::lock_guard lock(g_io_mu);
        n = g_send_counts.next(len, true);
    }
    if (n == 0) {
        errno = EAGAIN;
        return -1;
    }
    return next(fd, buf, n, flags);
}

extern "C" ssize_t sendmsg(int fd, const struct msghdr* msg, int flags) {
    static auto next = real<ssize_t (*)(int, const struct msghdr*, int)>("sendmsg");
    if (fd != g_fd.load() || !msg) return next(fd, msg, flags);
    size_t offered = 0;
    for (size_t i = 0; i < msg->msg_iovlen; ++i) offered += msg->msg_iov[i].iov_len;
    if (offered == 0) return next(fd, msg, flags);
    size_t n;
    {
        std::lock_guard lock(g_io_mu);
        n = g_send_counts.next(offered, true);
    }
    if (n == 0) {
        errno = EAGAIN;
        return -1;
    }
    std::vector<iovec> iov;
    for (size_t i = 0; i < msg->msg_iovlen && n > 0; ++i) {
        iovec v = msg->msg_iov[i];
        v.iov_len = std::min(v.iov_len, n);
        n -= v.iov_len;
        iov.push_back(v);
    }
    msghdr m = *msg;
    m.msg_iov = iov.data();
    m.msg_iovlen = iov.size();
    return next(fd, &m, flags);
}

extern "C" ssize_t recv(int fd, void* buf, size_t len, int flags) {
    static auto next = real<ssize_t (*)(int, void*, size_t, int)>("recv");
    if (fd != g_fd.load() || len == 0) return next(fd, buf, len, flags);
    size_t n;
    {
        std::lock_guard lock(g_io_mu);
        n = g_recv_counts.next(len, false);
    }
    ssize_t r = next(fd, buf, n, flags);
    if (r > 0) g_recv_total += r;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && g_recv_total.load() >= g_stream_len &&
        !g_read_all.load()) {
        g_read_all = true;
        wake();
    }
    return r;
}

namespace {

enum class Kind : uint8_t { raw, cmd, data };

// One submission as the peer must see it: a raw run of bytes, or one packet.
struct Unit {
    Kind kind;
    std::string payload;
    bool optional = false;  // its send failed: it may or may not have been queued
    size_t wire() const { return payload.size() + (kind == Kind::raw ? 0 : 20); }
};

uint32_t get32(const char* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
uint16_t get16(const char* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

struct Run {
    net_link* link = nullptr;
    net_tcp_client* client = nullptr;
    uint8_t flags = 0, param = 0;
    std::string stream;
    std::vector<uint8_t> ops;
    size_t next_op = 0;

    // Receive side.
    int64_t last_pos = -1, last_len = 0, last_end = 0;
    std::string last_packet;

    // Send side: every submission, in the order the link took them.
    std::mutex sub_mu;
    std::vector<Unit> units;
    uint32_t serial = 0;

    std::atomic<bool> destroyed{false};  // net_link_destroy returned: no callback may follow
    std::atomic<bool> dying{false};      // a destroy is about to start (the socket closes in it)
    bool closing = false;  // no more submissions (under sub_mu)
    std::atomic<bool> want_rebind{false};
    std::mutex end_mu;
    std::condition_variable end_cv;
    bool disconnected = false;
};

Run* g_run = nullptr;
int g_listener = -1;

std::string pattern(uint32_t id, size_t len, bool raw) {
    std::string s(len, '\0');
    for (size_t j = 0; j < len; ++j) s[j] = static_cast<char>(id * 31 + j * 7 + (j >> 8));
    // A unique front, which no packet header starts with.
    for (size_t j = 0; j < 4 && j < len; ++j) s[j] = static_cast<char>(id >> (8 * j));
    if (raw && len >= 4) s[3] = static_cast<char>(0xA5);
    return s;
}

// Submits under sub_mu, so that the record order is the order the link took them in.
void submit(Run& r, Kind kind, size_t len) {
    std::lock_guard lock(r.sub_mu);
    if (r.dying.load() || r.closing) return;
    const uint32_t id = ++r.serial;
    if (kind == Kind::raw && len < 4) len = 4;
    std::string p = pattern(id, len, kind == Kind::raw);
    int res;
    const size_t first = r.units.size();
    switch (kind) {
    case Kind::raw:
        r.units.push_back({Kind::raw, p});
        res = net_link_send_package(r.link, p.data(), static_cast<int>(p.size()));
        break;
    case Kind::cmd:
        r.units.push_back({Kind::cmd, p});
        res = net_link_send_command(r.link, p.data(), static_cast<int>(p.size()));
        break;
    default:
        if (p.empty()) p = "x";
        for (size_t off = 0; off < p.size(); off += LINK_MAX_PAYLOAD)
            r.units.push_back({Kind::data, p.substr(off, LINK_MAX_PAYLOAD)});
        res = net_link_send_data(r.link, p.data(), static_cast<int>(p.size()));
        break;
    }
    if (res < 0)
        for (size_t i = first; i < r.units.size(); ++i) r.units[i].optional = true;
}

int32_t on_parse(net_link* link, void* udata, int32_t kind, char* data, int32_t len) {
    auto* r = static_cast<Run*>(udata);
    if (r != g_run || link != r->link || r->destroyed.load()) __builtin_trap();
    if (len <= 0 || len > LINK_BUF_SIZE) __builtin_trap();
    if (kind != nbx::link::packet_kind(data, len)) __builtin_trap();
    const std::string pkt(data, static_cast<size_t>(len));
    if (!(r->last_pos >= 0 && pkt == r->last_packet)) {
        // The stream's bytes, somewhere after the packet before.
        const size_t at = r->stream.find(pkt, static_cast<size_t>(r->last_end));
        if (at == std::string::npos) __builtin_trap();
        r->last_pos = static_cast<int64_t>(at);
        r->last_end = r->last_pos + len;
        r->last_packet = pkt;
    }
    if (r->ops.empty()) return 0;
    const uint8_t op = r->ops[r->next_op++ % r->ops.size()];
    const size_t arg = op >> 3;
    switch (op & 7) {
    case 1:
        return 999;
    case 2:
        submit(*r, Kind::cmd, arg * 47 % (LINK_MAX_PAYLOAD + 1));
        return 0;
    case 3:
        submit(*r, Kind::data, 1 + arg * 173);
        return 0;
    case 4:
        submit(*r, Kind::raw, 4 + arg * 61);
        return 0;
    case 5:
        net_link_bind_parase_protocol(link, nullptr);
        r->want_rebind = true;
        return 0;
    case 6:
        if (arg == 0) {
            std::lock_guard lock(r->sub_mu);
            r->dying = true;
            net_link_destroy(link);
            r->destroyed = true;
            std::lock_guard end(r->end_mu);
            r->end_cv.notify_all();
            return 999;  // must not come back
        }
        return 999;
    default:
        return 0;
    }
}

int32_t on_disconnect(net_link* link, void* udata) {
    auto* r = static_cast<Run*>(udata);
    if (r != g_run || link != r->link || r->destroyed.load()) __builtin_trap();
    std::lock_guard lock(r->end_mu);
    r->disconnected = true;
    r->end_cv.notify_all();
    wake();
    return 0;
}

int32_t on_drained(net_link* link, void* udata) {
    auto* r = static_cast<Run*>(udata);
    if (r != g_run || link != r->link || r->destroyed.load()) __builtin_trap();
    if ((r->flags & 16) && r->serial < 64) submit(*r, Kind::cmd, r->serial % 100);
    wake();
    return 0;
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what has arrived at the peer; false at the end of the connection.
bool drain_peer(int fd, std::string& got, int timeout_ms, bool want_out = false) {
    pollfd p[2] = {{fd, static_cast<short>(POLLIN | (want_out ? POLLOUT : 0)), 0}, {g_wake, POLLIN, 0}};
    if (poll(p, 2, timeout_ms) <= 0) return true;
    if (p[1].revents) {
        uint64_t v;
        if (::read(g_wake, &v, sizeof v) < 0 && errno != EAGAIN) __builtin_trap();
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            got.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n == 0) return false;
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    }
}

// The peer's bytes against the submissions: whole units in order, the ones left out
// summed (optional ones apart). partial_tail allows the last unit to be cut short.
int64_t match(const Run& r, const std::string& got, bool partial_tail) {
    size_t pos = 0;
    int64_t skipped = 0;
    for (const Unit& u : r.units) {
        bool ok = false;
        size_t have = got.size() - pos;
        if (have > 0) {
            const size_t w = u.wire();
            const char* p = got.data() + pos;
            const size_t cmp = std::min(have, w);
            if (u.kind == Kind::raw) {
                ok = std::memcmp(p, u.payload.data(), cmp) == 0;
            } else if (have >= 20) {
                const uint16_t plen = static_cast<uint16_t>(u.payload.size());
                if (u.kind == Kind::cmd)
                    ok = get32(p) == LINK_CMD_MAGIC && get16(p + 6) == plen + 20 &&
                         get16(p + 18) == plen && get16(p + 16) == 0;
                else
                    ok = get32(p) == LINK_DATA_MAGIC && get16(p + 14) == plen + 20 &&
                         get32(p + 16) == 1 && get16(p + 12) == 0;
                ok = ok && std::memcmp(p + 20, u.payload.data(), cmp - 20) == 0;
            } else {
                // A header cut short: only its magic can be told.
                const uint32_t magic = u.kind == Kind::cmd ? LINK_CMD_MAGIC : LINK_DATA_MAGIC;
                char m[4];
                std::memcpy(m, &magic, 4);
                ok = std::memcmp(p, m, std::min<size_t>(have, 4)) == 0;
            }
            if (ok && have < w && !partial_tail) __builtin_trap();  // a unit cut short
            if (ok) {
                pos += cmp;
                continue;
            }
        }
        if (!u.optional) skipped += static_cast<int64_t>(u.wire());
    }
    if (pos != got.size()) __builtin_trap();  // bytes nobody submitted, or out of order
    return skipped;
}

// The parse callback may destroy the link at any moment, and it runs under the main lock:
// the application side holds that lock, and finds the link not dying, around every call it
// makes on the link.
struct MainLock {
    MainLock() { sdk_main_lock(); }
    ~MainLock() { sdk_main_unlock(); }
    MainLock(const MainLock&) = delete;
    MainLock& operator=(const MainLock&) = delete;
};

// Destroys the link from the application side unless a destroy has begun already.
void destroy_from_application(Run& r) {
    MainLock hold;
    if (r.dying.load()) return;
    r.dying = true;
    net_link_destroy(r.link);
    r.destroyed = true;
}

void wait_for_end(Run& r) {
    std::unique_lock lock(r.end_mu);
    if (!r.end_cv.wait_for(lock, kBound, [&] { return r.disconnected; })) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sdk_log_set_level(0, 0, 0);
    if (sdk_os_startup(0, 0) != 0 && sdk_os_startup(0, 0) < 0) __builtin_trap();
    g_wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    g_listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (g_listener < 0 || bind(g_listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(g_listener, 16) != 0)
        __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    size_t at = 2;
    if (size < at) return 0;
    auto program = [&](std::vector<uint8_t>& out) {
        if (at >= size) return false;
        const size_t n = data[at++] % 32;
        if (size - at < n) return false;
        out.assign(data + at, data + at + n);
        at += n;
        return true;
    };
    Run r;
    r.flags = data[0];
    r.param = data[1];
    std::vector<uint8_t> sends, recvs;
    if (!program(sends) || !program(recvs) || !program(r.ops)) return 0;
    r.stream.assign(reinterpret_cast<const char*>(data + at), size - at);
    // Below the link's read budget, so that the whole stream is read in events that each
    // end with a receive that finds nothing more.
    if (r.stream.size() >= static_cast<size_t>(nbx::link::kReadBudget)) return 0;

    sdk_os_set_max_package_buf(r.flags & 2 ? 1 + r.param % 4 : 20000);

    // The connection: the peer here, the link's end accepted.
    sockaddr_in a{};
    socklen_t alen = sizeof a;
    getsockname(g_listener, reinterpret_cast<sockaddr*>(&a), &alen);
    const int peer = socket(AF_INET, SOCK_STREAM, 0);
    if (peer < 0 || connect(peer, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) __builtin_trap();
    const int fd = accept(g_listener, nullptr, nullptr);
    if (fd < 0) __builtin_trap();
    set_nonblocking(peer);

    {
        std::lock_guard lock(g_io_mu);
        g_send_counts = Counts{sends, 96};
        g_recv_counts = Counts{recvs, 512};
    }
    g_recv_total = 0;
    g_read_all = r.stream.empty();
    g_stream_len = static_cast<int64_t>(r.stream.size());
    g_run = &r;

    r.link = net_link_create();
    r.client = net_tcp_client_create();
    if (!r.link || !r.client) __builtin_trap();
    net_link_set_udata(r.link, &r);
    if (net_link_set_core(r.link, r.client) != 0) __builtin_trap();
    net_link_bind_parase_protocol(r.link, &on_parse);
    net_link_bind_disconnect(r.link, &on_disconnect);
    net_link_bind_drained(r.link, &on_drained);
    g_fd = fd;
    if (net_tcp_client_open(r.client, fd) != 1) __builtin_trap();

    std::thread sender;
    if (r.flags & 1) {
        sender = std::thread([&r] {
            for (uint32_t i = 0; i < 12; ++i) submit(r, static_cast<Kind>(i % 3), (i * 397 + r.param) % 3000);
        });
    }
    auto join_sender = [&] {
        if (sender.joinable()) sender.join();
    };

    std::string got;
    const size_t destroy_at = r.flags & 4 ? r.param * 37 % (r.stream.size() + 1) : SIZE_MAX;
    const size_t rebind_at = r.flags & 8 ? r.param * 53 % (r.stream.size() + 1) : SIZE_MAX;
    bool rebound = false;
    size_t written = 0;
    const auto deadline = Clock::now() + kBound;
    while (written < r.stream.size() && !r.dying.load()) {
        if (Clock::now() > deadline) __builtin_trap();  // the link stopped reading
        const bool bind_again = r.want_rebind.exchange(false);
        const bool set_core_again = !rebound && written >= rebind_at;
        if (set_core_again) rebound = true;
        if (bind_again || set_core_again) {
            MainLock hold;
            if (!r.dying.load()) {
                if (bind_again) net_link_bind_parase_protocol(r.link, &on_parse);
                if (set_core_again) net_link_set_core(r.link, r.client);
            }
        }
        if (written >= destroy_at) {
            join_sender();
            g_fd = -1;
            destroy_from_application(r);
            break;
        }
        size_t limit = r.stream.size();
        if (destroy_at > written) limit = std::min(limit, destroy_at);
        if (!rebound && rebind_at > written) limit = std::min(limit, rebind_at);
        ssize_t n = ::send(peer, r.stream.data() + written, limit - written, MSG_NOSIGNAL);
        if (n > 0) written += static_cast<size_t>(n);
        else if (n < 0 && errno != EAGAIN) break;  // the link dropped the connection
        if (!drain_peer(peer, got, n > 0 ? 0 : 20, true)) break;
    }
    join_sender();

    bool alive = !r.dying.load();
    bool exact = false;
    if (alive) {
        // Wait until the link has read and delivered everything and sent its queue empty;
        // then once more after the last submission (a drained callback may still send).
        for (int round = 0; round < 2 && !exact;) {
            if (Clock::now() > deadline) __builtin_trap();
            {
                std::lock_guard lock(r.end_mu);
                if (r.disconnected) break;  // the link gave up on the stream (a full buffer)
            }
            bool emptied = false;
            {
                MainLock hold;
                if (r.dying.load()) break;
                if (r.want_rebind.exchange(false)) net_link_bind_parase_protocol(r.link, &on_parse);
                emptied = written == r.stream.size() && g_read_all.load() &&
                          net_link_get_queued(r.link) == 0 &&
                          __atomic_load_n(&r.link->writing, __ATOMIC_ACQUIRE) == 0;
            }
            if (emptied) {
                if (round++ == 0) {
                    std::lock_guard lock(r.sub_mu);
                    r.closing = true;
                    continue;
                }
                exact = true;
                break;
            }
            if (!drain_peer(peer, got, 20)) break;
        }
        alive = !r.dying.load();
    }
    int64_t discarded = 0;
    if (alive) {
        // The end of the stream, which the link must notice.
        shutdown(peer, SHUT_WR);
        if (exact) {
            MainLock hold;
            std::lock_guard lock(r.sub_mu);
            if (r.dying.load()) {
                exact = false;
            } else {
                discarded = net_link_get_discarded(r.link);
                if (net_link_get_queued(r.link) != 0) exact = false;
            }
        }
        wait_for_end(r);
    }
    // Everything the link's end sent, up to its close (it closes its socket once it noticed
    // the end, or was destroyed).
    if (!r.dying.load() && !r.disconnected) {
        // The connection failed on the link's side first; the rest is not the peer's to end.
        shutdown(peer, SHUT_WR);
        wait_for_end(r);
    }
    while (drain_peer(peer, got, 10)) {
        if (Clock::now() > deadline) __builtin_trap();  // the link's socket stayed open
    }
    g_fd = -1;
    const int64_t skipped = match(r, got, !exact || r.dying.load());
    if (exact && skipped != discarded) __builtin_trap();
    destroy_from_application(r);
    {
        // A destroy from the parse callback may still be returning: the run outlives it.
        std::unique_lock lock(r.end_mu);
        if (!r.end_cv.wait_for(lock, kBound, [&] { return r.destroyed.load(); })) __builtin_trap();
    }
    { std::lock_guard lock(r.sub_mu); }
    close(peer);
    g_run = nullptr;
    return 0;
}
