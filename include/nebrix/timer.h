#ifndef NEBRIX_TIMER_H
#define NEBRIX_TIMER_H

#include "nebrix/export.h"

NBX_BEGIN_DECLS

/* Periodic callbacks counted in ticks of the dispatcher: each tick adds the tick interval
 * to a timer's elapsed time and calls it once the period is reached, so a timer fires
 * every ceil(period / interval) ticks (every tick for a period up to one interval).
 * Callbacks run on the dispatcher thread under the main lock; a callback may create
 * timers and destroy any timer, its own included. */
typedef struct sdk_timer sdk_timer;
typedef void (*sdk_timer_cbk)(void* arg);

/* Needs a started runtime; a timer created while stopped never fires. */
NBX_API sdk_timer* sdk_timer_create(sdk_timer_cbk callback, int period_ms, void* arg);
/* 1 destroyed, 0 for null or for a timer that is not listed (it is then not freed). */
NBX_API int sdk_timer_destroy(sdk_timer* timer);
/* The tick interval, 1 to 1000 ms (default 1000); taken only while the runtime is
 * stopped. Always returns 1. */
NBX_API int sdk_os_set_timer_interval(int interval_ms);

NBX_END_DECLS

#endif
