// The TCP client object: create and destroy, its callbacks and value, the status and the
// last error; the registry of listed clients with its index by socket; the callback scopes;
// and the dispatcher's events, each routed to the job that handles it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/report.h"
#include "nebrix/log.h"
#include "nebrix/os.h"
#include "net/tcp_client_internal.h"
#include "net/lock_order.h"
#include "net/poller.h"

namespace nbx::net::tcp {

namespace {

// s_client_list's index by socket, so that routing an event costs no list walk. It holds
// exactly the listed clients and is guarded by the list's lock.
struct IndexEntry {
    net_tcp_client* client;
    std::uint32_t epoch;
};
std::vector<IndexEntry>& s_client_index = *new std::vector<IndexEntry>;

}  // namespace

void client_list(net_tcp_client* c) {
    adt_dlist* list = s_client_list;
    c->epoch = s_epoch.load(std::memory_order_acquire);
    adt_dlist_lock(list);
    c->node = adt_dlist_insert(list, nullptr, &c);
    if (c->node && fd_of(c) >= 0) {
        auto fd = static_cast<std::size_t>(fd_of(c));
        if (s_client_index.size() <= fd) s_client_index.resize(fd + 1024, IndexEntry{nullptr, 0});
        s_client_index[fd] = {c, c->epoch};
    }
    adt_dlist_unlock(list);
}

void client_unlist(net_tcp_client* c, int fd) {
    adt_dlist* list = s_client_list;
    if (list && c->node && c->epoch == s_epoch.load(std::memory_order_acquire)) {
        adt_dlist_lock(list);
        adt_dlist_delete(list, c->node);
        if (fd >= 0 && static_cast<std::size_t>(fd) < s_client_index.size() &&
            s_client_index[static_cast<std::size_t>(fd)].client == c)
            s_client_index[static_cast<std::size_t>(fd)] = {nullptr, 0};
        adt_dlist_unlock(list);
    }
    c->node = nullptr;
}

CallbackScope* s_scopes = nullptr;

void forget_in_scopes(net_tcp_client* c) {
    for (CallbackScope* s = s_scopes; s; s = s->outer)
        if (s->client == c) s->destroyed = true;
}

// Calls cb under the main lock; false when the callback destroyed the client.
bool call(net_tcp_client_cbk cb, net_tcp_client* c, void* arg, int* result) {
    if (!cb) {
        if (result) *result = 0;
        return true;
    }
    sdk_main_lock();
    CallbackScope scope{c, false, s_scopes};
    s_scopes = &scope;
    int r = cb(c, arg);
    s_scopes = scope.outer;
    sdk_main_unlock();
    if (result) *result = r;
    return !scope.destroyed;
}

}  // namespace nbx::net::tcp

using namespace nbx::net;
using namespace nbx::net::tcp;

namespace nbx::net {

void note_failure(net_tcp_client* c, int err) {
    if (err != 0) __atomic_store_n(&c->last_error, err, __ATOMIC_RELEASE);
}

std::string peer_text(const net_tcp_client* c) {
    char text[96];
    std::snprintf(text, sizeof text, "%s port %u", is_ipv6(c) ? c->remote_ip6 : c->remote_ip,
                  static_cast<unsigned>(c->remote_port));
    return text;
}

net_tcp_client* os_find_client(int fd) {
    adt_dlist* list = s_client_list;
    if (!list || fd < 0) return nullptr;
    net_tcp_client* found = nullptr;
    adt_dlist_lock(list);
    auto i = static_cast<std::size_t>(fd);
    if (i < s_client_index.size() && s_client_index[i].client &&
        s_client_index[i].epoch == s_epoch.load(std::memory_order_acquire))
        found = s_client_index[i].client;
    adt_dlist_unlock(list);
    return found;
}

void dispath_client(int, net_tcp_client* c, unsigned event) {
    switch (event) {
    case FD_CONNECT:
        if (status_of(c) != kStatusConnecting) return;
        set_status(c, kStatusConnected);
        if (!call(c->connect_cb, c, c->connect_arg)) return;
        start_tls(c);
        return;
    case FD_READ:
        if (status_of(c) == kStatusConnected && !c->rcv_paused && on_read(c))
            os_post_socket_event(fd_of(c), FD_READ, 0);
        return;
    case FD_TIMEOUT:
        if (status_of(c) == kStatusConnected && tls_on(c) && ssl_handshake_overdue(c))
            teardown(c, End::drop);
        return;
    case FD_WRITE:
        if (status_of(c) == kStatusConnected) on_write(c);
        return;
    case FD_CLOSE:
        // What the TLS layer still holds is delivered before the end, as the socket's own
        // bytes are, for as long as the owner's reads leave some (the re-read rule).
        if (status_of(c) == kStatusConnected && tls_on(c) && !c->rcv_paused) {
            CallbackScope guard{c, false, s_scopes};  // on_read may destroy the client
            s_scopes = &guard;
            while (on_read(c) && !guard.destroyed) {
            }
            s_scopes = guard.outer;
            if (guard.destroyed) return;
        }
        if (status_of(c) != kStatusClosed) teardown(c, End::close_event);
        return;
    default:
        return;
    }
}

void client_connect_failed(net_tcp_client* c, int error) {
    if (status_of(c) != kStatusConnecting) return;
    note_failure(c, error);
    sdk_log_msg("connect to %s failed: %s", peer_text(c).c_str(), std::strerror(error));
    teardown(c, End::connect_failed);
}

void client_reset(net_tcp_client* c, int error) {
    if (status_of(c) != kStatusConnected) return;
    note_failure(c, error);
    NBX_REPORT_IN("dispath_client", "the connection to %s failed: %s", peer_text(c).c_str(),
                  std::strerror(error));
    // Delivered as a read event: the owner's read then returns -1 and its usual handling
    // of a read error runs (without a read callback, the discard drops the connection).
    dispath_client(fd_of(c), c, FD_READ);
}

}  // namespace nbx::net

