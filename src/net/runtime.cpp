// Runtime start-up and cleanup, the dispatcher thread and its message handling.
//
// Each start-up makes a generation: its own queue, its own poller and its own dispatcher
// thread. A cleanup retires the generation it belongs to; from then on that dispatcher
// handles nothing and only releases the sockets whose closes it still holds. A cleanup from
// a callback cannot wait for the thread it runs on, so that dispatcher finishes after the
// callback returns, and the next start-up or cleanup on another thread waits for it. Since
// nothing is shared between generations, a start-up made meanwhile (even from that same
// callback) neither loses the old generation's quit nor hands its poller to two threads.
#include "net/runtime.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "base/log_state.h"
#include "base/report.h"
#include "nebrix/log.h"
#include "nebrix/os.h"
#include "nebrix/thread.h"
#include "nebrix/udp_client.h"
#include "net/poller.h"
#include "net/routing.h"
#include "net/tcp_impl.h"

namespace nbx::net {

adt_dlist* s_server_list = nullptr;
adt_dlist* s_client_list = nullptr;
adt_dlist* s_udp_list = nullptr;
adt_dlist* s_timer_list = nullptr;
std::atomic<int> s_timer_interval{kDefaultTimerInterval};
std::atomic<int> s_select_mode{0};
std::atomic<std::uint32_t> s_epoch{0};

namespace {

constexpr const char* kSelectConfigFile = "select_config.json";
constexpr auto kStartupWait = std::chrono::seconds(10);
// How often a dispatcher waiting for the main lock looks whether its runtime was retired
// meanwhile (by a cleanup on a thread that holds the lock and waits for the dispatcher).
constexpr long kLockRecheckNs = 10'000'000;

struct Generation {
    Poller* poller = nullptr;  // made and destroyed by the dispatcher thread
    pthread_t thread{};

    // Guarded by s_queue_mu. Open from the end of start-up until the dispatcher finishes;
    // a closed queue takes no message (a close is then carried out at once).
    std::vector<Message> queue;
    bool open = false;

    // Set by cleanup under the main lock: the dispatcher handles no further message.
    std::atomic<bool> retired{false};

    // The start-up handshake.
    std::mutex hs_mu;
    std::condition_variable hs_cv;
    bool ready = false;
    bool failed = false;
    bool abandoned = false;  // start-up gave up waiting: end as soon as ready

    // Guarded by s_life_mu: a thread other than the dispatcher will join it, so it must
    // not detach itself.
    bool claimed = true;

