#ifndef NEBRIX_TIMER_H
#define NEBRIX_TIMER_H

/**
 * @file nebrix/timer.h
 * @brief Periodic callbacks on the dispatcher.
 *
 * Periodic callbacks counted in ticks of the dispatcher (nebrix/os.h): the tick runs every
 * 1000 ms unless sdk_os_set_timer_interval() chose another interval before start-up.
 * Destroy your timers before the last sdk_os_cleanup().
 *
 * Example, a timer on the dispatcher (examples/runtime_timer_udp.c):
 * @include runtime_timer_udp.c
 */

#include "nebrix/export.h"

NBX_BEGIN_DECLS

/** Periodic callbacks counted in ticks of the dispatcher: each tick adds the tick interval
 * to a timer's elapsed time and calls it once the period is reached, so a timer fires
 * every ceil(period / interval) ticks (every tick for a period up to one interval).
 * Callbacks run on the dispatcher thread under the main lock; a callback may create
 * timers and destroy any timer, its own included. */
typedef struct sdk_timer sdk_timer;
/** A timer's callback.
 * @param arg the value given to sdk_timer_create() */
typedef void (*sdk_timer_cbk)(void* arg);

/** Needs a started runtime; a timer created while stopped never fires.
 * @param callback called on each period
 * @param period_ms the period in milliseconds
 * @param arg handed to callback
 * @return the timer, or null when no memory was left (reported) */
NBX_API sdk_timer* sdk_timer_create(sdk_timer_cbk callback, int period_ms, void* arg);
/** Stops and frees the timer, also one created while the runtime was stopped (which never
 * fired) or in an earlier runtime.
 * @param timer the timer
 * @return 1 destroyed, 0 for a null timer */
NBX_API int sdk_timer_destroy(sdk_timer* timer);
/** The tick interval, 1 to 1000 ms (default 1000); taken only while the runtime is
 * stopped. Always returns 1.
 * @param interval_ms the interval in milliseconds
 * @return 1 */
NBX_API int sdk_os_set_timer_interval(int interval_ms);

NBX_END_DECLS

#endif
