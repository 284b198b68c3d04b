#pragma once

#include <cstdint>

#include "nebrix/dlist.h"
#include "nebrix/timer.h"

struct sdk_timer {
    sdk_timer_cbk callback;
    std::uint32_t period;  // compared unsigned: a negative period never fires
    void* arg;
    std::uint32_t elapsed;
    adt_dlist_node* node;
    std::uint32_t epoch;
};
