// The use-counted start-up and cleanup of the library: the runtime and the log housekeeping.
#include <pthread.h>

#include <mutex>

#include "base/log_config.h"
#include "base/log_state.h"
#include "base/report.h"
#include "nebrix/log.h"
#include "nebrix/os.h"
#include "nebrix/timer.h"
#include "net/runtime.h"

namespace {

constexpr int kLogCheckPeriod = 3000;

// Start-up and cleanup are called from one thread at a time, by the application: nothing in
// the library calls them, and a dispatcher still finishing after a cleanup from its own
// callback touches neither the count nor the housekeeping timer.
int s_startup_count = 0;
sdk_timer* s_log_checktimer = nullptr;
std::once_flag s_atfork_once;

// The child of a fork has no runtime (see inner_sdk_os_startup): its first start-up is a
// first one, with a housekeeping timer of its own. The parent's timer is the parent's.
void fork_child() {
    s_startup_count = 0;
    s_log_checktimer = nullptr;
}

}  // namespace

extern "C" {

NBX_API int sdk_os_startup(uint32_t reserved1, uint32_t reserved2) {
    std::call_once(s_atfork_once, [] { ::pthread_atfork(nullptr, nullptr, fork_child); });
    if (++s_startup_count > 1) return 1;
    nbx::log::mutexes_startup();
    int ret = inner_sdk_os_startup(reserved1, reserved2);
    if (ret == 0) {
        // Nothing was started: the next start-up tries again.
        s_startup_count = 0;
        return 0;
    }
    if (!s_log_checktimer) {
        nbx::log::log_load_config();
        s_log_checktimer = sdk_timer_create(nbx::log::log_check_proc, kLogCheckPeriod, nullptr);
        if (!s_log_checktimer) NBX_REPORT("NULL == s_log_checktimer");
    }
    s_startup_count = 1;
    return ret;
}

NBX_API int sdk_os_cleanup(void) {
    if (s_startup_count != 1) {
        if (--s_startup_count < 0) s_startup_count = 0;
        sdk_log_msg("[Cleanup]RARUR Cleanup!");
        return 1;
    }
    if (s_log_checktimer) {
        sdk_timer_destroy(s_log_checktimer);
        s_log_checktimer = nullptr;
    }
    inner_sdk_os_cleanup();
    s_startup_count = 0;
    return -1;
}

}  // extern "C"
