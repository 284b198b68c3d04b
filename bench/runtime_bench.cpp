// The tick's pass over many timers, and a start-up plus cleanup cycle of the runtime.
#include <benchmark/benchmark.h>

#include <vector>

#include "nebrix/os.h"
#include "nebrix/timer.h"
#include "net/poller.h"
#include "net/runtime.h"

namespace {

constexpr int kTimers = 100000;

void noop(void*) {}

// One pass over 100,000 timers at the default 1000 ms interval; with a 3000 ms period a
// third of them fire on each pass.
void BM_TickPass(benchmark::State& state) {
    sdk_os_set_timer_interval(1000);
    if (sdk_os_startup(0, 0) != 1) {
        state.SkipWithError("start-up failed");
        return;
    }
    nbx::net::poller_tick_stop();
    std::vector<sdk_timer*> timers;
    timers.reserve(kTimers);
    for (int i = 0; i < kTimers; ++i) timers.push_back(sdk_timer_create(noop, 3000, nullptr));
    for (auto _ : state) {
        sdk_main_lock();
        nbx::net::os_timer_pass();
        sdk_main_unlock();
    }
    // Seconds per timer, printed with an SI prefix ("11n" is 11 ns).
    state.counters["per_timer"] = benchmark::Counter(
        kTimers, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    for (sdk_timer* t : timers) sdk_timer_destroy(t);
    sdk_os_cleanup();
}
BENCHMARK(BM_TickPass)->Unit(benchmark::kMicrosecond);

// Start-up and cleanup with a 1 ms tick.
void BM_StartupCleanup(benchmark::State& state) {
    sdk_os_set_timer_interval(1);
    for (auto _ : state) {
        if (sdk_os_startup(0, 0) != 1) {
            state.SkipWithError("start-up failed");
            return;
        }
        sdk_os_cleanup();
    }
}
BENCHMARK(BM_StartupCleanup)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(20)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
