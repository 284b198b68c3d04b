#ifndef NEBRIX_MUTEX_H
#define NEBRIX_MUTEX_H

/**
 * @file nebrix/mutex.h
 * @brief Re-entrant locks.
 *
 * An sdk_mutex is always re-entrant: the owning thread may take it again and must release
 * it as often. Callers may embed one in their own objects (sdk_mutex_init() on their
 * storage, sdk_mutex_destroy() at the end) or have the library allocate one
 * (sdk_mutex_create(), sdk_mutex_free()). Every function reports a null mutex as an error
 * report and answers 0.
 *
 * Example, two threads sharing a lock (examples/mutex_thread.c):
 * @include mutex_thread.c
 */

#include <pthread.h>

#include "nebrix/export.h"

NBX_BEGIN_DECLS

/** A re-entrant lock: the owning thread may take it again and must release it as often.
 * Callers may embed one in their own objects (sdk_mutex_init on their storage) or have
 * the library allocate one (sdk_mutex_create). */
typedef struct sdk_mutex {
    pthread_mutex_t native; /**< the system's mutex, recursive */
} sdk_mutex;

/** Makes a lock in the caller's storage.
 * @param mutex the storage
 * @param recursive not used: every sdk_mutex is re-entrant
 * @return 1, or 0 for a null mutex */
NBX_API int sdk_mutex_init(sdk_mutex* mutex, int recursive);
/** Allocates and initialises a lock; free it with sdk_mutex_free().
 * @param recursive not used: every sdk_mutex is re-entrant
 * @return the lock, or null when no memory was left */
NBX_API sdk_mutex* sdk_mutex_create(int recursive);
/** Ends a lock made with sdk_mutex_init() (the storage stays the caller's).
 * @param mutex the lock, not held by any thread
 * @return 1, or 0 for a null mutex */
NBX_API int sdk_mutex_destroy(sdk_mutex* mutex);
/** Ends and frees a lock made with sdk_mutex_create().
 * @param mutex the lock, not held by any thread
 * @return 1, or 0 for a null mutex */
NBX_API int sdk_mutex_free(sdk_mutex* mutex);
/** Takes the lock, waiting while another thread holds it.
 * @param mutex the lock
 * @return 1, or 0 for a null mutex */
NBX_API int sdk_mutex_lock(sdk_mutex* mutex);
/** Takes the lock only when that needs no waiting.
 * @param mutex the lock
 * @return 1 when taken, 0 while another thread holds it or for a null mutex */
NBX_API int sdk_mutex_try_lock(sdk_mutex* mutex);
/** Releases the lock once.
 * @param mutex the lock, held by the calling thread
 * @return 1, or 0 for a null mutex */
NBX_API int sdk_mutex_unlock(sdk_mutex* mutex);

NBX_END_DECLS

#endif