extern "C" {

NBX_API net_tcp_client* net_tcp_client_create(void) {
    auto* c = static_cast<net_tcp_client*>(std::calloc(1, sizeof(net_tcp_client)));
    if (!c) {
        NBX_REPORT("");
        return nullptr;
    }
    set_fd(c, kInvalidSocket);
    default_liveness(c);
    // Made once per client and kept across its connections.
    sdk_mutex_init(&c->io_mtx, 1);
    return c;
}

NBX_API int net_tcp_client_destroy(net_tcp_client* client) {
    if (!client) {
        sdk_log_msg("");
        return 0;
    }
    if (refuse_wait_for_dispatcher(__func__)) return 0;
    sdk_main_lock();
    // A destroy from the client's own disconnect callback, during the destroy's close,
    // leaves the freeing to the outer destroy.
    if (client->destroying) {
        sdk_main_unlock();
        return 1;
    }
    client->destroying = 1;
    net_tcp_client_close(client);
    forget_in_scopes(client);
    sdk_main_unlock();
    sdk_mutex_destroy(&client->io_mtx);
    std::free(client);
    return 1;
}

NBX_API int net_tcp_client_get_status(net_tcp_client* client) {
    if (!client) {
        sdk_log_msg("");
        return -1;
    }
    return status_of(client);
}

NBX_API int net_tcp_client_get_error(net_tcp_client* client) {
    if (!client) {
        sdk_log_msg("");
        return -1;
    }
    return __atomic_load_n(&client->last_error, __ATOMIC_ACQUIRE);
}

NBX_API int net_tcp_client_set_udata(net_tcp_client* client, void* udata) {
    if (!client) {
        sdk_log_msg("");
        return 0;
    }
    client->udata = udata;
    return 1;
}

NBX_API void* net_tcp_client_get_udata(net_tcp_client* client) {
    if (!client) {
        sdk_log_msg("");
        return nullptr;
    }
    return client->udata;
}

#define NBX_BIND(field, message)                        \
    if (!client) {                                      \
        sdk_log_msg(message);                           \
        return 0;                                       \
    }                                                   \
    client->field##_cb = cb;                            \
    client->field##_arg = arg;                          \
    return 1

NBX_API int net_tcp_client_bind_connect(net_tcp_client* client, net_tcp_client_cbk cb, void* arg) {
    NBX_BIND(connect, "");
}
NBX_API int net_tcp_client_bind_disconnect(net_tcp_client* client, net_tcp_client_cbk cb, void* arg) {
    NBX_BIND(disconnect, "");
}
NBX_API int net_tcp_client_bind_read(net_tcp_client* client, net_tcp_client_cbk cb, void* arg) {
    NBX_BIND(read, "");
}
NBX_API int net_tcp_client_bind_write(net_tcp_client* client, net_tcp_client_cbk cb, void* arg) {
    NBX_BIND(write, "client is null");
}
#undef NBX_BIND

}  // extern "C"
