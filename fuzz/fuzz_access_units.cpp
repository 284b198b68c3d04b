// The tool's access-unit cutter (nebrix forge --video) on arbitrary byte streams: read in
// small chunks, it must cut exactly where it cuts the same bytes read in one go, its units
// must follow one another from the first start code to the end, and the slice-header and
// SEI readers behind it must stay inside the NAL units. H.265 units go through the
// picture-order reader (parameter sets and slice segment headers) too, which must give the
// same counts for both cuts.
//
// Input: byte 0 picks the codec (bit 0), the chunk size (bits 1-6, 1 to 64 bytes) and
// (bit 7) a largest unit of half the stream; the rest is the stream.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "video_stream.h"

namespace {

using nebrix_tool::AccessUnit;
using nebrix_tool::UnitReader;
using nebrix_tool::VideoCodec;

struct Cut {
    std::vector<AccessUnit> units;
    UnitReader::Result end = UnitReader::Result::End;
    uint64_t leading = 0;
    std::vector<std::optional<nebrix_tool::H265PictureOrder::Picture>> order;
};

Cut cut(int fd, VideoCodec codec, std::size_t chunk, std::size_t most) {
    if (::lseek(fd, 0, SEEK_SET) != 0) std::abort();
    UnitReader reader(fd, codec, chunk);
    Cut out;
    nebrix_tool::H265PictureOrder order;
    AccessUnit au;
    std::span<const uint8_t> bytes;
    for (;;) {
        UnitReader::Result r = reader.next(au, bytes, most);
        if (r != UnitReader::Result::Unit) {
            out.end = r;
            break;
        }
        if (bytes.size() != au.size) std::abort();
        // The unit's bytes are the stream's, described as the describer sees them.
        nebrix_tool::UnitDescriber d(codec);
        AccessUnit again = d.describe(bytes);
        if (again.picture != au.picture) std::abort();
        out.units.push_back(au);
        if (codec == VideoCodec::H265) {
            out.order.push_back(order.next(bytes));
            // A picture that starts the count anew is an IRAP picture.
            if (out.order.back() && out.order.back()->restart && !au.random_access) std::abort();
        }
    }
    out.leading = reader.nals().leading();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const VideoCodec codec = data[0] & 1 ? VideoCodec::H265 : VideoCodec::H264;
    const std::size_t chunk = ((data[0] >> 1) & 63) + 1;
    const std::span<const uint8_t> stream(data + 1, size - 1);
    const int fd = ::memfd_create("fuzz_access_units", 0);
    if (fd < 0) return 0;
    if (!stream.empty() && ::write(fd, stream.data(), stream.size()) != static_cast<ssize_t>(stream.size()))
        std::abort();
    const std::size_t most = data[0] & 0x80 ? stream.size() / 2 + 1 : stream.size() + 1;
    const Cut whole = cut(fd, codec, stream.size() + 1, most);
    const Cut pieces = cut(fd, codec, chunk, most);
    ::close(fd);
    if (whole.end != pieces.end || whole.units.size() != pieces.units.size() || whole.leading != pieces.leading)
        std::abort();
    uint64_t at = whole.leading;
    for (std::size_t i = 0; i < whole.units.size(); ++i) {
        const AccessUnit &a = whole.units[i], &b = pieces.units[i];
        if (a.offset != b.offset || a.size != b.size || a.picture != b.picture ||
            a.random_access != b.random_access || a.intra != b.intra || a.recovery != b.recovery ||
            a.frame_num != b.frame_num)
            std::abort();
        if (a.offset != at || a.size == 0) std::abort();
        if (codec == VideoCodec::H265) {
            const auto &p = whole.order[i], &q = pieces.order[i];
            if (p.has_value() != q.has_value() || (p && (p->poc != q->poc || p->restart != q->restart))) std::abort();
        }
        at += a.size;
    }
    if (whole.end == UnitReader::Result::End && !whole.units.empty() && at != stream.size()) std::abort();
    return 0;
}
