#ifndef NEBRIX_MUTEX_H
#define NEBRIX_MUTEX_H

#include <pthread.h>

#include "nebrix/export.h"

NBX_BEGIN_DECLS

/* A re-entrant lock: the owning thread may take it again and must release it as often.
 * Callers may embed one in their own objects (sdk_mutex_init on their storage) or have
 * the library allocate one (sdk_mutex_create). */
typedef struct sdk_mutex {
    pthread_mutex_t native;
} sdk_mutex;

NBX_API int sdk_mutex_init(sdk_mutex* mutex, int recursive);
NBX_API sdk_mutex* sdk_mutex_create(int recursive);
NBX_API int sdk_mutex_destroy(sdk_mutex* mutex);
NBX_API int sdk_mutex_free(sdk_mutex* mutex);
NBX_API int sdk_mutex_lock(sdk_mutex* mutex);
NBX_API int sdk_mutex_try_lock(sdk_mutex* mutex);
NBX_API int sdk_mutex_unlock(sdk_mutex* mutex);

NBX_END_DECLS

#endif
