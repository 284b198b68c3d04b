/*
 * Cuts what it reads from a descriptor into events: whole frames, stretches without a valid
 * header, a cut-off end and the end of input. next() asks fill() for the bytes it needs, judges
 * the header at begin_ and consumes what it reports, so the file offset moves in step with the
 * buffer position. fill() may move or overwrite the buffer, so a frame's bytes last only until the
 * next call.
 */
#include "frame_reader.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "bytes.h"
#include "nebrix/stream.h"

namespace nebrix_tool {

bool valid_frame_header(const uint8_t* p) {
    // Most bytes of a damaged stretch already fail here: a frame length above the largest
    // frame has a non-zero top byte. The library's rule decides the rest.
    if (p[offsetof(FrameHeader, uiFrameLen) + 3] != 0) return false;
    static const uint8_t descriptor[SA_STREAM_DESCRIPTOR_MIN] = {};
    StreamInfo info;
    return SA_GetStreamInfo(descriptor, sizeof descriptor, p, 0, &info, sizeof info) == 0;
}

FrameReader::FrameReader(int fd, std::size_t chunk)
    : fd_(fd), chunk_(chunk), buf_(chunk + SA_MAX_FRAME_LEN) {}

// Returns true at end of file even with fewer than `need` bytes, so callers check available()
// afterwards.
bool FrameReader::fill(std::size_t need) {
    while (available() < need && !eof_) {
        // The unread bytes move to the front when `need` would not fit behind begin_. This keeps
        // room above zero; a read of zero bytes would be mistaken for end of file.
        if (begin_ > 0 && (end_ == buf_.size() || begin_ + need > buf_.size())) {
            std::memmove(buf_.data(), buf_.data() + begin_, available());
            end_ -= begin_;
            begin_ = 0;
        }
        std::size_t room = std::min(chunk_, buf_.size() - end_);
        ssize_t n = ::read(fd_, buf_.data() + end_, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = errno;
            return false;
        }
        if (n == 0) eof_ = true;
        end_ += static_cast<std::size_t>(n);
        if (on_read_) on_read_(offset_ + available());
    }
    return true;
}

bool FrameReader::next(FrameEvent& event) {
    if (!fill(SA_FRAME_HEADER_LEN)) return false;
    event = FrameEvent{};
    event.offset = offset_;
    if (available() == 0) {
        event.type = FrameEvent::End;
        return true;
    }
    if (available() < SA_FRAME_HEADER_LEN) {
        event.type = FrameEvent::Truncated;
        event.available = available();
        consume(available());
        return true;
    }
    const uint8_t* head = buf_.data() + begin_;
    if (valid_frame_header(head)) {
        // The length is read before fill(), which may move the buffer under `head`; the span is
        // built from begin_ again.
        std::size_t len = le32(head + offsetof(FrameHeader, uiFrameLen));
        if (!fill(len)) return false;
        if (available() < len) {
            event.type = FrameEvent::Truncated;
            event.length = len;
            event.available = available();
            consume(available());
            return true;
        }
        event.type = FrameEvent::Frame;
        event.bytes = std::span<const uint8_t>(buf_.data() + begin_, len);
        consume(len);
        return true;
    }
    // Scan forward byte by byte for the next valid header; everything before it is reported
    // as one stretch.
    event.type = FrameEvent::Invalid;
    // With three stray bytes at offset 100, the event gets offset 100 and length 3, and the header
    // at 103 stays unconsumed for the next call.
    consume(1);
    event.length = 1;
    for (;;) {
        if (!fill(SA_FRAME_HEADER_LEN)) return false;
        if (available() < SA_FRAME_HEADER_LEN) {
            event.length += available();
            event.to_end = true;
            consume(available());
            return true;
        }
        if (valid_frame_header(buf_.data() + begin_)) return true;
        consume(1);
        ++event.length;
    }
}

}  // namespace nebrix_tool
