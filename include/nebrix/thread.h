#ifndef NEBRIX_THREAD_H
#define NEBRIX_THREAD_H

#include <pthread.h>
#include <stdint.h>

#include "nebrix/export.h"

NBX_BEGIN_DECLS

typedef unsigned (*sdk_thread_routine)(void* arg);

/* Starts a thread running routine(arg); a stack size of 0 means 1 MiB, and a size below the
 * system's minimum (PTHREAD_STACK_MIN) is raised to that minimum. The handle stored in
 * *handle must be passed exactly once to sdk_thread_join or sdk_thread_detach. */
NBX_API int sdk_thread_create(pthread_t* handle, uint32_t stack_size,
                              sdk_thread_routine routine, void* arg);
NBX_API int sdk_thread_join(pthread_t* handle);
NBX_API int sdk_thread_detach(pthread_t* handle);
/* The calling thread's kernel thread id. */
NBX_API uint32_t sdk_thread_self(void);

NBX_END_DECLS

#endif
