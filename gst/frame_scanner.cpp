/*
 * Cuts pushed bytes into frame, invalid and truncated events. push() appends to one buffer, and
 * next() is then called until it returns false. consume() moves the read position and the stream
 * offset together, so reported offsets stay right however the input was split. A damaged stretch
 * is remembered between calls, which lets it span several pushes and still come out as one event.
 */
#include "frame_scanner.h"

#include <cstring>

#include "frame_reader.h"
#include "nebrix/stream.h"

namespace nebrix_gst {

namespace {

// Little-endian whatever the host, and read bytewise so the header needs no alignment: bytes 10 02
// 00 00 give 16 + 2 * 256 = 528.
uint32_t frame_len(const uint8_t* head) {
    const uint8_t* p = head + offsetof(FrameHeader, uiFrameLen);
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

}  // namespace

// An invalid stretch still open at this point is dropped without being reported.
void FrameScanner::reset(uint64_t offset) {
    buf_.clear();
    begin_ = 0;
    offset_ = offset;
    in_invalid_ = false;
    invalid_from_ = invalid_len_ = 0;
}

// Moves the unread bytes to the front, so spans handed out earlier no longer point at their frame.
void FrameScanner::compact() {
    if (begin_ == 0) return;
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(begin_));
    begin_ = 0;
}

void FrameScanner::push(std::span<const uint8_t> bytes) {
    compact();
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

// Erasing moves all unread bytes, so it waits until more than 1 MiB has been consumed instead of
// running for each frame.
bool FrameScanner::next(ScanEvent& event, bool at_end) {
    // The frame handed out last stays valid until here.
    if (begin_ > (std::size_t{1} << 20)) compact();
    for (;;) {
        const std::size_t avail = buf_.size() - begin_;
        if (in_invalid_) {
            std::size_t i = 0;
            // Stops with fewer bytes than a header left: they may be the start of a header that
            // the next push completes.
            while (avail - i >= SA_FRAME_HEADER_LEN &&
                   !nebrix_tool::valid_frame_header(buf_.data() + begin_ + i))
                ++i;
            consume(i);
            invalid_len_ += i;
            if (buf_.size() - begin_ >= SA_FRAME_HEADER_LEN) {
                event = ScanEvent{};
                event.type = ScanEvent::Invalid;
                event.offset = invalid_from_;
                event.length = invalid_len_;
                // The valid header stays unconsumed, so the next call starts on it.
                in_invalid_ = false;
                return true;
            }
            if (!at_end) return false;
            // A tail too short for a header joins the stretch.
            invalid_len_ += buf_.size() - begin_;
            consume(buf_.size() - begin_);
            event = ScanEvent{};
            event.type = ScanEvent::Invalid;
            event.offset = invalid_from_;
            event.length = invalid_len_;
            event.to_end = true;
            in_invalid_ = false;
            return true;
        }
        if (avail == 0) return false;
        if (avail < SA_FRAME_HEADER_LEN) {
            if (!at_end) return false;
            event = ScanEvent{};
            event.type = ScanEvent::Truncated;
            event.offset = offset_;
            event.available = avail;
            consume(avail);
            return true;
        }
        const uint8_t* head = buf_.data() + begin_;
        if (nebrix_tool::valid_frame_header(head)) {
            const std::size_t len = frame_len(head);
            if (avail < len) {
                // Nothing is consumed here, so the same header is read again after the next push.
                if (!at_end) return false;
                event = ScanEvent{};
                event.type = ScanEvent::Truncated;
                event.offset = offset_;
                event.length = len;
                event.available = avail;
                consume(avail);
                return true;
            }
            event = ScanEvent{};
            event.type = ScanEvent::Frame;
            event.offset = offset_;
            event.bytes = std::span<const uint8_t>(head, len);
            consume(len);
            return true;
        }
        in_invalid_ = true;
        invalid_from_ = offset_;
        // The byte at the failed position is counted now and the search goes on behind it. With
        // the next valid header 5 bytes further on, the length is 1 + 4 = 5.
        invalid_len_ = 1;
        consume(1);
    }
}

}  // namespace nebrix_gst