    // Registries destroyed by a cleanup that ran on this dispatcher, inside a handler that
    // may still be walking them; they go when the dispatcher ends. Dispatcher only.
    std::vector<adt_dlist*> retired_lists;
};

sdk_mutex s_main_lock;
std::once_flag s_main_lock_once;

// Set once the dispatcher runs and start-up has finished; "started" for every family.
std::atomic<bool> s_started{false};
// The dispatcher of the calling thread, if it is one.
thread_local Generation* t_generation = nullptr;

// Guards every generation's queue and s_posting, the generation that os_post feeds.
std::mutex s_queue_mu;
Generation* s_posting = nullptr;

// Every generation whose thread has not been joined or detached, with the live one (the
// started runtime). Never destroyed: a dispatcher left finishing by a cleanup from its own
// callback may still be running when the process exits.
std::mutex s_life_mu;
auto& s_generations = *std::make_unique<std::vector<std::unique_ptr<Generation>>>().release();
Generation* s_live = nullptr;

// The main lock's hand-off. The dispatcher takes the lock again right after each message, so
// a thread waiting in sdk_main_lock could lose the race for it to every message of a peer
// that floods. A thread that has to wait counts itself in s_lock_waiters; while it is
// counted, the dispatcher, between messages, releases the lock and waits until a waiter has
// taken it (s_lock_grants moves on). Nobody waiting costs the dispatcher one load.
std::atomic<int> s_lock_waiters{0};
std::atomic<std::uint32_t> s_lock_grants{0};
static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
// A waiter that does not come (it is held up elsewhere, or the lock is still held by a
// callback that failed to release it) does not stop the dispatcher for longer than this.
constexpr long kHandOffLimitNs = 100'000'000;

std::atomic<SocketEventTap> s_tap{nullptr};
std::atomic<void*> s_tap_ctx{nullptr};

void init_main_lock() {
    std::call_once(s_main_lock_once, [] { sdk_mutex_init(&s_main_lock, 1); });
}

std::uint32_t* futex_word(std::atomic<std::uint32_t>& a) {
    return reinterpret_cast<std::uint32_t*>(&a);
}

// Takes the main lock; a thread that has to wait is handed the lock after the dispatcher's
// current message.
void lock_main_fair() {
    pthread_mutex_t* mu = &s_main_lock.native;
    if (::pthread_mutex_trylock(mu) == 0) return;
    s_lock_waiters.fetch_add(1, std::memory_order_seq_cst);
    ::pthread_mutex_lock(mu);
    s_lock_waiters.fetch_sub(1, std::memory_order_seq_cst);
    s_lock_grants.fetch_add(1, std::memory_order_release);
    ::syscall(SYS_futex, futex_word(s_lock_grants), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// The dispatcher's release after a message: when a thread waits for the lock, it gets it
// before the dispatcher takes it again.
void release_main_for_waiters() {
    if (s_lock_waiters.load(std::memory_order_seq_cst) == 0) {
        ::pthread_mutex_unlock(&s_main_lock.native);
        return;
    }
    // Read under the lock: no waiter can take it before the unlock below.
    const std::uint32_t grants = s_lock_grants.load(std::memory_order_acquire);
    ::pthread_mutex_unlock(&s_main_lock.native);
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long end = now.tv_sec * 1'000'000'000LL + now.tv_nsec + kHandOffLimitNs;
    while (s_lock_grants.load(std::memory_order_acquire) == grants &&
           s_lock_waiters.load(std::memory_order_seq_cst) > 0) {
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long long left = end - (now.tv_sec * 1'000'000'000LL + now.tv_nsec);
        if (left <= 0) return;
        timespec wait{static_cast<time_t>(left / 1'000'000'000LL), static_cast<long>(left % 1'000'000'000LL)};
        ::syscall(SYS_futex, futex_word(s_lock_grants), FUTEX_WAIT_PRIVATE, grants, &wait, nullptr, 0);
    }
}

void release_socket(int fd) {
    if (fd >= 0) ::close(fd);
}

// Appends msg to gen's queue; s_queue_mu is held. False when the queue is closed.
bool push_locked(Generation* gen, const Message& msg) {
    if (!gen || !gen->open) return false;
    gen->queue.push_back(msg);
    // The dispatcher looks at its queue before it waits, so its own posts need no wake-up.
    // The poller is alive while the queue is open, which the lock held here guarantees.
    if (gen->queue.size() == 1 && t_generation != gen) poller_wake(gen->poller);
    return true;
}

void post_to(Generation* gen, const Message& msg) {
    bool queued;
    {
        std::lock_guard lock(s_queue_mu);
        queued = push_locked(gen, msg);
    }
    if (!queued && msg.kind == MsgKind::close_socket) release_socket(msg.fd);
}

void sink_socket_event(void* ctx, int fd, unsigned event, unsigned error) {
    post_to(static_cast<Generation*>(ctx), {MsgKind::socket, fd, make_lparam(event, error)});
}

void sink_ticks(void* ctx, std::uint64_t count) {
    auto* gen = static_cast<Generation*>(ctx);
    std::lock_guard lock(s_queue_mu);
    for (std::uint64_t k = 0; k < count; ++k)
        if (!push_locked(gen, {MsgKind::tick, 0, 0})) return;
}

void os_tick(Generation* gen) {
    dispath_server_ex();
    // An accept callback may have cleaned up (and started a new runtime, whose timers are
    // not this tick's to advance).
    if (gen->retired.load(std::memory_order_acquire)) return;
    os_timer_pass();
}

void os_handle_message(Generation* gen, const Message& msg) {
    switch (msg.kind) {
    case MsgKind::tick:
        os_tick(gen);
        break;
    case MsgKind::close_socket:
        release_socket(msg.fd);
        break;
    case MsgKind::socket:
        if (SocketEventTap tap = s_tap.load(std::memory_order_acquire))
            tap(s_tap_ctx.load(std::memory_order_acquire), msg.fd, lparam_event(msg.lparam),
                lparam_error(msg.lparam));
        os_route_socket_event(msg.fd, lparam_event(msg.lparam), lparam_error(msg.lparam));
        break;
    case MsgKind::quit:
        break;
    }
}

// Takes the main lock for one message; false, without the lock, once the generation was
// retired. A cleanup may retire it while holding the lock and then wait for this thread, so
// the wait for the lock looks at the flag from time to time instead of blocking for good.
bool lock_for_message(Generation* gen) {
    if (gen->retired.load(std::memory_order_acquire)) return false;
    pthread_mutex_t* mu = &s_main_lock.native;
    if (::pthread_mutex_trylock(mu) != 0) {
        for (;;) {
            timespec deadline{};
            ::clock_gettime(CLOCK_REALTIME, &deadline);
            deadline.tv_nsec += kLockRecheckNs;
            if (deadline.tv_nsec >= 1'000'000'000L) {
                deadline.tv_sec += 1;
                deadline.tv_nsec -= 1'000'000'000L;
            }
            if (::pthread_mutex_timedlock(mu, &deadline) == 0) break;
            if (gen->retired.load(std::memory_order_acquire)) return false;
        }
    }
    if (gen->retired.load(std::memory_order_acquire)) {
        ::pthread_mutex_unlock(mu);
        return false;
    }
    return true;
}

void run_loop(Generation* gen) {
    std::vector<Message> batch;
    for (;;) {
        bool pending;
        {
            std::lock_guard lock(s_queue_mu);
            pending = !gen->queue.empty();
        }
        poller_poll(gen->poller, pending ? 0 : -1);
        {
            std::lock_guard lock(s_queue_mu);
            batch.swap(gen->queue);
        }
        bool stop = false;
        std::size_t i = 0;
        for (; i < batch.size(); ++i) {
            if (batch[i].kind == MsgKind::quit || !lock_for_message(gen)) {
                stop = true;
                break;
            }
            os_handle_message(gen, batch[i]);
            release_main_for_waiters();
        }
        // What is left after the end is dropped, except deferred closes: their sockets are
        // released so that none outlives the runtime.
        for (; i < batch.size(); ++i)
            if (batch[i].kind == MsgKind::close_socket) release_socket(batch[i].fd);
        batch.clear();
        if (stop) return;
    }
}

void finish(Generation* gen) {
    {
        std::lock_guard lock(s_queue_mu);
        gen->open = false;
        for (const Message& m : gen->queue)
            if (m.kind == MsgKind::close_socket) release_socket(m.fd);
        gen->queue.clear();
    }
    poller_destroy(gen->poller);
    for (adt_dlist* list : gen->retired_lists) adt_dlist_destroy(list);
    gen->retired_lists.clear();
}

void forget_locked(Generation* gen) {
    auto& all = s_generations;
    all.erase(std::remove_if(all.begin(), all.end(), [gen](auto& g) { return g.get() == gen; }),
              all.end());
}

// The dispatcher's last step. Unless another thread has undertaken to join it, nobody
// will: it detaches itself and its record goes.
void leave(Generation* gen) {
    std::lock_guard lock(s_life_mu);
    if (gen->claimed) return;
    ::pthread_detach(::pthread_self());
    forget_locked(gen);
}

unsigned os_main_thread(void* arg) {
    auto* gen = static_cast<Generation*>(arg);
    t_generation = gen;
    ::pthread_setname_np(::pthread_self(), "nbx-dispatch");
    gen->poller = poller_create({gen, &sink_socket_event, &sink_ticks});
    bool run;
    {
        std::lock_guard lock(gen->hs_mu);
        if (gen->poller && !gen->abandoned)
            gen->ready = true;
        else
            gen->failed = true;
        run = gen->ready;
        gen->hs_cv.notify_all();
    }
    if (!gen->poller) NBX_REPORT("OsMakeWorkerWindow");
    if (run) run_loop(gen);
    finish(gen);
    t_generation = nullptr;
    leave(gen);
    return 0;
}

void join(Generation* gen) {
    sdk_thread_join(&gen->thread);
    std::lock_guard lock(s_life_mu);
    forget_locked(gen);
}

// Waits for the dispatchers that cleanups from their own callbacks left finishing, except
// the calling thread's own (it ends when its callback returns).
void reap_finishing() {
    std::vector<Generation*> mine;
    {
        std::lock_guard lock(s_life_mu);
        for (auto& g : s_generations) {
            if (g.get() == s_live || g->claimed || g.get() == t_generation) continue;
            g->claimed = true;
            mine.push_back(g.get());
        }
    }
    for (Generation* g : mine) join(g);
}

adt_dlist* make_list() { return adt_dlist_create(sizeof(void*)); }

// A cleanup on the dispatcher may run inside a handler that is walking one of the lists.
void destroy_list(adt_dlist*& list, Generation* gen) {
    if (list) {
        if (gen && gen == t_generation)
            gen->retired_lists.push_back(list);
        else
            adt_dlist_destroy(list);
    }
    list = nullptr;
}

void close_all_udp_clients() {
    for (;;) {
        adt_dlist* list = s_udp_list;
        if (!list) return;
        adt_dlist_lock(list);
        adt_dlist_node* head = adt_dlist_head(list);
        net_udp_client* client =
            head ? *static_cast<net_udp_client**>(adt_dlist_getdata(head)) : nullptr;
        adt_dlist_unlock(list);
        if (!client) return;
        net_udp_client_close(client);
        adt_dlist_lock(list);
        bool stuck = adt_dlist_head(list) == head;
        if (stuck) adt_dlist_delete(list, head);
        adt_dlist_unlock(list);
    }
}

// A fork copies only the forking thread. The parent's runtime (its dispatcher, queue, poller
// and registries) is the parent's: the child forgets it, keeping the records reachable but
// untouched, and its first start-up makes a runtime of its own.
struct Forsaken {
    std::vector<std::unique_ptr<Generation>> generations;
    std::vector<adt_dlist*> lists;
};
Forsaken& s_forsaken = *std::make_unique<Forsaken>().release();
std::once_flag s_atfork_once;

// Waits until no other thread is changing the queues or the list of generations, which the
// child goes on using. The main lock is not waited for: the dispatcher holds it across
// callbacks, which may wait for the forking thread (a Python callback for the interpreter
// lock that os.fork holds); the child gets a main lock of its own instead.
void fork_prepare() {
    int saved = errno;
    s_life_mu.lock();
    s_queue_mu.lock();
    errno = saved;
}

void fork_parent() {
    int saved = errno;
    s_queue_mu.unlock();
    s_life_mu.unlock();
    errno = saved;
}

void fork_child() {
    int saved = errno;
    new (&s_queue_mu) std::mutex;
    new (&s_life_mu) std::mutex;
    // Its holder, if any, is a thread of the parent's (or the forking thread itself).
    sdk_mutex_init(&s_main_lock, 1);
    s_lock_waiters.store(0);
    poller_reset_after_fork();
    for (auto& g : s_generations) {
        // A copy of a dispatcher loop (a fork from a callback) ends at its next message.
        g->retired.store(true);
        g->open = false;
        poller_forget_after_fork(g->poller);
        s_forsaken.generations.push_back(std::move(g));
    }
    s_generations.clear();
    for (adt_dlist** list : {&s_server_list, &s_client_list, &s_udp_list, &s_timer_list}) {
        if (*list) s_forsaken.lists.push_back(*list);
        *list = nullptr;
    }
    s_live = nullptr;
    s_posting = nullptr;
    t_generation = nullptr;
    s_started.store(false);
    errno = saved;
}

// After the log's: fork handlers prepare in the reverse order of registration.
void register_fork_handlers() {
    std::call_once(s_atfork_once, [] {
        nbx::log::mutexes_startup();
        ::pthread_atfork(fork_prepare, fork_parent, fork_child);
    });
}

int fail_startup(Generation* gen) {
    if (gen) join(gen);
    destroy_list(s_client_list, nullptr);
    destroy_list(s_server_list, nullptr);
    destroy_list(s_udp_list, nullptr);
    return 0;
}

}  // namespace

sdk_mutex* main_lock() {
    init_main_lock();
    return &s_main_lock;
}

bool os_running() { return s_started.load(std::memory_order_acquire); }
bool os_on_dispatcher() { return t_generation != nullptr; }

void os_post(const Message& msg) {
    bool queued;
    {
        std::lock_guard lock(s_queue_mu);
        queued = push_locked(s_posting, msg);
    }
    if (!queued && msg.kind == MsgKind::close_socket) release_socket(msg.fd);
}

void os_post_socket_event(int fd, unsigned event, unsigned error) {
    os_post({MsgKind::socket, fd, make_lparam(event, error)});
}

void os_post_close(int fd) {
    if (fd < 0) return;
    os_post({MsgKind::close_socket, fd, 0});
}

adt_dlist_node* list_insert_front(adt_dlist* list, void* object) {
    adt_dlist_lock(list);
    adt_dlist_node* node = adt_dlist_insert(list, nullptr, &object);
    adt_dlist_unlock(list);
    return node;
}

bool list_remove(adt_dlist* list, adt_dlist_node* node, std::uint32_t epoch) {
    if (!node || !list || epoch != s_epoch.load(std::memory_order_acquire)) return false;
    adt_dlist_lock(list);
    int rc = adt_dlist_delete(list, node);
    adt_dlist_unlock(list);
    return rc == 1;
}

void set_socket_event_tap(SocketEventTap tap, void* ctx) {
    s_tap_ctx.store(ctx, std::memory_order_release);
    s_tap.store(tap, std::memory_order_release);
}

}  // namespace nbx::net

using namespace nbx::net;

int inner_sdk_os_startup(unsigned, unsigned) {
    if (s_started.load(std::memory_order_acquire)) return 1;
    init_main_lock();
    register_fork_handlers();
    reap_finishing();
    s_client_list = make_list();
    s_server_list = make_list();
    s_udp_list = make_list();
    s_epoch.fetch_add(1, std::memory_order_acq_rel);

    Generation* gen;
    {
        auto made = std::make_unique<Generation>();
        gen = made.get();
        std::lock_guard lock(s_life_mu);
        s_generations.push_back(std::move(made));
    }
    if (!sdk_thread_create(&gen->thread, kDispatcherStack, os_main_thread, gen)) {
        std::lock_guard lock(s_life_mu);
        forget_locked(gen);
        return fail_startup(nullptr);
    }
    {
        std::unique_lock lock(gen->hs_mu);
        gen->hs_cv.wait_for(lock, kStartupWait, [gen] { return gen->ready || gen->failed; });
        if (!gen->ready) {
            gen->abandoned = true;
            lock.unlock();
            return fail_startup(gen);
        }
    }
    {
        std::lock_guard lock(s_queue_mu);
        gen->open = true;
        s_posting = gen;
    }
    {
        std::lock_guard lock(s_life_mu);
        gen->claimed = false;
        s_live = gen;
    }
    s_timer_list = make_list();
    if (!poller_tick_start(gen->poller, s_timer_interval.load())) NBX_REPORT("");
    if (FILE* f = std::fopen(kSelectConfigFile, "r")) {
        s_select_mode.store(1);
        std::fclose(f);
    } else {
        s_select_mode.store(0);
    }
    s_started.store(true, std::memory_order_release);
    return 1;
}

// No sleep is needed for the tick: once the generation is retired its dispatcher handles
// no message, and a callback that is running holds the main lock, which is taken here
// before anything is torn down. Joining the dispatcher then leaves nothing running.
int inner_sdk_os_cleanup() {
    Generation* gen;
    {
        std::lock_guard lock(s_life_mu);
        gen = s_live;
        // A cleanup on another thread joins the dispatcher; one from its own callback
        // cannot, and leaves it to finish when the callback returns.
        if (gen && gen != t_generation) gen->claimed = true;
    }
    if (!gen) {
        reap_finishing();
        return 1;
    }
    poller_tick_stop(gen->poller);
    lock_main_fair();
    gen->retired.store(true, std::memory_order_release);
    s_started.store(false, std::memory_order_release);
    close_all_servers();
    close_all_udp_clients();
    destroy_list(s_timer_list, gen);
    destroy_list(s_server_list, gen);
    destroy_list(s_client_list, gen);
    destroy_list(s_udp_list, gen);
    sdk_mutex_unlock(&s_main_lock);
    {
        std::lock_guard lock(s_queue_mu);
        push_locked(gen, {MsgKind::quit, 0, 0});
        s_posting = nullptr;
    }
    {
        std::lock_guard lock(s_life_mu);
        s_live = nullptr;
    }
    if (gen != t_generation) join(gen);
    reap_finishing();
    return 1;
}

extern "C" {

NBX_API int sdk_main_lock(void) {
    init_main_lock();
    lock_main_fair();
    return 1;
}

NBX_API int sdk_main_unlock(void) {
    init_main_lock();
    return sdk_mutex_unlock(&s_main_lock);
}

NBX_API void sdk_os_sleep(int milliseconds) {
    if (milliseconds <= 0) return;
    timespec ts{milliseconds / 1000, static_cast<long>(milliseconds % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // extern "C"
