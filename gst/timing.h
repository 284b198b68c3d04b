// Timestamps of the access units: from the frames' time records where they carry one, else
// one frame duration after the unit before. Time records count whole seconds, so a record
// places its frame only when its second differs from the one seen before; a clock that
// steps back moves the base instead, so timestamps never go back.
#pragma once

#include <cstdint>
#include <optional>

#include <gst/gst.h>

namespace nebrix_gst {

class Timing {
public:
    GstClockTime next(std::optional<uint32_t> seconds, GstClockTime duration) {
        const int64_t expected = last_ == GST_CLOCK_TIME_NONE ? 0 : static_cast<int64_t>(last_ + duration);
        int64_t pts = expected;
        if (seconds && (!have_time_ || *seconds != last_second_)) {
            if (!have_time_) {
                first_second_ = *seconds;
                base_ = expected;
            } else {
                const int64_t at = base_ + since_first(*seconds);
                if (at > static_cast<int64_t>(last_))
                    pts = at;
                else
                    base_ = expected - since_first(*seconds);
            }
            have_time_ = true;
            last_second_ = *seconds;
        }
        last_ = static_cast<GstClockTime>(pts);
        return last_;
    }
    GstClockTime last() const { return last_; }

private:
    int64_t since_first(uint32_t s) const {
        return (static_cast<int64_t>(s) - static_cast<int64_t>(first_second_)) * static_cast<int64_t>(GST_SECOND);
    }

    GstClockTime last_ = GST_CLOCK_TIME_NONE;
    bool have_time_ = false;
    uint32_t first_second_ = 0, last_second_ = 0;
    int64_t base_ = 0;  // the timestamp of first_second_
};

}  // namespace nebrix_gst
