// Finds frames in a byte stream that arrives in pieces (a pipeline's buffers), with the
// tool's rule for damaged stretches: bytes without a valid header are skipped up to the next
// valid header and reported as one stretch, a frame cut short by the end of the stream is
// reported as truncated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace nebrix_gst {

struct ScanEvent {
    enum Type {
        Frame,      // bytes: the whole frame, valid until the next push() or next()
        Invalid,    // `length` bytes from `offset` hold no valid header
        Truncated,  // the stream ends inside a frame (`length` from its header; 0: inside a
                    // header) with `available` bytes left
    };
    Type type = Frame;
    uint64_t offset = 0;
    std::span<const uint8_t> bytes;
    uint64_t length = 0;
    uint64_t available = 0;
    bool to_end = false;  // Invalid: the stretch runs to the end of the stream
};

class FrameScanner {
public:
    // Forgets what was buffered; the next byte pushed is at `offset` of the stream.
    void reset(uint64_t offset);
    void push(std::span<const uint8_t> bytes);
    // False when more bytes are needed; with `at_end` the bytes left are reported (as a
    // truncated frame or an invalid stretch) and false then means nothing is left.
    bool next(ScanEvent& event, bool at_end);
    // The stream offset of the first byte not yet reported.
    uint64_t offset() const { return offset_; }
    std::size_t buffered() const { return buf_.size() - begin_; }

private:
    void compact();
    void consume(std::size_t n) {
        begin_ += n;
        offset_ += n;
    }

    std::vector<uint8_t> buf_;
    std::size_t begin_ = 0;
    uint64_t offset_ = 0;
    bool in_invalid_ = false;
    uint64_t invalid_from_ = 0, invalid_len_ = 0;
};

}  // namespace nebrix_gst
