#include "net/lock_order.h"

#include <unistd.h>

#include "base/report.h"
#include "net/runtime.h"

namespace nbx::net {

namespace {
thread_local int t_locks_against_dispatcher = 0;
}

bool main_lock_held_by_caller() {
    // A recursive glibc mutex records its owner's thread id; nothing else says who holds it.
    const int owner = __atomic_load_n(&main_lock()->native.__data.__owner, __ATOMIC_RELAXED);
    return owner == ::gettid();
}

void note_lock_against_dispatcher(int delta) { t_locks_against_dispatcher += delta; }

bool refuse_wait_for_dispatcher(const char* function) {
    if (t_locks_against_dispatcher <= 0 || main_lock_held_by_caller()) return false;
    NBX_REPORT_IN(function, "%s: the calling thread holds net_link_lock, and the dispatcher may be waiting for it",
                  function);
    return true;
}

}  // namespace nbx::net
