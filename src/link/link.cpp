// The link object: creation and destruction, the binding to its TCP client, accessors and
// the idle counter.
#include <sched.h>

#include <climits>
#include <cstdlib>

#include "base/report.h"
#include "link/link_impl.h"
#include "nebrix/log.h"
#include "nebrix/os.h"
#include "nebrix/tcp_client.h"
#include "nebrix/thread.h"
#include "net/lock_order.h"
#include "net/runtime.h"

int net_client_read(net_tcp_client* client, void* arg);
int net_client_server_disconnect(net_tcp_client* client, void* arg);
int net_client_write(net_tcp_client* client, void* arg);

namespace nbx::link {

void free_link(net_link* link) {
    // Sends that were inside the link when it was destroyed find no client and leave.
    while (__atomic_load_n(&link->senders, __ATOMIC_ACQUIRE) > 0) sched_yield();
    if (link->send_buf_ls) {
        discard_queue(link);
        adt_dlist_destroy(link->send_buf_ls);
    }
    if (link->mtx_send) sdk_mutex_free(link->mtx_send);
    if (link->mtx_process) sdk_mutex_free(link->mtx_process);
    std::free(link);
}

}  // namespace nbx::link

namespace {

// Detaches and destroys the link's client (no callback of it reaches the link afterwards).
// Under the main lock, so that the dispatcher is not inside one of the client's callbacks
// meanwhile; the pointer goes under mtx_send, so that a send on another thread that is
// inside the link finishes with the client first, and later ones find none.
void release_client(net_link* link) {
    sdk_main_lock();
    sdk_mutex_lock(link->mtx_send);
    net_tcp_client* client = link->client;
    link->client = nullptr;
    sdk_mutex_unlock(link->mtx_send);
    if (client) {
        net_tcp_client_set_udata(client, nullptr);
        net_tcp_client_close(client);
        net_tcp_client_destroy(client);
    }
    sdk_main_unlock();
}

bool locked_by_caller(net_link* link) {
    return __atomic_load_n(&link->lock_depth, __ATOMIC_ACQUIRE) > 0 &&
           __atomic_load_n(&link->lock_owner, __ATOMIC_ACQUIRE) == sdk_thread_self();
}

// True on the thread that is inside this link's receive path (its parse callback).
bool in_own_receive(net_link* link) {
    return __atomic_load_n(&link->receiving, __ATOMIC_ACQUIRE) > 0 &&
           __atomic_load_n(&link->receiving_tid, __ATOMIC_ACQUIRE) == sdk_thread_self();
}

int refuse(const char* function, const char* message) {
    NBX_REPORT_IN(function, "%s", message);
    return -1;
}

// The runtime a link belongs to: the start-up running when it was made or first bound.
void adopt_runtime(net_link* link) {
    if (link->epoch == 0 && nbx::net::os_running())
        link->epoch = nbx::net::s_epoch.load(std::memory_order_acquire);
}

}  // namespace

namespace nbx::link {

bool runtime_gone(net_link* link, const char* function) {
    if (link->epoch == 0) return false;
    if (nbx::net::os_running() && nbx::net::s_epoch.load(std::memory_order_acquire) == link->epoch)
        return false;
    NBX_REPORT_IN(function, "%s: the runtime was cleaned up (sdk_os_cleanup) while this link was set up; "
                  "close and destroy links before the last cleanup", function);
    return true;
}

}  // namespace nbx::link

