// Linux backend of the poller: epoll for readiness, an eventfd for wake-ups and a timerfd
// for the tick. epoll is level-triggered; the Win32 one-shot notifications are rebuilt on
// top of it with a small state record per socket, and interest that would only repeat a
// notification already given is dropped from the kernel set (lazily, on the first repeat),
// so that an unread socket never spins the loop.
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "net/event.h"
#include "net/poller.h"

namespace nbx::net {
namespace {

enum class Kind : std::uint8_t { none, idle, connecting, up, listener, datagram };

struct Watch {
    std::mutex mu;
    std::uint32_t gen = 0;  // bumped by every registration; stale epoll results are dropped
    unsigned mask = 0;
    Kind kind = Kind::none;
    bool read_on = false;    // a read (or accept) notification may be given
    bool write_on = false;   // a write notification is wanted
    bool parked = false;     // read/accept interest dropped until the next receive/accept
    bool silenced = false;   // close or failed connect reported; nothing more to say
    bool in_epoll = false;
    std::uint32_t kernel = 0;
    std::int64_t deadline = 0;  // monotonic ns of the pending FD_TIMEOUT, 0 for none
};

// Watches indexed by descriptor, in pages allocated on first use and kept for the process,
// so that a receive on another thread never races with a page being freed.
constexpr int kPageBits = 10;
constexpr int kPageSize = 1 << kPageBits;
constexpr int kPages = 2048;
struct Page {
    std::array<Watch, kPageSize> w;
};
std::array<std::atomic<Page*>, kPages> s_pages{};
std::mutex s_pages_mu;

Watch* find_watch(int fd) {
    if (fd < 0 || (fd >> kPageBits) >= kPages) return nullptr;
    Page* p = s_pages[fd >> kPageBits].load(std::memory_order_acquire);
    return p ? &p->w[fd & (kPageSize - 1)] : nullptr;
}

Watch* make_watch(int fd) {
    if (fd < 0 || (fd >> kPageBits) >= kPages) return nullptr;
    auto& slot = s_pages[fd >> kPageBits];
    Page* p = slot.load(std::memory_order_acquire);
    if (!p) {
        std::lock_guard lock(s_pages_mu);
        p = slot.load(std::memory_order_relaxed);
        if (!p) {
            p = std::make_unique<Page>().release();  // lives for the process
            slot.store(p, std::memory_order_release);
        }
    }
    return &p->w[fd & (kPageSize - 1)];
}

}  // namespace

// A deadline as the set keeps it; one whose watch was registered anew or whose deadline
// changed meanwhile is stale and dropped when it comes due.
struct Deadline {
    std::int64_t at;
    int fd;
    std::uint32_t gen;
    bool operator>(const Deadline& o) const { return at > o.at; }
};

struct Poller {
    int epfd = -1;
    int wakefd = -1;
    std::atomic<int> tickfd{-1};  // set by start-up while the dispatcher polls
    int deadlinefd = -1;          // a timerfd armed for the earliest deadline
    PollerSink sink{};
    std::mutex deadline_mu;  // guards the two below; taken after a watch's lock
    std::vector<Deadline> deadlines;  // a min-heap on at
    std::int64_t armed = 0;           // when deadlinefd fires, 0 when disarmed
};

namespace {

// The set that registrations go to. An older set may still be finishing on its own thread
// for a moment; only the current one is changed from other threads, and only under this
// lock, so that no thread touches a set whose descriptors are being closed.
std::mutex s_current_mu;
Poller* s_current = nullptr;

constexpr std::uint64_t kWakeKey = ~std::uint64_t{0};
constexpr std::uint64_t kTickKey = ~std::uint64_t{0} - 1;
constexpr std::uint64_t kDeadlineKey = ~std::uint64_t{0} - 2;

std::int64_t monotonic_ns() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// With deadline_mu held.
void arm_deadline(Poller* ep, std::int64_t at) {
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(at / 1'000'000'000);
    when.it_value.tv_nsec = static_cast<long>(at % 1'000'000'000);
    if (when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0) when.it_value.tv_nsec = 1;
    if (::timerfd_settime(ep->deadlinefd, TFD_TIMER_ABSTIME, &when, nullptr) == 0) ep->armed = at;
}

void add_deadline(Poller* ep, const Deadline& d) {
    std::lock_guard lock(ep->deadline_mu);
    ep->deadlines.push_back(d);
    std::push_heap(ep->deadlines.begin(), ep->deadlines.end(), std::greater<>{});
    if (ep->armed == 0 || d.at < ep->armed) arm_deadline(ep, d.at);
}

int so_error(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

int bytes_queued(int fd) {
    int n = 0;
    if (::ioctl(fd, SIOCINQ, &n) != 0) return 0;
    return n;
}

std::uint32_t wanted(const Watch& w) {
    if (!w.mask || w.silenced) return 0;
    switch (w.kind) {
    case Kind::listener:
        return (w.mask & FD_ACCEPT) && !w.parked ? std::uint32_t{EPOLLIN} : 0u;
    case Kind::datagram: {
        std::uint32_t e = 0;
        if (w.mask & FD_READ) e |= EPOLLIN;
        if ((w.mask & FD_WRITE) && w.write_on) e |= EPOLLOUT;
        // Edge-triggered: each datagram that arrives is reported once, read or not.
        return e ? e | EPOLLET : 0;
    }
    case Kind::connecting:
        return EPOLLOUT;
    case Kind::up: {
        std::uint32_t e = 0;
        if ((w.mask & (FD_READ | FD_CLOSE)) && !w.parked) e |= EPOLLIN | EPOLLRDHUP;
        if ((w.mask & FD_WRITE) && w.write_on) e |= EPOLLOUT;
        return e;
    }
    default:
        return 0;
    }
}

// Brings the kernel's interest set in line with the watch; called with w.mu held. An empty
// set removes the socket, since epoll reports hang-ups and errors whatever the mask says.
// False, with errno set, when the kernel refused the change.
bool sync(int fd, Watch& w) {
    std::lock_guard current(s_current_mu);
    Poller* ep = s_current;
    std::uint32_t want = wanted(w);
    if (!ep) {
        w.in_epoll = false;
        w.kernel = 0;
        return true;
    }
    if (want == 0) {
        if (w.in_epoll) ::epoll_ctl(ep->epfd, EPOLL_CTL_DEL, fd, nullptr);
        w.in_epoll = false;
        w.kernel = 0;
        return true;
    }
    if (w.in_epoll && w.kernel == want) return true;
    epoll_event ev{};
    ev.events = want;
    ev.data.u64 = static_cast<std::uint32_t>(fd) | (std::uint64_t{w.gen} << 32);
    int op = w.in_epoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
    if (::epoll_ctl(ep->epfd, op, fd, &ev) == 0 ||
        (op == EPOLL_CTL_ADD && errno == EEXIST &&
         ::epoll_ctl(ep->epfd, EPOLL_CTL_MOD, fd, &ev) == 0)) {
        w.in_epoll = true;
        w.kernel = want;
        return true;
    }
    if (op == EPOLL_CTL_MOD && errno == ENOENT &&
        ::epoll_ctl(ep->epfd, EPOLL_CTL_ADD, fd, &ev) == 0) {
        w.in_epoll = true;
        w.kernel = want;
        return true;
    }
    return false;
}

Kind classify(int fd) {
    int type = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return Kind::none;
    if (type == SOCK_DGRAM) return Kind::datagram;
    if (type != SOCK_STREAM) return Kind::none;
    int listening = 0;
    len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening)
        return Kind::listener;
    tcp_info info{};
    len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return Kind::up;
    switch (info.tcpi_state) {
    case TCP_CLOSE:
        return Kind::idle;
    case TCP_SYN_SENT:
        return Kind::connecting;
    default:
        return Kind::up;
    }
}

// A report from a thread other than the polling one: it goes to the current set's sink.
void report_current(int fd, unsigned event, unsigned error) {
    std::lock_guard current(s_current_mu);
    if (s_current) s_current->sink.socket_event(s_current->sink.ctx, fd, event, error);
}

void connected(int fd, Watch& w) {
    w.kind = Kind::up;
    w.read_on = true;
    w.write_on = (w.mask & FD_WRITE) != 0;
    sync(fd, w);
}

void fire_stream(const PollerSink& out, int fd, Watch& w, std::uint32_t ev) {
    if (ev & EPOLLERR) {
        if (int err = so_error(fd)) {
            if (w.mask & FD_CLOSE) out.socket_event(out.ctx, fd, FD_CLOSE, static_cast<unsigned>(err));
            w.silenced = true;
            sync(fd, w);
            return;
        }
    }
    if (ev & (EPOLLIN | EPOLLRDHUP | EPOLLHUP)) {
        bool peer_closed = (ev & (EPOLLRDHUP | EPOLLHUP)) != 0;
        if (peer_closed && (w.mask & FD_CLOSE) && bytes_queued(fd) == 0) {
            int err = (ev & EPOLLHUP) ? so_error(fd) : 0;
            out.socket_event(out.ctx, fd, FD_CLOSE, static_cast<unsigned>(err));
            w.silenced = true;
            sync(fd, w);
            return;
        }
        if (w.read_on && (w.mask & FD_READ)) {
            out.socket_event(out.ctx, fd, FD_READ, 0);
            w.read_on = false;
        } else {
            w.parked = true;
            sync(fd, w);
        }
    }
    if ((ev & EPOLLOUT) && w.write_on) {
        out.socket_event(out.ctx, fd, FD_WRITE, 0);
        w.write_on = false;
        sync(fd, w);
    }
}

// The polling thread, when deadlinefd fired: reports the deadlines that came due.
void expire_deadlines(Poller* ep) {
    std::uint64_t expirations;
    while (::read(ep->deadlinefd, &expirations, sizeof expirations) > 0) {
    }
    std::vector<Deadline> due;
    {
        std::lock_guard lock(ep->deadline_mu);
        const std::int64_t now = monotonic_ns();
        auto& heap = ep->deadlines;
        while (!heap.empty() && heap.front().at <= now) {
            std::pop_heap(heap.begin(), heap.end(), std::greater<>{});
            due.push_back(heap.back());
            heap.pop_back();
        }
        ep->armed = 0;
        if (!heap.empty()) arm_deadline(ep, heap.front().at);
    }
    for (const Deadline& d : due) {
        Watch* w = find_watch(d.fd);
        if (!w) continue;
        std::lock_guard lock(w->mu);
        if (w->gen != d.gen || w->deadline != d.at || !w->mask || w->silenced) continue;
        w->deadline = 0;
        ep->sink.socket_event(ep->sink.ctx, d.fd, FD_TIMEOUT, 0);
    }
}

void fire(const PollerSink& out, int fd, std::uint32_t gen, std::uint32_t ev) {
    Watch* w = find_watch(fd);
    if (!w) return;
    std::lock_guard lock(w->mu);
    if (w->gen != gen || !w->mask || w->silenced) return;
    switch (w->kind) {
    case Kind::listener:
        // A listener that was shut down hangs up and can accept nothing more: its close
        // event, once (an accept event would fail at once, and again at every wait).
        if ((ev & EPOLLHUP) && (w->mask & FD_CLOSE)) {
            out.socket_event(out.ctx, fd, FD_CLOSE, static_cast<unsigned>(so_error(fd)));
            w->silenced = true;
            sync(fd, *w);
            break;
        }
        if (ev & EPOLLERR) so_error(fd);
        if (ev & EPOLLIN) {
            if (w->read_on) {
                out.socket_event(out.ctx, fd, FD_ACCEPT, 0);
                w->read_on = false;
            } else {
                w->parked = true;
                sync(fd, *w);
            }
        }
        break;
    case Kind::datagram:
        if (ev & EPOLLERR) so_error(fd);  // reading the pending error clears it
        if ((ev & EPOLLIN) && (w->mask & FD_READ)) out.socket_event(out.ctx, fd, FD_READ, 0);
        if ((ev & EPOLLOUT) && w->write_on) {
            out.socket_event(out.ctx, fd, FD_WRITE, 0);
            w->write_on = false;
            sync(fd, *w);
        }
        break;
    case Kind::connecting:
        if (ev & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
            int err = so_error(fd);
            if (w->mask & FD_CONNECT)
                out.socket_event(out.ctx, fd, FD_CONNECT, static_cast<unsigned>(err));
            if (err) {
                w->silenced = true;
                sync(fd, *w);
                return;
            }
            connected(fd, *w);
            if (w->write_on) {
                out.socket_event(out.ctx, fd, FD_WRITE, 0);
                w->write_on = false;
                sync(fd, *w);
            }
        }
        break;
    case Kind::up:
        fire_stream(out, fd, *w, ev);
        break;
    default:
        break;
    }
}

}  // namespace

Poller* poller_create(const PollerSink& sink) {
    auto ep = std::make_unique<Poller>();
    ep->sink = sink;
    ep->epfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep->epfd < 0) return nullptr;
    ep->wakefd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ep->wakefd < 0) {
        ::close(ep->epfd);
        return nullptr;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    if (::epoll_ctl(ep->epfd, EPOLL_CTL_ADD, ep->wakefd, &ev) != 0) {
        ::close(ep->wakefd);
        ::close(ep->epfd);
        return nullptr;
    }
    ep->deadlinefd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    ev.data.u64 = kDeadlineKey;
    if (ep->deadlinefd < 0 || ::epoll_ctl(ep->epfd, EPOLL_CTL_ADD, ep->deadlinefd, &ev) != 0) {
        if (ep->deadlinefd >= 0) ::close(ep->deadlinefd);
        ::close(ep->wakefd);
        ::close(ep->epfd);
        return nullptr;
    }
    // Registrations made for an earlier set mean nothing to the new one.
    for (auto& slot : s_pages) {
        Page* p = slot.load(std::memory_order_acquire);
        if (!p) continue;
        for (Watch& w : p->w) {
            std::lock_guard lock(w.mu);
            w.mask = 0;
            w.kind = Kind::none;
            w.in_epoll = false;
            w.kernel = 0;
            w.deadline = 0;
        }
    }
    std::lock_guard current(s_current_mu);
    s_current = ep.get();
    return ep.release();
}

void poller_destroy(Poller* poller) {
    if (!poller) return;
    std::unique_ptr<Poller> ep(poller);
    {
        std::lock_guard current(s_current_mu);
        if (s_current == poller) s_current = nullptr;
    }
    if (ep->tickfd >= 0) ::close(ep->tickfd.load());
    ::close(ep->deadlinefd);
    ::close(ep->wakefd);
    ::close(ep->epfd);
}

void poller_forget_after_fork(Poller* poller) {
    if (!poller) return;
    for (int fd : {poller->tickfd.exchange(-1), std::exchange(poller->wakefd, -1),
                   std::exchange(poller->epfd, -1), std::exchange(poller->deadlinefd, -1)})
        if (fd >= 0) ::close(fd);
    new (&poller->deadline_mu) std::mutex;
}

void poller_reset_after_fork() {
    // The locks' holders may be threads the child does not have: made afresh, unlocked.
    new (&s_current_mu) std::mutex;
    new (&s_pages_mu) std::mutex;
    for (auto& slot : s_pages)
        if (Page* p = slot.load(std::memory_order_relaxed))
            for (Watch& w : p->w) new (&w.mu) std::mutex;
    s_current = nullptr;
}

void poller_poll(Poller* ep, int timeout_ms) {
    epoll_event events[256];
    int n = ::epoll_wait(ep->epfd, events, 256, timeout_ms);
    for (int i = 0; i < n; ++i) {
        std::uint64_t key = events[i].data.u64;
        if (key == kWakeKey) {
            std::uint64_t v;
            while (::read(ep->wakefd, &v, sizeof v) > 0) {
            }
        } else if (key == kDeadlineKey) {
            expire_deadlines(ep);
        } else if (key == kTickKey) {
            std::uint64_t expirations = 0;
            int tickfd = ep->tickfd.load();
            if (tickfd >= 0 && ::read(tickfd, &expirations, sizeof expirations) == sizeof expirations)
                ep->sink.ticks(ep->sink.ctx, expirations);
        } else {
            fire(ep->sink, static_cast<int>(key & 0xFFFFFFFFu),
                 static_cast<std::uint32_t>(key >> 32), events[i].events);
        }
    }
}

void poller_wake(Poller* ep) {
    std::uint64_t one = 1;
    ssize_t r = ::write(ep->wakefd, &one, sizeof one);
    (void)r;  // a full counter already means "wake up"
}

bool poller_tick_start(Poller* ep, int interval_ms) {
    int fd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd < 0) return false;
    itimerspec timing{};
    timing.it_interval.tv_sec = interval_ms / 1000;
    timing.it_interval.tv_nsec = static_cast<long>(interval_ms % 1000) * 1000000L;
    timing.it_value = timing.it_interval;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kTickKey;
    if (::timerfd_settime(fd, 0, &timing, nullptr) != 0 ||
        ::epoll_ctl(ep->epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        ::close(fd);
        return false;
    }
    ep->tickfd.store(fd);
    return true;
}

// The descriptor itself is closed with the poller, so that the polling thread, which may
// be reading it this moment, never reads a recycled number. Disarming also empties its
// count of expirations not yet read.
void poller_tick_stop(Poller* ep) {
    int fd = ep->tickfd.load();
    if (fd < 0) return;
    itimerspec off{};
    ::timerfd_settime(fd, 0, &off, nullptr);
}

void poller_tick_stop() {
    std::lock_guard current(s_current_mu);
    if (s_current) poller_tick_stop(s_current);
}

bool os_async_select(int fd, unsigned mask) {
    Watch* w = mask ? make_watch(fd) : find_watch(fd);
    if (!w) {
        if (mask) errno = fd < 0 ? EBADF : EMFILE;
        return mask == 0;
    }
    std::lock_guard lock(w->mu);
    if (mask == 0) {
        w->mask = 0;
        w->deadline = 0;
        sync(fd, *w);
        w->kind = Kind::none;
        return true;
    }
    errno = 0;
    Kind kind = classify(fd);
    if (kind == Kind::none) {
        if (errno == 0) errno = ENOTSOCK;
        return false;
    }
    if (w->in_epoll) {
        w->mask = 0;
        sync(fd, *w);
    }
    ++w->gen;
    w->deadline = 0;
    w->mask = mask;
    w->kind = kind;
    w->parked = false;
    w->silenced = false;
    w->read_on = true;
    // A socket that is already connected (or a datagram socket) is writable now: the first
    // write notification comes at once.
    w->write_on = (kind == Kind::up || kind == Kind::datagram) && (mask & FD_WRITE);
    if (sync(fd, *w)) return true;
    int err = errno;
    w->mask = 0;
    w->kind = Kind::none;
    errno = err;
    return false;
}

void os_note_connect(int fd, int err) {
    Watch* w = find_watch(fd);
    if (!w) return;
    std::lock_guard lock(w->mu);
    if (!w->mask || w->kind != Kind::idle) return;
    if (err == EINPROGRESS) {
        w->kind = Kind::connecting;
        sync(fd, *w);
    } else if (err == 0) {
        connected(fd, *w);
    } else {
        if (w->mask & FD_CONNECT) report_current(fd, FD_CONNECT, static_cast<unsigned>(err));
        w->silenced = true;
        sync(fd, *w);
    }
}

void os_note_recv(int fd) {
    Watch* w = find_watch(fd);
    if (!w) return;
    std::lock_guard lock(w->mu);
    if (!w->mask || w->kind != Kind::up || w->read_on) return;
    w->read_on = true;
    if (w->parked) {
        w->parked = false;
        sync(fd, *w);
    }
}

void os_note_accept(int fd, int err) {
    Watch* w = find_watch(fd);
    if (!w) return;
    std::lock_guard lock(w->mu);
    if (!w->mask || w->kind != Kind::listener || w->read_on) return;
    // Out of descriptors (or memory) the pending connection stays queued and would raise
    // the same event at once; accept events then wait for an accept that works (the tick's
    // polling makes one every tick).
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) return;
    w->read_on = true;
    if (w->parked) {
        w->parked = false;
        sync(fd, *w);
    }
}

void os_note_send_blocked(int fd) {
    Watch* w = find_watch(fd);
    if (!w) return;
    std::lock_guard lock(w->mu);
    if (!(w->mask & FD_WRITE) || w->write_on) return;
    if (w->kind != Kind::up && w->kind != Kind::datagram) return;
    w->write_on = true;
    sync(fd, *w);
}

void os_set_deadline(int fd, int ms) {
    Watch* w = find_watch(fd);
    if (!w) return;
    std::lock_guard lock(w->mu);
    if (ms <= 0 || !w->mask) {
        w->deadline = 0;
        return;
    }
    w->deadline = monotonic_ns() + std::int64_t{ms} * 1'000'000;
    std::lock_guard current(s_current_mu);
    if (s_current) add_deadline(s_current, {w->deadline, fd, w->gen});
}

}  // namespace nbx::net
