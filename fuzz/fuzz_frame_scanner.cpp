// The GStreamer demuxer's frame scanner on any bytes, pushed in one to four pieces: the
// events tile the input without gaps or overlaps, every frame has a valid header, and the
// events do not depend on how the bytes were split.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frame_reader.h"
#include "frame_scanner.h"

namespace {

struct Seen {
    nebrix_gst::ScanEvent::Type type;
    uint64_t offset, length, available;
    bool to_end;
    bool operator==(const Seen&) const = default;
};

std::vector<Seen> scan(const uint8_t* data, std::size_t size, const std::vector<std::size_t>& cuts) {
    nebrix_gst::FrameScanner scanner;
    scanner.reset(0);
    std::vector<Seen> out;
    auto take = [&](bool at_end) {
        nebrix_gst::ScanEvent ev;
        while (scanner.next(ev, at_end)) {
            uint64_t len = ev.type == nebrix_gst::ScanEvent::Frame ? ev.bytes.size() : ev.length;
            if (ev.type == nebrix_gst::ScanEvent::Frame && !nebrix_tool::valid_frame_header(ev.bytes.data()))
                std::abort();
            out.push_back({ev.type, ev.offset, len, ev.available, ev.to_end});
        }
    };
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
        scanner.push({data + at, cut - at});
        take(false);
        at = cut;
    }
    scanner.push({data + at, size - at});
    take(false);
    take(true);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte: how many cuts (0 to 3) and where.
    const unsigned pieces = data[0] & 3;
    ++data;
    --size;
    std::vector<std::size_t> cuts;
    for (unsigned i = 0; i < pieces && size > 0; ++i) cuts.push_back((size * (i + 1)) / (pieces + 1));
    const std::vector<Seen> whole = scan(data, size, {});
    if (scan(data, size, cuts) != whole) std::abort();
    uint64_t next = 0;
    for (std::size_t i = 0; i < whole.size(); ++i) {
        const Seen& s = whole[i];
        if (s.offset != next) std::abort();
        switch (s.type) {
            case nebrix_gst::ScanEvent::Frame: next += s.length; break;
            case nebrix_gst::ScanEvent::Invalid:
                if (s.length == 0 || (i > 0 && whole[i - 1].type == nebrix_gst::ScanEvent::Invalid)) std::abort();
                next += s.length;
                break;
            case nebrix_gst::ScanEvent::Truncated:
                if (i + 1 != whole.size()) std::abort();
                next += s.available;
                break;
        }
    }
    if (next != size) std::abort();
    return 0;
}
