#include <cstdint>
#include <cstdlib>

#include "base/report.h"
#include "nebrix/log.h"
#include "nebrix/timer.h"
#include "net/runtime.h"
#include "net/timer_impl.h"


namespace nbx::net {
namespace {

// The entry a running pass visits next, guarded by the timer list's lock. A callback may
// destroy any timer; destroying the one held here moves the pass past it first.
adt_dlist_node* s_pass_next = nullptr;

sdk_timer* timer_at(adt_dlist_node* node) {
    return *static_cast<sdk_timer**>(adt_dlist_getdata(node));
}

}  // namespace

void os_timer_pass() {
    adt_dlist* list = s_timer_list;
    if (!list) return;
    const auto interval = static_cast<std::uint32_t>(s_timer_interval.load(std::memory_order_relaxed));
    adt_dlist_lock(list);
    adt_dlist_node* saved = s_pass_next;  // a pass started from inside a callback
    for (adt_dlist_node* node = adt_dlist_head(list); node; node = s_pass_next) {
        sdk_timer* timer = timer_at(node);
        s_pass_next = adt_dlist_next(node);
        timer->elapsed += interval;
        if (timer->elapsed < timer->period) continue;
        timer->elapsed = 0;
        if (timer->callback) timer->callback(timer->arg);
        // A callback that cleaned the runtime up ends the pass: the timers left in the old
        // list belong to no runtime any more.
        if (s_timer_list != list) break;
    }
    s_pass_next = saved;
    adt_dlist_unlock(list);
}

}  // namespace nbx::net

using namespace nbx::net;

extern "C" {

NBX_API sdk_timer* sdk_timer_create(sdk_timer_cbk callback, int period_ms, void* arg) {
    auto* timer = static_cast<sdk_timer*>(std::calloc(1, sizeof(sdk_timer)));
    if (!timer) {
        NBX_REPORT("");
        return nullptr;
    }
    timer->callback = callback;
    timer->period = static_cast<std::uint32_t>(period_ms);
    timer->arg = arg;
    timer->epoch = s_epoch.load(std::memory_order_acquire);
    adt_dlist* list = s_timer_list;
    adt_dlist_lock(list);
    timer->node = adt_dlist_insert(list, nullptr, &timer);
    adt_dlist_unlock(list);
    return timer;
}

NBX_API int sdk_timer_destroy(sdk_timer* timer) {
    if (!timer) {
        sdk_log_msg("");
        return 0;
    }
    // A timer created while the runtime was stopped, or listed by an earlier runtime, is in
    // no list of this one: there is nothing to unlist, only the memory to free.
    adt_dlist* list = s_timer_list;
    if (list && timer->node && timer->epoch == s_epoch.load(std::memory_order_acquire)) {
        adt_dlist_lock(list);
        if (s_pass_next == timer->node) s_pass_next = adt_dlist_next(timer->node);
        adt_dlist_delete(list, timer->node);
        adt_dlist_unlock(list);
    }
    std::free(timer);
    return 1;
}

NBX_API int sdk_os_set_timer_interval(int interval_ms) {
    if (interval_ms >= 1 && interval_ms <= 1000 && !os_running())
        s_timer_interval.store(interval_ms, std::memory_order_relaxed);
    return 1;
}

}  // extern "C"
