// Process-wide state of the runtime and the internal interface the socket and timer
// families share: the registries, the main lock, posting to the dispatcher.
#pragma once

#include <atomic>
#include <cstdint>

#include "net/event.h"
#include "nebrix/dlist.h"
#include "nebrix/mutex.h"

namespace nbx::net {

inline constexpr int kInvalidSocket = -1;
inline constexpr std::uint32_t kDispatcherStack = 0xA00000;
inline constexpr int kDefaultTimerInterval = 1000;

// Registries of open objects: lists of object pointers, newest first. Created by start-up,
// destroyed by cleanup under the main lock; each is walked under its own lock.
extern adt_dlist* s_server_list;
extern adt_dlist* s_client_list;
extern adt_dlist* s_udp_list;
extern adt_dlist* s_timer_list;

extern std::atomic<int> s_timer_interval;
extern std::atomic<int> s_select_mode;

// Counts start-ups. An object remembers the epoch it was listed in, so that a node left
// over from an earlier runtime is never handed to a list of a later one.
extern std::atomic<std::uint32_t> s_epoch;

sdk_mutex* main_lock();
bool os_running();
// True on a dispatcher thread, also on one whose runtime a callback has just cleaned up.
bool os_on_dispatcher();

// Appends a message to the running dispatcher's queue without waiting; any thread. With
// no runtime running the message is dropped.
void os_post(const Message& msg);
void os_post_socket_event(int fd, unsigned event, unsigned error);
// Deferred close: the dispatcher releases fd after the events already queued for it. With
// no dispatcher running nothing can be queued, and the socket is released at once.
void os_post_close(int fd);

// Tick handling, also reachable from tests and benchmarks (call under the main lock).
void os_timer_pass();

// Lists a pointer at the front of list under the list's lock; returns its node.
adt_dlist_node* list_insert_front(adt_dlist* list, void* object);
// Removes node from list under the list's lock when the object was listed in this
// runtime's epoch; true when it was removed.
bool list_remove(adt_dlist* list, adt_dlist_node* node, std::uint32_t epoch);

// Observer of every socket event the dispatcher handles, for tests. Called on the
// dispatcher thread under the main lock, before the event is routed.
using SocketEventTap = void (*)(void* ctx, int fd, unsigned event, unsigned error);
void set_socket_event_tap(SocketEventTap tap, void* ctx);

}  // namespace nbx::net

// A start-up waits for a dispatcher that a cleanup from its own callback left finishing,
// unless it runs on that dispatcher. A cleanup on another thread returns once the
// dispatcher has ended; one from a callback returns at once, and the dispatcher ends when
// the callback returns.
int inner_sdk_os_startup(unsigned a, unsigned b);
int inner_sdk_os_cleanup();
int net_set_nonblocking(int fd);
int setnonblocking(int fd);
