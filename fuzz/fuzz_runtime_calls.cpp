// A program of API calls with fuzzed arguments, against real loopback sockets: start-ups
// and cleanups, the tick interval, timers (their callbacks destroying and creating timers),
// TCP servers accepting, refusing, closing and opening again, UDP clients, TCP clients with
// their keepalive, user-timeout and receive-buffer settings, the main lock and the calls a
// thread holding a link's lock is refused.
//
// Input: byte 0 picks the tick interval the input starts with; then operations, one byte
// each (the operation, mod 10) followed by the bytes of its arguments. Every input ends with
// the runtime stopped and everything it made freed.
//
// Checked, for every call, the result its header documents: the start-up count (1, 1, -1),
// an interval taken only while stopped and only from 1 to 1000 ms; timer callbacks exactly
// as a reference walk of the timer list predicts (the callbacks of every pass, in order);
// -1 or 0 for refused values and null arguments; a setting that a getter or the socket's
// own getsockopt shows as set; accepts of the connections made, refusals closing them, a
// closed server refusing connections and listening again once opened; datagrams whole with
// their sender; a paused client reading nothing until resumed; refusals under a link's lock
// that leave every object as it was.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "nebrix/link.h"
#include "nebrix/log.h"
#include "nebrix/os.h"
#include "nebrix/tcp_client.h"
#include "nebrix/tcp_server.h"
#include "nebrix/timer.h"
#include "nebrix/udp_client.h"
#include "net/lock_order.h"
#include "net/runtime.h"
#include "net/tcp_client_internal.h"
#include "net/udp_impl.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kBound = std::chrono::seconds(5);

