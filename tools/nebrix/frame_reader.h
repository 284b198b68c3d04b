// Reads a frame file (frames back to back, each as long as its header's uiFrameLen) through
// a bounded buffer: one chunk plus the largest frame, whatever the file's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <memory>
#include <vector>

namespace nebrix_tool {

struct FrameEvent {
    enum Type {
        Frame,      // bytes: the whole frame, valid until the next call
        Invalid,    // `length` bytes from `offset` hold no valid header; the next event
                    // starts at the first valid header behind them (or is End)
        Truncated,  // the file ends inside a frame (`length` from its header) or inside
                    // a header (`length` 0); `available` bytes were left
        End,
    };
    Type type = End;
    uint64_t offset = 0;
    std::span<const uint8_t> bytes;
    uint64_t length = 0;
    uint64_t available = 0;
    bool to_end = false;  // Invalid: the stretch runs to the end of the file
};

// True when the 32 bytes at p form a valid frame header (the library's rule).
bool valid_frame_header(const uint8_t* p);

class FrameReader {
public:
    static constexpr std::size_t kChunk = std::size_t{1} << 20;

    explicit FrameReader(int fd, std::size_t chunk = kChunk);

    // False on a read error (errno in error()); the event is then not set.
    bool next(FrameEvent& event);
    // Bytes of the file behind the events delivered so far.
    uint64_t position() const { return offset_; }
    int error() const { return error_; }
    // Called with the file offset read up to after each read, also in the middle of a
    // long stretch without valid headers.
    void on_read(std::function<void(uint64_t)> f) { on_read_ = std::move(f); }

private:
    bool fill(std::size_t need);
    std::size_t available() const { return end_ - begin_; }
    void consume(std::size_t n) {
        begin_ += n;
        offset_ += n;
    }

    int fd_;
    std::size_t chunk_;
    // Left uninitialised: only bytes that reads have filled are looked at, and zeroing the
    // 4 MiB would cost every command that reads a file a millisecond or two of page faults
    // at start-up.
    struct Buffer {
        explicit Buffer(std::size_t n) : bytes(std::make_unique_for_overwrite<uint8_t[]>(n)), len(n) {}
        uint8_t* data() { return bytes.get(); }
        std::size_t size() const { return len; }
        std::unique_ptr<uint8_t[]> bytes;
        std::size_t len;
    } buf_;
    std::size_t begin_ = 0, end_ = 0;
    uint64_t offset_ = 0;  // file offset of buf_[begin_]
    bool eof_ = false;
    int error_ = 0;
    std::function<void(uint64_t)> on_read_;
};

}  // namespace nebrix_tool
