// Presentation timestamps of streams with reordered pictures (B-frames): frames come in
// decoding order, one time each; a picture is shown at the time of the picture that began
// its picture order count (an H.264 IDR picture; an H.265 IRAP picture that starts the count
// anew) plus its picture order count in frame steps. All presentation times lie a fixed two
// frames behind, so that no picture is shown before it is decoded; a stream reordered
// deeper than that is shown no earlier than it is decoded.
// Decoding times that step other than by the frame duration (a time record placed the
// frame) move the presentation times of the pictures that follow by as much.
// An H.265 IRAP picture that starts the count anew may have leading pictures behind it in
// decoding order that are shown before it (RADL pictures); its time and theirs are known at
// the first picture that is not leading, so the units from it to there are held.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <gst/gst.h>

#include "video_stream.h"

namespace nebrix_gst {

class PresentationTimes {
public:
    static constexpr int kDelayFrames = 2;
    // Units held at most behind an IRAP picture (a stream of leading pictures without end
    // is shown as far as it came).
    static constexpr std::size_t kMostHeld = 64;

    // What carries from one picture to the next, without the parameter sets: kept with a
    // random-access point of a file, so that reading from there gives the times a reading
    // from the start gives.
    struct Position {
        int64_t prev_msb = 0;
        uint32_t prev_lsb = 0;
        bool group = false;  // a picture that begins the count was seen
        GstClockTime group_time = 0;
        int64_t group_poc = 0;  // the count shown at group_time (two frames behind)
        int64_t step = 2;  // picture order counts per frame: H.264 2 (frames), 1 for some encoders
        GstClockTime last_dts = GST_CLOCK_TIME_NONE;
        nebrix_tool::H265PictureOrder::State h265;
    };

    // `unit`: an access unit in decoding order; `dts` its decoding time. Nothing when the
    // stream gives no picture order (no parameter sets yet; H.264 poc_type 1 and 2, which
    // need no reordering or are rare). When held() is true after it, the time is not yet
    // known: the caller keeps the unit until released() gives the times.
    std::optional<GstClockTime> next(nebrix_tool::VideoCodec codec, std::span<const uint8_t> unit,
                                     GstClockTime dts, GstClockTime duration);
    // Whether the unit given to next() last is held.
    bool held() const { return last_held_; }
    // The times of the units held before, in their order, once known (by the last next(),
    // or by release_all()); each is given once.
    std::vector<GstClockTime> released() { return std::exchange(released_, {}); }
    // At the end of the stream: the held units' times from what came.
    void release_all() {
        if (!holding_.empty()) settle();
    }
    // After a seek to a random-access point read before: what followed the frame in front
    // of it. The parameter sets seen stay (they are the stream's); held units are dropped.
    Position position() const;
    void restore(const Position& p);
    // After a seek to a point not read before, or a flush: nothing of the pictures before counts.
    void reset() { restore(Position{}); }

private:
    struct Held {
        std::optional<int64_t> poc;  // nothing: no picture order, or a picture not counted
        GstClockTime dts;
    };

    std::optional<int64_t> h264_order(std::span<const uint8_t> unit, bool& idr);
    GstClockTime shown(int64_t poc, GstClockTime dts) const;
    int64_t first_held_poc() const;
    void settle();

    nebrix_tool::H264Headers h264_;
    nebrix_tool::H265PictureOrder h265_;
    Position p_;
    GstClockTime duration_ = 0;
    std::vector<Held> holding_;
    std::vector<GstClockTime> released_;
    bool last_held_ = false;
};

}  // namespace nebrix_gst