[[noreturn]] void fail(const char* what, int line) {
    const int err = errno;
    std::fprintf(stderr, "fuzz_runtime_calls:%d: %s (errno %d)\n", line, what, err);
    __builtin_trap();
}
#define CHECK(cond)                         \
    do {                                    \
        if (!(cond)) fail(#cond, __LINE__); \
    } while (0)

// Waits (bounded) until done() holds.
template <class F>
bool wait_for(F done) {
    const auto end = Clock::now() + kBound;
    while (!done()) {
        if (Clock::now() > end) return false;
        pollfd p{-1, 0, 0};
        ::poll(&p, 0, 1);
    }
    return true;
}

struct Reader {
    const uint8_t* p;
    size_t left;
    uint8_t byte() {
        if (!left) return 0;
        --left;
        return *p++;
    }
    // An int argument: mostly the edges of the ranges the calls check, else any value.
    int value() {
        static const int edges[] = {0,     1,     2,      -1,      3,    7,     10,      100,    127,
                                    128,   999,   1000,   1001,    2500, 3000,  32767,   32768,  65535,
                                    -1000, 4096,  INT_MAX, INT_MIN, 5,    60,    600000,  -2,     16};
        const uint8_t b = byte();
        if (b < sizeof edges / sizeof edges[0]) return edges[b];
        if (b < 200) return b - 100;
        int v = 0;
        for (int i = 0; i < 4; ++i) v = static_cast<int>(static_cast<unsigned>(v) << 8 | byte());
        return v;
    }
};

// The fuzzer's own loopback listeners, for the clients' active opens.
struct Listener {
    int fd = -1;
    unsigned short port = 0;
};
Listener g_listen4, g_listen6;
std::string g_dir;  // where start-ups look for select_config.json

Listener listen_on(bool v6) {
    Listener l;
    l.fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage a{};
    socklen_t len;
    if (v6) {
        auto* s = reinterpret_cast<sockaddr_in6*>(&a);
        s->sin6_family = AF_INET6;
        s->sin6_addr = in6addr_loopback;
        len = sizeof *s;
    } else {
        auto* s = reinterpret_cast<sockaddr_in*>(&a);
        s->sin_family = AF_INET;
        s->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *s;
    }
    if (l.fd < 0 || ::bind(l.fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(l.fd, 64) != 0 ||
        ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        __builtin_trap();
    l.port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    return l;
}

int accept_bounded(int fd) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1) return -1;
    const int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    timeval tv{5, 0};
    if (peer >= 0) ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return peer;
}

int sockopt(int fd, int level, int name) {
    int v = -12345;
    socklen_t len = sizeof v;
    if (::getsockopt(fd, level, name, &v, &len) != 0) return -12345;
    return v;
}

unsigned short local_port_of(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                         : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// Closes with a reset: a connection this program ends first leaves no TIME_WAIT behind, which
// would hold its port for a minute (thousands a minute fill the ephemeral range of the
// machine, for every program on it).
void close_hard(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

// A blocking loopback connect; -1 when it failed.
int connect_to(bool v6, unsigned short port) {
    const int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int r;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_addr = in6addr_loopback;
        a.sin6_port = htons(port);
        r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (r != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A loopback port that refuses connections while this lives: bound and never listening, so
// that no other socket can listen there meanwhile.
struct ClosedPort {
    int fd = -1;
    unsigned short port = 0;
    explicit ClosedPort(bool v6) {
        fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_storage a{};
        socklen_t len;
        if (v6) {
            auto* s6 = reinterpret_cast<sockaddr_in6*>(&a);
            s6->sin6_family = AF_INET6;
            s6->sin6_addr = in6addr_loopback;
            len = sizeof *s6;
        } else {
            auto* s4 = reinterpret_cast<sockaddr_in*>(&a);
            s4->sin_family = AF_INET;
            s4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            len = sizeof *s4;
        }
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) __builtin_trap();
        port = local_port_of(fd);
    }
    ~ClosedPort() { ::close(fd); }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
};

// ---- The model of the start-up count and the tick interval.

struct Runtime {
    int count = 0;
    int interval = 1000;
    bool select = false;
    bool running() const { return count > 0; }
};
Runtime g_rt;

// ---- Timers and the reference walk.

struct TimerRec {
    int id = 0;
    sdk_timer* timer = nullptr;
    uint32_t period = 0;
    uint64_t elapsed = 0;  // the model's count
    int action = 0;        // 0 none, 1 destroy itself, 2 destroy another, 3 create one
    int target = 0;        // the other timer (action 2), the new one's period (action 3)
    bool alive = false;
    bool recorded = false;  // its calls go to g_calls (while its block runs)
    std::atomic<int> fired{0};
};
std::deque<TimerRec> g_timers;  // every timer of the input, by id (stable addresses)
std::vector<int> g_calls;       // ids of the recorded callbacks, in order
std::vector<int> g_block;       // ids of the timers of the block being run

void timer_cb(void* arg);

TimerRec& new_timer(uint32_t period, int action, int target, bool recorded) {
    TimerRec& t = g_timers.emplace_back();
    t.id = static_cast<int>(g_timers.size()) - 1;
    t.period = period;
    t.action = action;
    t.target = target;
    t.recorded = recorded;
    t.timer = sdk_timer_create(timer_cb, static_cast<int>(period), &t);
    CHECK(t.timer != nullptr);
    t.alive = true;
    if (recorded) g_block.insert(g_block.begin(), t.id);
    return t;
}

void timer_cb(void* arg) {
    auto* t = static_cast<TimerRec*>(arg);
    t->fired.fetch_add(1);
    if (!t->recorded) return;
    g_calls.push_back(t->id);
    if (t->action == 1) {
        CHECK(sdk_timer_destroy(t->timer) == 1);
        t->alive = false;
    } else if (t->action == 2) {
        TimerRec& o = g_timers[static_cast<size_t>(t->target)];
        if (o.alive && &o != t) {
            CHECK(sdk_timer_destroy(o.timer) == 1);
            o.alive = false;
        }
    } else if (t->action == 3) {
        new_timer(static_cast<uint32_t>(t->target), 0, 0, true);
    }
}

// The passes as the timer contract tells them: each pass visits, newest first, the timers
// listed when it began and still listed when reached; a timer is called once its elapsed
// time, grown by one interval per pass, reaches its period, and starts again from 0.
struct ModelTimer {
    int id;
    uint32_t period;
    uint64_t elapsed;
    int action, target;
    bool alive;
};
std::vector<int> model_passes(std::vector<ModelTimer> list, int passes, uint32_t interval) {
    std::vector<int> calls;
    auto find = [&](int id) -> ModelTimer* {
        for (auto& m : list)
            if (m.id == id) return &m;
        return nullptr;
    };
    int next_id = static_cast<int>(g_timers.size());
    for (int k = 0; k < passes; ++k) {
        std::vector<int> order;
        for (auto& m : list)
            if (m.alive) order.push_back(m.id);
        for (int id : order) {
            ModelTimer* m = find(id);
            if (!m->alive) continue;
            m->elapsed += interval;
            if (m->elapsed < m->period) continue;
            m->elapsed = 0;
            calls.push_back(id);
            if (m->action == 1) {
                m->alive = false;
            } else if (m->action == 2) {
                ModelTimer* o = find(m->target);
                if (o && o->alive && o->id != id) o->alive = false;
            } else if (m->action == 3) {
                ModelTimer made{next_id++, static_cast<uint32_t>(m->target), 0, 0, 0, true};
                list.insert(list.begin(), made);
            }
        }
    }
    return calls;
}

void op_timers(Reader& in) {
    if (!g_rt.running()) {
        // A timer made while stopped is in no list and never fires; it is destroyed later.
        new_timer(static_cast<uint32_t>(in.value()), 0, 0, false);
        return;
    }
    const uint32_t interval = static_cast<uint32_t>(g_rt.interval);
    const int n = 1 + in.byte() % 5;
    const int passes = 1 + in.byte() % 12;
    // The main lock keeps the dispatcher's own ticks out: the passes below are all there are.
    CHECK(sdk_main_lock() == 1);
    g_block.clear();
    g_calls.clear();
    const size_t first = g_timers.size();
    for (int i = 0; i < n; ++i) {
        static const uint32_t factors[] = {0, 1, 2, 3};
        const uint8_t how = in.byte();
        uint32_t period;
        switch (how % 4) {
        case 0: period = interval * factors[(how >> 2) % 4]; break;
        case 1: period = interval * factors[(how >> 2) % 4] + 1; break;
        case 2: period = interval * factors[(how >> 2) % 4] - ((how >> 4) % 2); break;
        default: period = static_cast<uint32_t>(in.value()); break;
        }
        const uint8_t act = in.byte();
        const int action = act % 4;
        int target = 0;
        if (action == 2) target = static_cast<int>(first) + in.byte() % n;
        if (action == 3) target = static_cast<int>(interval * (in.byte() % 3));
        new_timer(period, action, target, true);
    }
    std::vector<ModelTimer> model;
    for (int id : g_block) {
        const TimerRec& t = g_timers[static_cast<size_t>(id)];
        model.push_back({id, t.period, 0, t.action, t.target, true});
    }
    const std::vector<int> expected = model_passes(model, passes, interval);
    for (int k = 0; k < passes; ++k) nbx::net::os_timer_pass();
    CHECK(g_calls == expected);
    const bool keep = in.byte() & 1;
    for (int id : g_block) {
        TimerRec& t = g_timers[static_cast<size_t>(id)];
        t.recorded = false;
        if (t.alive && !keep) {
            CHECK(sdk_timer_destroy(t.timer) == 1);
            t.alive = false;
        }
    }
    g_block.clear();
    CHECK(sdk_main_unlock() == 1);
}

void op_destroy_timer(Reader& in) {
    CHECK(sdk_timer_destroy(nullptr) == 0);
    std::vector<TimerRec*> alive;
    for (auto& t : g_timers)
        if (t.alive) alive.push_back(&t);
    if (alive.empty()) return;
    TimerRec* t = alive[in.byte() % alive.size()];
    // Also one made while stopped, or by an earlier runtime.
    CHECK(sdk_timer_destroy(t->timer) == 1);
    t->alive = false;
}

// ---- Start-up, cleanup, the interval.

struct Server;
struct Udp;
std::vector<Server*> g_open_servers;  // left open for a cleanup to close
std::vector<net_udp_client*> g_open_udp;

void op_startup(Reader& in) {
    const uint8_t flags = in.byte();
    const bool first = g_rt.count == 0;
    if (first) {
        // Select mode is whether the file exists in the working directory at start-up.
        const std::string file = g_dir + "/select_config.json";
        if (flags & 1) {
            if (FILE* f = std::fopen(file.c_str(), "w")) std::fclose(f);
        } else {
            std::remove(file.c_str());
        }
        char here[4096];
        if (!::getcwd(here, sizeof here) || ::chdir(g_dir.c_str()) != 0) __builtin_trap();
        CHECK(sdk_os_startup(flags, 0xFFFFFFFFu) == 1);
        if (::chdir(here) != 0) __builtin_trap();
        g_rt.select = flags & 1;
    } else {
        CHECK(sdk_os_startup(0, flags) == 1);
    }
    ++g_rt.count;
    CHECK(nbx::net::os_running());
}

void close_clients_for_cleanup();
void after_full_cleanup();

void op_cleanup() {
    if (g_rt.count == 1) close_clients_for_cleanup();
    const int r = sdk_os_cleanup();
    if (g_rt.count == 1) {
        CHECK(r == -1);
        g_rt.count = 0;
        CHECK(!nbx::net::os_running());
        after_full_cleanup();
    } else {
        CHECK(r == 1);
        if (g_rt.count > 0) --g_rt.count;
        CHECK(nbx::net::os_running() == (g_rt.count > 0));
    }
}

void op_interval(Reader& in) {
    const int v = in.value();
    CHECK(sdk_os_set_timer_interval(v) == 1);
    if (!g_rt.running() && v >= 1 && v <= 1000) g_rt.interval = v;
    CHECK(nbx::net::s_timer_interval.load() == g_rt.interval);
}

// ---- TCP servers.

struct Server {
    net_tcp_server* s = nullptr;
    bool v4 = false, v6 = false;
};

struct Accepts {
    std::mutex mu;
    net_tcp_server* current = nullptr;  // the server whose accepts are counted
    std::vector<uint8_t> plan;  // per accept in order: bit 0 refuse
    size_t next = 0;
    int accepted = 0;
    // The peers accepted, as (IPv6, port): connects of other programs may reach the server
    // too, when its port was freed by one of theirs a moment before.
    std::vector<std::pair<bool, unsigned short>> peers;
    int last_family = -1;
    int ip_ver_seen = -1;  // get_ip_ver inside the callback
    std::vector<net_tcp_client*> adopted;
    int ended = 0;
};
Accepts g_acc;

int on_adopted_end(net_tcp_client*, void*) {
    std::lock_guard lock(g_acc.mu);
    ++g_acc.ended;
    return 0;
}

int on_accept(net_tcp_server* s, int fd, void*) {
    std::lock_guard lock(g_acc.mu);
    if (s != g_acc.current) return 0;  // a server kept open from before: refused
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const int family = a.ss_family == AF_INET6 ? 1 : 0;
    sockaddr_storage peer{};
    len = sizeof peer;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    g_acc.peers.emplace_back(family == 1, ntohs(family ? reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port
                                                      : reinterpret_cast<sockaddr_in*>(&peer)->sin_port));
    g_acc.last_family = family;
    g_acc.ip_ver_seen = net_tcp_server_get_ip_ver(s);
    ++g_acc.accepted;
    const uint8_t plan = g_acc.next < g_acc.plan.size() ? g_acc.plan[g_acc.next] : 1;
    ++g_acc.next;
    if (plan & 1) return 0;
    net_tcp_client* c = net_tcp_client_create();
    if (!c) return 0;
    net_tcp_client_set_ip_ver(c, static_cast<char>(family));
    net_tcp_client_bind_disconnect(c, on_adopted_end, nullptr);
    if (net_tcp_client_open(c, fd) != 1) __builtin_trap();
    g_acc.adopted.push_back(c);
    return 1;
}

bool accepts_come_soon() { return g_rt.select || g_rt.interval <= 50; }

// Connects n peers to the server and checks that each is accepted, refused ones closed
// and taken ones answered by their adopted client.
void exercise_accepts(Server& sv, unsigned short port, Reader& in, int n) {
    struct Peer {
        int fd;
        bool v6;
        bool taken;
    };
    std::vector<Peer> peers;
    size_t adopted_before;
    {
        std::lock_guard lock(g_acc.mu);
        g_acc.current = sv.s;
        g_acc.plan.clear();
        g_acc.next = 0;
        g_acc.accepted = 0;
        g_acc.peers.clear();
        adopted_before = g_acc.adopted.size();
        for (int i = 0; i < n; ++i) g_acc.plan.push_back(in.byte());
    }
    for (int i = 0; i < n; ++i) {
        const bool v6 = sv.v6 && (!sv.v4 || (in.byte() & 1));
        const int fd = connect_to(v6, port);
        CHECK(fd >= 0);
        peers.push_back({fd, v6, false});
    }
    if (accepts_come_soon()) {
        auto all_ours_accepted = [&] {
            std::lock_guard lock(g_acc.mu);
            for (const Peer& p : peers)
                if (std::find(g_acc.peers.begin(), g_acc.peers.end(),
                              std::make_pair(p.v6, local_port_of(p.fd))) == g_acc.peers.end())
                    return false;
            return true;
        };
        CHECK(wait_for(all_ours_accepted));
        std::vector<net_tcp_client*> adopted;
        // Under the main lock no accept is under way: the family the server tells is the one
        // the last accept callback saw.
        sdk_main_lock();
        {
            std::lock_guard lock(g_acc.mu);
            CHECK(g_acc.accepted >= n);
            if (g_acc.accepted > 0) {
                CHECK(g_acc.ip_ver_seen == g_acc.last_family);
                CHECK(net_tcp_server_get_ip_ver(sv.s) == g_acc.last_family);
            }
            adopted.assign(g_acc.adopted.begin() + static_cast<long>(adopted_before), g_acc.adopted.end());
        }
        sdk_main_unlock();
        // Taken peers hear from their client; refused ones see the end.
        for (net_tcp_client* c : adopted) {
            unsigned short rport = 0;
            char ip[64];
            CHECK(net_tcp_client_get_remote(c, ip, &rport) == 1);
            const bool v6 = std::strcmp(ip, "::1") == 0;
            CHECK(v6 || std::strcmp(ip, "127.0.0.1") == 0);
            Peer* peer = nullptr;
            for (Peer& p : peers)
                if (!p.taken && p.v6 == v6 && local_port_of(p.fd) == rport) peer = &p;
            if (!peer) continue;  // another program's connect
            peer->taken = true;
            CHECK(net_tcp_client_send(c, "ping", 4) == 4);
            char buf[8];
            CHECK(::recv(peer->fd, buf, sizeof buf, 0) == 4 && std::memcmp(buf, "ping", 4) == 0);
        }
        for (Peer& p : peers) {
            if (p.taken) continue;
            char buf[8];
            pollfd q{p.fd, POLLIN, 0};
            CHECK(::poll(&q, 1, 5000) == 1 && ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT) <= 0);
        }
    }
    // Otherwise the accepts come with a tick up to a second away: the peers go, and what
    // the server takes of them later is refused.
    {
        std::lock_guard lock(g_acc.mu);
        g_acc.plan.clear();
        g_acc.current = nullptr;
    }
    for (Peer& p : peers) close_hard(p.fd);
}

void end_adopted() {
    std::vector<net_tcp_client*> adopted;
    {
        std::lock_guard lock(g_acc.mu);
        adopted.swap(g_acc.adopted);
        g_acc.plan.clear();
    }
    for (net_tcp_client* c : adopted) CHECK(net_tcp_client_destroy(c) == 1);
}

// The listeners of the families asked for are open, the others not. Asked for both, a
// server may listen on IPv4 alone (which its open allows) when the system has no port free
// in both families: on a machine whose tests leave many connections in TIME_WAIT most IPv6
// loopback ports can be taken for a minute.
void listening_families(Server& sv) {
    const bool v4 = sv.s->status == 1, v6 = sv.s->status6 == 1;
    CHECK(net_tcp_server_get_status(sv.s) == (v4 ? 1 : 0));
    if (sv.v4 && sv.v6) {
        CHECK(v4);
    } else {
        CHECK(v4 == sv.v4 && v6 == sv.v6);
    }
    sv.v6 = v6;
}

void op_server(Reader& in) {
    const uint8_t flags = in.byte();
    Server sv;
    sv.v4 = (flags & 3) != 2;
    sv.v6 = (flags & 3) != 1;
    sv.s = net_tcp_server_create();
    CHECK(sv.s);
    if (sv.v4) CHECK(net_tcp_server_set_local(sv.s, "127.0.0.1", 0) == 1);
    if (sv.v6) CHECK(net_tcp_server_set_local_ipv6(sv.s, "::1", 0) == 1);
    CHECK(net_tcp_server_bind_accept(sv.s, on_accept, nullptr) == 1);
    CHECK(net_tcp_server_bind_accept(nullptr, on_accept, nullptr) == 0);
    CHECK(net_tcp_server_get_status(nullptr) == -1 && net_tcp_server_get_ip_ver(nullptr) == -1);
    CHECK(net_tcp_server_open(nullptr) == 0 && net_tcp_server_close(nullptr) == 0);
    if (!g_rt.running()) {
        CHECK(net_tcp_server_open(sv.s) == 0);
        CHECK(net_tcp_server_get_status(sv.s) == 0);
        CHECK(net_tcp_server_destroy(sv.s) == 1);
        return;
    }
    CHECK(net_tcp_server_open(sv.s) == 1);
    listening_families(sv);
    // Opened again while open: nothing changes.
    CHECK(net_tcp_server_open(sv.s) == 0);
    char ip[64];
    unsigned short port = 0;
    CHECK(net_tcp_server_get_local(sv.s, ip, &port) == 1 && port != 0);
    exercise_accepts(sv, port, in, in.byte() % 4);
    if (flags & 4) {
        // The listeners themselves stop listening. (A connect to the port is no test: the
        // port, once free, may go at once to another program's listener.)
        const int l4 = sv.v4 ? ::dup(sv.s->listenfd) : -1;
        const int l6 = sv.v6 ? ::dup(sv.s->listenfd6) : -1;
        CHECK(!sv.v4 || sockopt(l4, SOL_SOCKET, SO_ACCEPTCONN) == 1);
        CHECK(!sv.v6 || sockopt(l6, SOL_SOCKET, SO_ACCEPTCONN) == 1);
        CHECK(net_tcp_server_close(sv.s) == 1);
        CHECK(net_tcp_server_get_status(sv.s) == 0);
        CHECK(sv.s->listenfd == NBX_INVALID_SOCKET && sv.s->listenfd6 == NBX_INVALID_SOCKET);
        for (int l : {l4, l6}) {
            if (l < 0) continue;
            CHECK(sockopt(l, SOL_SOCKET, SO_ACCEPTCONN) == 0);
            ::close(l);
        }
        CHECK(net_tcp_server_close(sv.s) == 1);
        unsigned short after = 1;
        net_tcp_server_get_local(sv.s, ip, &after);
        CHECK(after == 0);  // the port set: 0
        // Opened again, it listens again.
        sv.v4 = (flags & 3) != 2;
        sv.v6 = (flags & 3) != 1;
        CHECK(net_tcp_server_open(sv.s) == 1);
        listening_families(sv);
        CHECK(net_tcp_server_get_local(sv.s, ip, &port) == 1 && port != 0);
        exercise_accepts(sv, port, in, 1 + in.byte() % 2);
    }
    end_adopted();
    if (flags & 8) {
        auto* kept = new Server(sv);
        g_open_servers.push_back(kept);
        return;
    }
    CHECK(net_tcp_server_destroy(sv.s) == 1);
}

// ---- UDP clients.

int g_udp_peer = -1;  // the fuzzer's own loopback datagram socket
unsigned short g_udp_peer_port = 0;

int udp_read_bounded(net_udp_client* u, char* buf, int size, char* ip, unsigned short* port) {
    int r = 0;
    CHECK(wait_for([&] {
        r = net_udp_client_read(u, buf, size, ip, port);
        return r != 0;
    }));
    return r;
}

void op_udp(Reader& in) {
    const uint8_t flags = in.byte();
    char b[64] = "datagram";
    char ip[16];
    unsigned short port = 0;
    CHECK(net_udp_client_send(nullptr, b, 1, "127.0.0.1", 9) == -1);
    CHECK(net_udp_client_read(nullptr, b, 1, ip, &port) == -1);
    CHECK(net_udp_client_destroy(nullptr) == 0 && net_udp_client_close(nullptr) == 0 &&
          net_udp_client_open(nullptr) == 0);
    CHECK(net_udp_client_bind_read(nullptr, nullptr, nullptr) == 0 &&
          net_udp_client_bind_write(nullptr, nullptr, nullptr) == 0);
    CHECK(net_udp_client_set_local(nullptr, "", 0) == 0);
    net_udp_client* u = net_udp_client_create();
    CHECK(u);
    CHECK(net_udp_client_set_local(u, nullptr, 0) == 0);
    CHECK(net_udp_client_bind_read(u, nullptr, b) == 1 && net_udp_client_bind_write(u, nullptr, b) == 1);
    if (!g_rt.running() || (flags & 1)) {
        // Never opened: closed (its socket released) and destroyed.
        CHECK(net_udp_client_close(u) == 1 && net_udp_client_close(u) == 1);
        CHECK(net_udp_client_send(u, b, 4, "127.0.0.1", g_udp_peer_port) == -1);
        CHECK(net_udp_client_destroy(u) == 1);
        return;
    }
    if (flags & 2) {
        // A port taken by another socket: the bind fails and the client stays unopened.
        CHECK(net_udp_client_set_local(u, "127.0.0.1", g_udp_peer_port) == 1);
        CHECK(net_udp_client_open(u) == 0);
        CHECK(u->status == 0);
    }
    // The any-address only on a socket that cannot be reached from beyond this host.
    const bool any = (flags & 4) && ::setsockopt(u->sockfd, SOL_SOCKET, SO_BINDTODEVICE, "lo", 3) == 0;
    CHECK(net_udp_client_set_local(u, any ? "" : "127.0.0.1", 0) == 1);
    CHECK(net_udp_client_open(u) == 1);
    CHECK(net_udp_client_open(u) == 0);  // bound already
    const unsigned short uport = local_port_of(u->sockfd);
    CHECK(net_udp_client_send(u, nullptr, 1, "127.0.0.1", g_udp_peer_port) == -1);
    CHECK(net_udp_client_send(u, b, 1, nullptr, g_udp_peer_port) == -1);
    CHECK(net_udp_client_send(u, b, -1, "127.0.0.1", g_udp_peer_port) == -1);
    CHECK(net_udp_client_read(u, nullptr, 1, ip, &port) == -1 && net_udp_client_read(u, b, 1, nullptr, &port) == -1 &&
          net_udp_client_read(u, b, 1, ip, nullptr) == -1 && net_udp_client_read(u, b, -1, ip, &port) == -1);
    CHECK(net_udp_client_read(u, b, sizeof b, ip, &port) == 0);  // nothing waiting
    // Out and back, with fuzzed lengths.
    const int len = in.byte() % static_cast<int>(sizeof b);
    for (int i = 0; i < len; ++i) b[i] = static_cast<char>(in.byte());
    CHECK(net_udp_client_send(u, b, len, "127.0.0.1", g_udp_peer_port) == len);
    char got[64];
    pollfd p{g_udp_peer, POLLIN, 0};
    CHECK(::poll(&p, 1, 5000) == 1);
    CHECK(::recv(g_udp_peer, got, sizeof got, 0) == len && std::memcmp(got, b, static_cast<size_t>(len)) == 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(uport);
    CHECK(::sendto(g_udp_peer, b, static_cast<size_t>(len), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == len);
    const int r = udp_read_bounded(u, got, sizeof got, ip, &port);
    if (len == 0) {
        CHECK(r == -1);  // an empty datagram
    } else {
        CHECK(r == len && std::memcmp(got, b, static_cast<size_t>(len)) == 0);
        CHECK(std::strcmp(ip, "127.0.0.1") == 0 && port == g_udp_peer_port);
    }
    if (flags & 8) {
        g_open_udp.push_back(u);  // for the cleanup to close
        return;
    }
    CHECK(net_udp_client_close(u) == 1 && net_udp_client_close(u) == 1);
    CHECK(net_udp_client_send(u, b, 1, "127.0.0.1", g_udp_peer_port) == -1);
    CHECK(net_udp_client_destroy(u) == 1);
}

// ---- TCP clients and their settings.

struct Liveness {
    int idle = 0, interval = 0, count = 0, user_timeout = 0;
};
Liveness g_defaults;  // what sdk_os_set_tcp_* set last (the model)

// The ranges Linux takes for each option.
bool kernel_takes(int idle, int interval, int count) {
    if (idle == 0) return true;
    return idle >= 1 && idle <= 32767 && interval >= 0 && interval <= 32767 && count >= 0 && count <= 127;
}

// The socket shows the settings: keepalive on with its values where given, off for 0.
void check_liveness(int fd, const Liveness& l) {
    if (kernel_takes(l.idle, l.interval, l.count)) {
        CHECK(sockopt(fd, SOL_SOCKET, SO_KEEPALIVE) == (l.idle > 0 ? 1 : 0));
        if (l.idle > 0) CHECK(sockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE) == l.idle);
        if (l.idle > 0 && l.interval > 0) CHECK(sockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL) == l.interval);
        if (l.idle > 0 && l.count > 0) CHECK(sockopt(fd, IPPROTO_TCP, TCP_KEEPCNT) == l.count);
    }
    CHECK(sockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT) == l.user_timeout);
}

struct ClientState {
    std::atomic<int> connected{0}, ended{0}, read_bytes{0};
    char data[64];
};
ClientState g_cs;

int on_connect(net_tcp_client*, void*) {
    g_cs.connected.fetch_add(1);
    return 0;
}
int on_end(net_tcp_client*, void*) {
    g_cs.ended.fetch_add(1);
    return 0;
}
int on_read(net_tcp_client* c, void*) {
    char buf[256];
    int n;
    while ((n = net_tcp_client_read(c, buf, sizeof buf)) > 0) {
        const int at = g_cs.read_bytes.load();
        if (at + n <= static_cast<int>(sizeof g_cs.data)) std::memcpy(g_cs.data + at, buf, static_cast<size_t>(n));
        g_cs.read_bytes.fetch_add(n);
    }
    return n < 0 ? -1 : 0;
}

std::vector<net_tcp_client*> g_live_clients;  // open clients of the input

void op_client(Reader& in) {
    const uint8_t flags = in.byte();
    const bool v6 = flags & 1;
    if (flags & 2) {
        Liveness d{in.value(), in.value(), in.value(), in.value()};
        const bool bad = d.idle < 0 || d.interval < 0 || d.count < 0;
        CHECK(sdk_os_set_tcp_keepalive(d.idle, d.interval, d.count) == (bad ? -1 : 0));
        if (!bad) g_defaults.idle = d.idle, g_defaults.interval = d.interval, g_defaults.count = d.count;
        CHECK(sdk_os_set_tcp_user_timeout(d.user_timeout) == (d.user_timeout < 0 ? -1 : 0));
        if (d.user_timeout >= 0) g_defaults.user_timeout = d.user_timeout;
    }
    CHECK(net_tcp_client_set_keepalive(nullptr, 0, 0, 0) == -1 && net_tcp_client_set_user_timeout(nullptr, 0) == -1);
    CHECK(net_tcp_client_set_rcvbuf_len(nullptr, 1) == 0 && net_tcp_client_get_status(nullptr) == -1 &&
          net_tcp_client_get_error(nullptr) == -1 && net_tcp_client_send(nullptr, "x", 1) == -1);
    net_tcp_client* c = net_tcp_client_create();
    CHECK(c);
    Liveness mine = g_defaults;
    CHECK(c->keepalive_idle == mine.idle && c->keepalive_interval == mine.interval &&
          c->keepalive_count == mine.count && c->user_timeout_ms == mine.user_timeout);
    CHECK(net_tcp_client_set_ip_ver(c, v6 ? 1 : 0) == 1);
    // Closed: taken for the next open (negative values refused, nothing changes).
    if (flags & 4) {
        const int i = in.value(), n = in.value(), k = in.value(), ms = in.value();
        const bool bad = i < 0 || n < 0 || k < 0;
        CHECK(net_tcp_client_set_keepalive(c, i, n, k) == (bad ? -1 : 1));
        if (!bad) mine.idle = i, mine.interval = n, mine.count = k;
        CHECK(net_tcp_client_set_user_timeout(c, ms) == (ms < 0 ? -1 : 1));
        if (ms >= 0) mine.user_timeout = ms;
    }
    CHECK(net_tcp_client_set_rcvbuf_len(c, 4096) == 0);  // no socket
    CHECK(net_tcp_client_send(c, "x", 1) == -1);
    char buf[64];
    CHECK(net_tcp_client_read(c, buf, sizeof buf) == -1);
    CHECK(net_tcp_client_bind_connect(c, on_connect, nullptr) == 1 &&
          net_tcp_client_bind_disconnect(c, on_end, nullptr) == 1 && net_tcp_client_bind_read(c, on_read, nullptr) == 1 &&
          net_tcp_client_bind_write(c, nullptr, nullptr) == 1 && net_tcp_client_set_udata(c, &g_cs) == 1 &&
          net_tcp_client_get_udata(c) == &g_cs);
    const Listener& l = v6 ? g_listen6 : g_listen4;
    const char* loop = v6 ? "::1" : "127.0.0.1";
    if (!g_rt.running()) {
        CHECK(net_tcp_client_destroy(c) == 1);
        return;
    }
    if (flags & 8) {
        // The local port is taken by the listener: the open fails and leaves it closed.
        CHECK(net_tcp_client_set_remote(c, loop, l.port) == 1 && net_tcp_client_set_local(c, loop, l.port) == 1);
        CHECK(net_tcp_client_open(c, NBX_INVALID_SOCKET) == 0);
        CHECK(net_tcp_client_get_status(c) == NET_TCP_CLIENT_CLOSED);
        CHECK(net_tcp_client_get_error(c) == EADDRINUSE);
        CHECK(net_tcp_client_set_local(c, "", 0) == 1);
    }
    if (flags & 16) {
        // Nobody listens: connecting, then closed without a callback, ECONNREFUSED.
        const ClosedPort closed(v6);
        CHECK(net_tcp_client_set_remote(c, loop, closed.port) == 1);
        g_cs.connected = 0;
        CHECK(net_tcp_client_open(c, NBX_INVALID_SOCKET) == 1);
        sdk_main_lock();
        if (net_tcp_client_get_status(c) == NET_TCP_CLIENT_CONNECTING) CHECK(net_tcp_client_send(c, "x", 1) == 0);
        sdk_main_unlock();
        CHECK(wait_for([&] { return net_tcp_client_get_status(c) == NET_TCP_CLIENT_CLOSED; }));
        CHECK(net_tcp_client_get_error(c) == ECONNREFUSED && g_cs.connected == 0);
    }
    CHECK(net_tcp_client_set_remote(c, loop, l.port) == 1);
    g_cs.connected = 0;
    g_cs.ended = 0;
    g_cs.read_bytes = 0;
    CHECK(net_tcp_client_open(c, NBX_INVALID_SOCKET) == 1);
    CHECK(net_tcp_client_open(c, NBX_INVALID_SOCKET) == 0);  // not closed
    CHECK(net_tcp_client_set_remote(c, loop, 1) == 0);       // not while open
    const int peer = accept_bounded(l.fd);
    CHECK(peer >= 0);
    CHECK(wait_for([&] { return net_tcp_client_get_status(c) == NET_TCP_CLIENT_CONNECTED && g_cs.connected == 1; }));
    g_live_clients.push_back(c);
    const int fd = nbx::net::tcp::fd_of(c);
    check_liveness(fd, mine);
    {
        char lip[64];
        unsigned short lport = 0, rport = 0;
        CHECK(net_tcp_client_get_local(c, lip, &lport) == 1 && lport == local_port_of(fd) &&
              std::strcmp(lip, loop) == 0);
        CHECK(net_tcp_client_get_remote(c, lip, &rport) == 1 && rport == l.port && std::strcmp(lip, loop) == 0);
    }
    // Open: taken at once, or refused by the socket (-1) for values it does not take.
    {
        const int i = in.value(), n = in.value(), k = in.value(), ms = in.value();
        const bool bad = i < 0 || n < 0 || k < 0;
        const int r = net_tcp_client_set_keepalive(c, i, n, k);
        CHECK(r == (bad || !kernel_takes(i, n, k) ? -1 : 1));
        if (r == 1) {
            mine.idle = i, mine.interval = n, mine.count = k;
            check_liveness(fd, mine);
        } else if (!bad) {
            mine.idle = i, mine.interval = n, mine.count = k;  // kept for the next socket
        }
        CHECK(net_tcp_client_set_user_timeout(c, ms) == (ms < 0 ? -1 : 1));
        if (ms >= 0) {
            mine.user_timeout = ms;
            CHECK(sockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT) == ms);
        }
    }
    // The receive buffer as a plain socket of the same kind takes the same value.
    {
        int len = in.value();
        if (len == 0) len = 1;
        CHECK(net_tcp_client_set_rcvbuf_len(c, len) == 1);
        const int ref = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        CHECK(ref >= 0 && ::setsockopt(ref, SOL_SOCKET, SO_RCVBUF, &len, sizeof len) == 0);
        CHECK(sockopt(fd, SOL_SOCKET, SO_RCVBUF) == sockopt(ref, SOL_SOCKET, SO_RCVBUF));
        ::close(ref);
    }
    // Paused, nothing is read; resumed, what came meanwhile is.
    const bool pause = flags & 32;
    if (pause) CHECK(net_tcp_client_set_rcvbuf_len(c, 0) == 1);
    const int n = 1 + in.byte() % 32;
    char sent[32];
    for (int i = 0; i < n; ++i) sent[i] = static_cast<char>('a' + i);
    CHECK(::send(peer, sent, static_cast<size_t>(n), MSG_NOSIGNAL) == n);
    if (pause) {
        int queued = 0;
        CHECK(wait_for([&] { return ::ioctl(fd, FIONREAD, &queued) == 0 && queued == n; }));
        CHECK(g_cs.read_bytes == 0);
        CHECK(net_tcp_client_set_rcvbuf_len(c, 65536) == 1);
    }
    CHECK(wait_for([&] { return g_cs.read_bytes >= n; }));
    CHECK(g_cs.read_bytes == n && std::memcmp(g_cs.data, sent, static_cast<size_t>(n)) == 0);
    // Sends: refused arguments, then bytes to the peer.
    CHECK(net_tcp_client_send(c, nullptr, 1) == -1 && net_tcp_client_send(c, "x", -1) == -1);
    CHECK(net_tcp_client_send(c, "hello", 5) == 5);
    char got[8];
    CHECK(::recv(peer, got, sizeof got, 0) == 5 && std::memcmp(got, "hello", 5) == 0);
    if (flags & 64) {
        // The peer ends it: the disconnect callback, the client closed.
        ::close(peer);
        CHECK(wait_for([&] { return g_cs.ended == 1; }));
        CHECK(net_tcp_client_get_status(c) == NET_TCP_CLIENT_CLOSED);
    } else {
        // Ended here first, with a reset (no TIME_WAIT left on the client's port).
        linger hard{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        CHECK(net_tcp_client_close(c) == 1);
        CHECK(g_cs.ended == 1 && net_tcp_client_get_status(c) == NET_TCP_CLIENT_CLOSED);
        CHECK(net_tcp_client_close(c) == 1 && g_cs.ended == 1);
        ::close(peer);
    }
    g_live_clients.erase(std::remove(g_live_clients.begin(), g_live_clients.end(), c), g_live_clients.end());
    CHECK(net_tcp_client_destroy(c) == 1);
}

// ---- The main lock and the link lock's refusals.

void op_locks(Reader& in) {
    const int depth = 1 + in.byte() % 4;
    for (int i = 0; i < depth; ++i) CHECK(sdk_main_lock() == 1);
    CHECK(nbx::net::main_lock_held_by_caller());
    for (int i = 0; i < depth; ++i) CHECK(sdk_main_unlock() == 1);
    CHECK(!nbx::net::main_lock_held_by_caller());

    net_link* link = net_link_create();
    net_link* other = net_link_create();
    CHECK(link && other);
    net_tcp_client* c = net_tcp_client_create();
    net_tcp_server* s = net_tcp_server_create();
    net_tcp_server* closed = net_tcp_server_create();
    CHECK(c && s && closed);
    net_tcp_server_set_local(s, "127.0.0.1", 0);
    net_tcp_server_set_local(closed, "127.0.0.1", 0);
    // Reachable: were the open not refused, it would connect.
    CHECK(net_tcp_client_set_remote(c, "127.0.0.1", g_listen4.port) == 1);
    const bool listening = g_rt.running() && net_tcp_server_open(s) == 1;
    CHECK(listening == g_rt.running());
    const int nest = 1 + in.byte() % 3;
    for (int i = 0; i < nest; ++i) CHECK(net_link_lock(link) == 1);
    // Everything that would wait for the dispatcher is refused and changes nothing.
    CHECK(net_tcp_server_close(s) == 0 && net_tcp_server_get_status(s) == (listening ? 1 : 0));
    CHECK(net_tcp_server_destroy(s) == 0);
    CHECK(net_tcp_server_open(closed) == 0 && net_tcp_server_get_status(closed) == 0);
    CHECK(net_tcp_client_open(c, NBX_INVALID_SOCKET) == 0 && net_tcp_client_get_status(c) == NET_TCP_CLIENT_CLOSED);
    CHECK(net_tcp_client_close(c) == 0 && net_tcp_client_destroy(c) == 0 && net_tcp_client_set_rcvbuf_len(c, 1) == 0);
    CHECK(net_link_destroy(other) == -1 && net_link_set_core(other, c) == -1);
    for (int i = 0; i < nest; ++i) CHECK(net_link_unlock(link) == 1);
    // Under the main lock first, the same calls go through.
    sdk_main_lock();
    CHECK(net_link_lock(link) == 1);
    CHECK(net_tcp_server_close(s) == 1 && net_tcp_server_get_status(s) == 0);
    CHECK(net_tcp_client_close(c) == 1);
    CHECK(net_link_unlock(link) == 1);
    sdk_main_unlock();
    CHECK(net_link_lock(nullptr) == -1 && net_link_unlock(nullptr) == -1);
    CHECK(net_tcp_server_destroy(s) == 1 && net_tcp_server_destroy(closed) == 1 && net_tcp_client_destroy(c) == 1);
    CHECK(net_link_destroy(link) == 0 && net_link_destroy(other) == 0);
}

void op_sleep(Reader& in) {
    static const int values[] = {0, -1, 1, 2, INT_MIN, -1000};
    const int ms = values[in.byte() % 6];
    const auto t0 = Clock::now();
    sdk_os_sleep(ms);
    const auto took = Clock::now() - t0;
    if (ms > 0)
        CHECK(took >= std::chrono::milliseconds(ms));
    else
        CHECK(took < std::chrono::seconds(1));
}

// ---- The end of a cleanup, and of an input.

void close_clients_for_cleanup() {
    end_adopted();
    for (net_tcp_client* c : g_live_clients) CHECK(net_tcp_client_destroy(c) == 1);
    g_live_clients.clear();
}

void after_full_cleanup() {
    // Servers and UDP clients still open were closed by the cleanup; freeing them is ours.
    for (Server* sv : g_open_servers) {
        CHECK(net_tcp_server_get_status(sv->s) == 0);
        CHECK(net_tcp_server_destroy(sv->s) == 1);
        delete sv;
    }
    g_open_servers.clear();
    for (net_udp_client* u : g_open_udp) {
        CHECK(u->status == 0 && u->sockfd == NBX_INVALID_SOCKET);
        char b[4] = {};
        CHECK(net_udp_client_send(u, b, 4, "127.0.0.1", g_udp_peer_port) == -1);
        CHECK(net_udp_client_destroy(u) == 1);
    }
    g_open_udp.clear();
    end_adopted();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sdk_log_set_level(0, 0, 0);
    char dir[] = "/tmp/nebrix-fuzz-runtime-XXXXXX";
    if (!::mkdtemp(dir)) __builtin_trap();
    g_dir = dir;
    g_listen4 = listen_on(false);
    g_listen6 = listen_on(true);
    g_udp_peer = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (g_udp_peer < 0 || ::bind(g_udp_peer, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(g_udp_peer, reinterpret_cast<sockaddr*>(&a), &alen) != 0)
        __builtin_trap();
    g_udp_peer_port = ntohs(a.sin_port);
    std::atexit([] {
        std::remove((g_dir + "/select_config.json").c_str());
        ::rmdir(g_dir.c_str());
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 512) return 0;
    Reader in{data + 1, size - 1};
    static const int intervals[] = {1000, 1, 2, 5, 10, 50};
    CHECK(sdk_os_set_timer_interval(intervals[data[0] % 6]) == 1);
    g_rt.interval = intervals[data[0] % 6];
    g_timers.clear();
    int ops = 0;
    while (in.left && ops++ < 40) {
        switch (in.byte() % 10) {
        case 0: op_startup(in); break;
        case 1: op_cleanup(); break;
        case 2: op_interval(in); break;
        case 3: op_timers(in); break;
        case 4: op_destroy_timer(in); break;
        case 5: op_server(in); break;
        case 6: op_udp(in); break;
        case 7: op_client(in); break;
        case 8: op_locks(in); break;
        default: op_sleep(in); break;
        }
    }
    while (g_rt.count > 0) op_cleanup();
    CHECK(sdk_os_cleanup() == 1);  // none left: counted down from 0, nothing else
    for (auto& t : g_timers)
        if (t.alive) CHECK(sdk_timer_destroy(t.timer) == 1);
    g_timers.clear();
    return 0;
}
