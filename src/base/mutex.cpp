/*
 * C wrappers over pthread mutexes, answering 1 on success and 0 for a null pointer, which is also
 * reported. Storage decides the pairing: sdk_mutex_init goes with sdk_mutex_destroy for memory the
 * caller owns, sdk_mutex_create with sdk_mutex_free for the heap.
 */
#include <cstdlib>

#include "base/report.h"
#include "nebrix/mutex.h"

extern "C" {

// Every sdk_mutex is recursive, whatever the caller asks for: the library relies on
// re-entry (the log's old-file sweep reports while holding the log-file mutex).
NBX_API int sdk_mutex_init(sdk_mutex* mutex, int /*recursive*/) {
    if (!mutex) {
        NBX_REPORT("mutex is null");
        return 0;
    }
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&mutex->native, &attr);
    // The attribute is needed only during initialisation; destroying it leaves the mutex
    // recursive.
    pthread_mutexattr_destroy(&attr);
    return 1;
}

NBX_API sdk_mutex* sdk_mutex_create(int recursive) {
    auto* mutex = static_cast<sdk_mutex*>(std::malloc(sizeof(sdk_mutex)));
    if (!mutex) {
        NBX_REPORT("mutex is null");
        return nullptr;
    }
    sdk_mutex_init(mutex, recursive);
    return mutex;
}

NBX_API int sdk_mutex_destroy(sdk_mutex* mutex) {
    if (!mutex) {
        NBX_REPORT("mutex is null");
        return 0;
    }
    pthread_mutex_destroy(&mutex->native);
    return 1;
}

NBX_API int sdk_mutex_free(sdk_mutex* mutex) {
    if (!mutex) {
        NBX_REPORT("mutex is null");
        return 0;
    }
    // The native mutex is torn down before its memory goes, so no thread may hold or await it
    // here.
    pthread_mutex_destroy(&mutex->native);
    std::free(mutex);
    return 1;
}

NBX_API int sdk_mutex_lock(sdk_mutex* mutex) {
    if (!mutex) {
        NBX_REPORT("mutex is null");
        return 0;
    }
    pthread_mutex_lock(&mutex->native);
    return 1;
}

NBX_API int sdk_mutex_try_lock(sdk_mutex* mutex) {
    if (!mutex) {
        NBX_REPORT("mutex is null");
        return 0;
    }
    // 0 also means another thread holds it. The owner itself gets 1 and then owes one more unlock.
    return pthread_mutex_trylock(&mutex->native) == 0 ? 1 : 0;
}

NBX_API int sdk_mutex_unlock(sdk_mutex* mutex) {
    if (!mutex) {
        NBX_REPORT("mutex is null");
        return 0;
    }
    // Other threads get in only after as many unlocks as locks.
    pthread_mutex_unlock(&mutex->native);
    return 1;
}

}  // extern "C"
