// Runtime start-up and cleanup, the dispatcher thread and its message handling.
#include "net/runtime.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <vector>

#include "base/report.h"
#include "nebrix/log.h"
#include "nebrix/os.h"
#include "nebrix/thread.h"
#include "nebrix/udp_client.h"
#include "net/poller.h"
#include "net/routing.h"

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

sdk_mutex s_main_lock;
std::once_flag s_main_lock_once;

// Set once the dispatcher runs and start-up has finished; "started" for every family.
std::atomic<bool> s_started{false};
pthread_t s_main_thread{};
bool s_have_thread = false;
std::atomic<std::uint32_t> s_main_thread_id{0};
thread_local bool t_on_dispatcher = false;

// The start-up handshake with the dispatcher thread.
std::mutex s_handshake_mu;
std::condition_variable& s_handshake_cv = *new std::condition_variable;
bool s_loop_ready = false;
bool s_window_failed = false;

// The message queue: appended under s_queue_mu, swapped out whole by the dispatcher.
// The dispatcher's shared state is never destroyed: a dispatcher detached by a cleanup
// from a callback may still be finishing when the process exits.
std::mutex s_queue_mu;
std::vector<Message>& s_queue = *new std::vector<Message>;
bool s_queue_open = false;

std::atomic<SocketEventTap> s_tap{nullptr};
std::atomic<void*> s_tap_ctx{nullptr};

// Lists whose destruction waits for the dispatcher to leave the handler that ran the
// cleanup (a cleanup called from a callback, while a walk may still hold the list).
std::vector<adt_dlist*>& s_retired_lists = *new std::vector<adt_dlist*>;

void init_main_lock() {
    std::call_once(s_main_lock_once, [] { sdk_mutex_init(&s_main_lock, 1); });
}

void release_socket(int fd) {
    if (fd >= 0) ::close(fd);
}

void os_tick() { os_timer_pass(); }

void os_handle_message(const Message& msg) {
    switch (msg.kind) {
    case MsgKind::tick:
        os_tick();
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

unsigned os_main_thread(void*) {
    t_on_dispatcher = true;
    s_main_thread_id.store(sdk_thread_self());
    pthread_setname_np(pthread_self(), "nbx-dispatch");
    bool ok = poller_create();
    {
        std::lock_guard lock(s_handshake_mu);
        if (ok)
            s_loop_ready = true;
        else
            s_window_failed = true;
    }
    s_handshake_cv.notify_all();
    if (!ok) {
        NBX_REPORT("OsMakeWorkerWindow");
        return 0;
    }

    std::vector<Message> batch;
    bool quit = false;
    while (!quit) {
        bool pending;
        {
            std::lock_guard lock(s_queue_mu);
            pending = !s_queue.empty();
        }
        poller_poll(pending ? 0 : -1);
        {
            std::lock_guard lock(s_queue_mu);
            batch.swap(s_queue);
        }
        std::size_t i = 0;
        for (; i < batch.size(); ++i) {
            if (batch[i].kind == MsgKind::quit) {
                quit = true;
                ++i;
                break;
            }
            sdk_mutex_lock(&s_main_lock);
            os_handle_message(batch[i]);
            sdk_mutex_unlock(&s_main_lock);
        }
        // Whatever follows the quit is dropped, except deferred closes: their sockets
        // are released so that none outlives the runtime.
        for (; i < batch.size(); ++i)
            if (batch[i].kind == MsgKind::close_socket) release_socket(batch[i].fd);
        batch.clear();
    }
    {
        std::lock_guard lock(s_queue_mu);
        s_queue_open = false;
        for (const Message& m : s_queue)
            if (m.kind == MsgKind::close_socket) release_socket(m.fd);
        s_queue.clear();
    }
    poller_destroy();
    for (adt_dlist* list : s_retired_lists) adt_dlist_destroy(list);
    s_retired_lists.clear();
    return 0;
}

adt_dlist* make_list() { return adt_dlist_create(sizeof(void*)); }

void destroy_list(adt_dlist*& list) {
    if (list) {
        if (t_on_dispatcher)
            s_retired_lists.push_back(list);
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

void join_dispatcher() {
    if (!s_have_thread) return;
    if (pthread_equal(s_main_thread, pthread_self()))
        sdk_thread_detach(&s_main_thread);  // cleanup from a callback: the loop ends after it
    else
        sdk_thread_join(&s_main_thread);
    s_have_thread = false;
}

}  // namespace

sdk_mutex* main_lock() {
    init_main_lock();
    return &s_main_lock;
}

bool os_running() { return s_started.load(std::memory_order_acquire); }
bool os_on_dispatcher() { return t_on_dispatcher; }

void os_post(const Message& msg) {
    bool wake;
    {
        std::lock_guard lock(s_queue_mu);
        if (!s_queue_open) {
            if (msg.kind == MsgKind::close_socket) release_socket(msg.fd);
            return;
        }
        s_queue.push_back(msg);
        wake = s_queue.size() == 1 && !t_on_dispatcher;
    }
    if (wake) poller_wake();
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
    s_client_list = make_list();
    s_server_list = make_list();
    s_udp_list = make_list();
    s_epoch.fetch_add(1, std::memory_order_acq_rel);
    {
        std::lock_guard lock(s_queue_mu);
        s_queue.clear();
        s_queue_open = true;
    }
    {
        std::lock_guard lock(s_handshake_mu);
        s_loop_ready = false;
        s_window_failed = false;
    }
    auto fail = [] {
        {
            std::lock_guard lock(s_queue_mu);
            s_queue_open = false;
            s_queue.clear();
        }
        destroy_list(s_client_list);
        destroy_list(s_server_list);
        destroy_list(s_udp_list);
        return 0;
    };
    if (!sdk_thread_create(&s_main_thread, kDispatcherStack, os_main_thread, nullptr)) return fail();
    s_have_thread = true;
    bool ready;
    {
        std::unique_lock lock(s_handshake_mu);
        s_handshake_cv.wait_for(lock, kStartupWait, [] { return s_loop_ready || s_window_failed; });
        ready = s_loop_ready;
    }
    if (!ready) {
        join_dispatcher();
        return fail();
    }
    s_timer_list = make_list();
    if (!poller_tick_start(s_timer_interval.load())) NBX_REPORT("");
    if (FILE* f = std::fopen(kSelectConfigFile, "r")) {
        s_select_mode.store(1);
        std::fclose(f);
    } else {
        s_select_mode.store(0);
    }
    s_started.store(true, std::memory_order_release);
    return 1;
}

int inner_sdk_os_cleanup() {
    if (!s_started.load(std::memory_order_acquire) && !s_have_thread) return 1;
    poller_tick_stop();
    sdk_os_sleep(s_timer_interval.load());
    sdk_mutex_lock(&s_main_lock);
    close_all_udp_clients();
    destroy_list(s_timer_list);
    destroy_list(s_server_list);
    destroy_list(s_client_list);
    destroy_list(s_udp_list);
    sdk_mutex_unlock(&s_main_lock);
    os_post({MsgKind::quit, 0, 0});
    s_started.store(false, std::memory_order_release);
    join_dispatcher();
    return 1;
}

extern "C" {

NBX_API int sdk_main_lock(void) {
    init_main_lock();
    return sdk_mutex_lock(&s_main_lock);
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
