#ifndef NEBRIX_THREAD_H
#define NEBRIX_THREAD_H

/**
 * @file nebrix/thread.h
 * @brief Threads.
 *
 * sdk_thread_create() starts a thread with a stack of a chosen size; its handle is then
 * joined or detached exactly once. Failures are written to the log as error reports and
 * answered with 0.
 *
 * Example, two threads sharing a lock (examples/mutex_thread.c):
 * @include mutex_thread.c
 */

#include <pthread.h>
#include <stdint.h>

#include "nebrix/export.h"

NBX_BEGIN_DECLS

/** The function a thread runs; its result is not used.
 * @param arg the value given to sdk_thread_create() */
typedef unsigned (*sdk_thread_routine)(void* arg);

/** Starts a thread running routine(arg); a stack size of 0 means 1 MiB, and a size below the
 * system's minimum (PTHREAD_STACK_MIN) is raised to that minimum. The handle stored in
 * *handle must be passed exactly once to sdk_thread_join or sdk_thread_detach.
 * @param handle receives the thread's handle
 * @param stack_size bytes of stack, 0 for 1 MiB
 * @param routine what the thread runs
 * @param arg handed to routine
 * @return 1 started, or 0 for a null handle or routine, a stack size the system refused,
 *         or a thread that could not be started (each reported) */
NBX_API int sdk_thread_create(pthread_t* handle, uint32_t stack_size,
                              sdk_thread_routine routine, void* arg);
/** Waits for the thread to end.
 * @param handle the handle sdk_thread_create() stored
 * @return 1, or 0 for a null handle (reported) */
NBX_API int sdk_thread_join(pthread_t* handle);
/** Lets the thread end by itself, without a join.
 * @param handle the handle sdk_thread_create() stored
 * @return 1, or 0 for a null handle (reported) */
NBX_API int sdk_thread_detach(pthread_t* handle);
/** The calling thread's kernel thread id.
 * @return the id (gettid) */
NBX_API uint32_t sdk_thread_self(void);

NBX_END_DECLS

#endif