extern "C" {

NBX_API net_link* net_link_create(void) {
    auto* link = static_cast<net_link*>(std::calloc(1, sizeof(net_link)));
    if (!link) {
        NBX_REPORT("malloc faild");
        return nullptr;
    }
    link->send_buf_ls = adt_dlist_create(sizeof(void*));
    if (!link->send_buf_ls) {
        NBX_REPORT("link->send_buf_ls == NULL");
        nbx::link::free_link(link);
        return nullptr;
    }
    link->mtx_send = sdk_mutex_create(1);
    if (!link->mtx_send) {
        NBX_REPORT("link->mtx_send == NULL");
        nbx::link::free_link(link);
        return nullptr;
    }
    link->mtx_process = sdk_mutex_create(1);
    if (!link->mtx_process) {
        NBX_REPORT("link->mtx_process == NULL");
        nbx::link::free_link(link);
        return nullptr;
    }
    adopt_runtime(link);
    return link;
}

NBX_API int net_link_destroy(net_link* link) {
    // A destroy already under way on this thread (the link's disconnect callback, run by
    // the destroy's own close, destroying the link again) leaves the work to it.
    if (!link || link->destroying || link->doomed) return 0;
    const bool from_own_callback = in_own_receive(link);
    // The dispatcher waits for this thread's lock while this thread would wait for the
    // dispatcher to let go of the client: refused instead of a deadlock.
    if (locked_by_caller(link) && !from_own_callback)
        return refuse(__func__, "net_link_destroy: the calling thread holds net_link_lock");
    if (!from_own_callback && nbx::net::refuse_wait_for_dispatcher(__func__)) return -1;
    if (from_own_callback) {
        // The receive path still uses the record: it frees it when the callback returns.
        link->doomed = true;
        release_client(link);
        return 0;
    }
    // From any other thread the client's close waits for the dispatcher to finish what it
    // is doing with this link; nothing of the link is touched by it afterwards.
    link->destroying = true;
    release_client(link);
    nbx::link::free_link(link);
    return 0;
}

NBX_API int net_link_set_core(net_link* link, net_tcp_client* client) {
    if (!link || !client) return refuse(__func__, "NULL == link || NULL == client");
    // The receive pass under way holds the buffer and the client it reads from.
    if (in_own_receive(link))
        return refuse(__func__, "net_link_set_core: called from the link's own parse callback; rebind after it returns");
    const bool same = link->client == client;
    if (!same && locked_by_caller(link))
        return refuse(__func__, "net_link_set_core: the calling thread holds net_link_lock");
    if (nbx::net::refuse_wait_for_dispatcher(__func__)) return -1;
    adopt_runtime(link);
    if (nbx::link::runtime_gone(link, __func__)) return -1;
    // The earlier connection goes with everything it left behind, so that no stale byte
    // leads the new stream; the same client keeps a packet it already has a part of, and,
    // while connected, the bytes it delivered.
    const bool live = same && net_tcp_client_get_status(client) != NET_TCP_CLIENT_CLOSED;
    sdk_main_lock();
    if (link->client && !same) release_client(link);
    sdk_mutex_lock(link->mtx_send);
    nbx::link::discard_queue(link, same);
    if (adt_dlist_empty(link->send_buf_ls)) link->drain_pending = false;
    link->addr_known = false;
    link->flush_posted_ns = 0;
    link->client = client;
    sdk_mutex_unlock(link->mtx_send);
    if (!live) link->recv_len = 0;
    int r = 0;
    if (!net_tcp_client_set_udata(client, link))
        r = refuse(__func__, "net_tcp_client_set_udata faild");
    else if (!net_tcp_client_bind_disconnect(client, net_client_server_disconnect, nullptr))
        r = refuse(__func__, "net_tcp_client_bind_disconnect faild");
    else if (!net_tcp_client_bind_read(client, net_client_read, nullptr))
        r = refuse(__func__, "net_tcp_client_bind_read faild");
    else if (!net_tcp_client_bind_write(client, net_client_write, nullptr))
        r = refuse(__func__, "net_tcp_client_bind_write faild");
    sdk_main_unlock();
    return r;
}

NBX_API int net_link_set_udata(net_link* link, void* udata) {
    if (!link) return refuse(__func__, "link == NULL || udata == NULL");
    link->udata = udata;
    return 0;
}

NBX_API int net_link_get_udata(net_link* link, void** udata) {
    if (!link || !udata) {
        NBX_REPORT("NULL == link");
        return 0;
    }
    *udata = link->udata;
    return 0;
}

NBX_API int net_link_bind_parase_protocol(net_link* link, net_link_parase_cbk cb) {
    if (!link) return refuse(__func__, "param NULL");
    // Under the lock the callback runs under, so that a call never sees half a change.
    sdk_mutex_lock(link->mtx_process);
    __atomic_store_n(&link->parase_protocol, cb, __ATOMIC_RELEASE);
    sdk_mutex_unlock(link->mtx_process);
    return 0;
}

NBX_API int net_link_bind_disconnect(net_link* link, net_link_disconnect_cbk cb) {
    if (!link) return refuse(__func__, "param NULL");
    __atomic_store_n(&link->on_disconnect, cb, __ATOMIC_RELEASE);
    return 0;
}

NBX_API int net_link_set_ip_ver(net_link* link, int ip_ver) {
    if (!link) return refuse(__func__, "net_link_set_ip_ver:NULL == link");
    link->ip_ver = ip_ver;
    return 0;
}

NBX_API int net_link_get_ip_ver(net_link* link) {
    if (!link) return refuse(__func__, "net_link_get_ip_ver:NULL == link");
    return link->ip_ver;
}

NBX_API int net_link_set_type(net_link* link, int type) {
    if (!link) return refuse(__func__, "param NULL");
    link->type = type;
    return 0;
}

NBX_API int net_link_get_type(net_link* link) {
    if (!link) return refuse(__func__, "param NULL");
    return link->type;
}

NBX_API int net_link_get_remote(net_link* link, char* ip_out, unsigned short* port_out) {
    if (!link || !ip_out || !port_out) return refuse(__func__, "param NULL");
    if (!link->client) return 0;
    return net_tcp_client_get_remote(link->client, ip_out, port_out);
}

NBX_API int net_link_lock(net_link* link) {
    if (!link) return refuse(__func__, "NULL == link");
    // Taken without the main lock, it is one the dispatcher may wait for while holding the
    // main lock: the thread is then refused what would wait for the dispatcher.
    const bool against = !nbx::net::main_lock_held_by_caller();
    int r = sdk_mutex_lock(link->mtx_process);
    __atomic_store_n(&link->lock_owner, sdk_thread_self(), __ATOMIC_RELEASE);
    if (__atomic_add_fetch(&link->lock_depth, 1, __ATOMIC_ACQ_REL) == 1) {
        link->lock_counted = against;
        if (against) nbx::net::note_lock_against_dispatcher(1);
    }
    return r;
}

NBX_API int net_link_unlock(net_link* link) {
    if (!link) return refuse(__func__, "NULL == link");
    if (__atomic_sub_fetch(&link->lock_depth, 1, __ATOMIC_ACQ_REL) == 0) {
        __atomic_store_n(&link->lock_owner, 0u, __ATOMIC_RELEASE);
        if (link->lock_counted) nbx::net::note_lock_against_dispatcher(-1);
        link->lock_counted = false;
    }
    return sdk_mutex_unlock(link->mtx_process);
}

NBX_API int net_link_time_add(net_link* link) { return net_link_time_add_ex(link, 1); }

// The counter saturates: a link left idle for ever stays timed out instead of wrapping.
NBX_API int net_link_time_add_ex(net_link* link, int n) {
    if (!link) return refuse(__func__, "NULL == link");
    long long v = static_cast<long long>(link->time_count) + n;
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    link->time_count = static_cast<int32_t>(v);
    return 0;
}

NBX_API int net_link_check_timeout(net_link* link) {
    if (!link) {
        NBX_REPORT("NULL == link");
        return 0;
    }
    return link->time_count >= LINK_TIMEOUT_TICKS ? 1 : 0;
}

}  // extern "C"
