// The one lock order that application threads can break: a link's lock (net_link_lock) is
// taken after the main lock, because the dispatcher delivers a link's packets holding the
// main lock and then waits for the link's lock. A thread that took a link's lock without
// holding the main lock therefore must not wait for the main lock: the calls that would are
// refused there instead of deadlocking.
#pragma once

namespace nbx::net {

// True when the calling thread owns the main lock.
bool main_lock_held_by_caller();

// Counts, per thread, the link locks held without the main lock.
void note_lock_against_dispatcher(int delta);

// True (after a report in function's name) when the calling thread holds a lock the
// dispatcher may be waiting for and does not hold the main lock itself.
bool refuse_wait_for_dispatcher(const char* function);

}  // namespace nbx::net
