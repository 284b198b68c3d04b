#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "base/report.h"
#include "nebrix/thread.h"

namespace {

constexpr uint32_t kDefaultStack = 1024 * 1024;

struct Start {
    sdk_thread_routine routine;
    void* arg;
};

// The smallest stack a thread may have here; PTHREAD_STACK_MIN need not be a constant.
std::size_t min_stack() {
    const long min = ::sysconf(_SC_THREAD_STACK_MIN);
    return static_cast<std::size_t>(min > 0 ? min : PTHREAD_STACK_MIN);
}

void* trampoline(void* p) {
    std::unique_ptr<Start> start(static_cast<Start*>(p));
    unsigned code = start->routine(start->arg);
    return reinterpret_cast<void*>(static_cast<uintptr_t>(code));
}

}  // namespace

extern "C" {

NBX_API int sdk_thread_create(pthread_t* handle, uint32_t stack_size, sdk_thread_routine routine,
                              void* arg) {
    if (!handle) {
        NBX_REPORT("");
        return 0;
    }
    if (!routine) {
        NBX_REPORT("");
        return 0;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // A size the system will not take would leave the attribute at its default (8 MiB,
    // several times what was asked for); below the minimum, the minimum is used.
    const std::size_t stack =
        std::max(stack_size == 0 ? std::size_t{kDefaultStack} : std::size_t{stack_size},
                 min_stack());
    if (pthread_attr_setstacksize(&attr, stack) != 0) {
        pthread_attr_destroy(&attr);
        NBX_REPORT("stack size %zu refused", stack);
        return 0;
    }
    auto start = std::make_unique<Start>(Start{routine, arg});
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, trampoline, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        NBX_REPORT("");
        return 0;
    }
    start.release();  // the thread owns it now
    *handle = thread;
    return 1;
}

NBX_API int sdk_thread_join(pthread_t* handle) {
    if (!handle) {
        NBX_REPORT("");
        return 0;
    }
    pthread_join(*handle, nullptr);
    return 1;
}

NBX_API int sdk_thread_detach(pthread_t* handle) {
    if (!handle) {
        NBX_REPORT("");
        return 0;
    }
    pthread_detach(*handle);
    return 1;
}

NBX_API uint32_t sdk_thread_self(void) { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

}  // extern "C"
