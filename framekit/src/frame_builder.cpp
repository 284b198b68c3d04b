/*
 * Builds stream frames and the user-data blocks carried in them, byte by byte. Records gather in a
 * Block, whose bytes go out whole or are cut by fragments() into a first, middle and last block.
 * sei() wraps one such block in a start code, a size and optional escaping, and the result can be
 * appended to a Frame's payload. Frame::build() then lays out header, payload and extension bytes
 * and encrypts last. Lengths and counts are derived from the content unless a setter overrides
 * them, so headers that contradict their content can be made too.
 */
#include "framekit/frame_builder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "nebrix/stream.h"
#include "nebrix/userdata.h"

namespace nbx::framekit {

namespace {

// Little-endian whatever the host's byte order: 0x1234 is stored as 34 12.
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void append(Bytes& to, std::span<const uint8_t> from) {
    // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (from.empty()) return;
    std::size_t at = to.size();
    to.resize(at + from.size());
    std::memcpy(to.data() + at, from.data(), from.size());
}

std::array<uint8_t, 4> flag_array(BlockFlag flag) {
    std::string_view t = flag_text(flag);
    return {static_cast<uint8_t>(t[0]), static_cast<uint8_t>(t[1]), static_cast<uint8_t>(t[2]),
            static_cast<uint8_t>(t[3])};
}

// Throws instead of letting the cast wrap: 65536 would otherwise be written as 0.
uint16_t checked16(std::size_t n, const char* what) {
    if (n > 0xFFFF) throw std::length_error(what);
    return static_cast<uint16_t>(n);
}

}  // namespace

int32_t encode_of(Codec codec) {
    return codec == Codec::H264 ? USERDATA_ENCODE_H264 : USERDATA_ENCODE_H265;
}

std::string_view flag_text(BlockFlag flag) {
    switch (flag) {
        case BlockFlag::Complete: return "TDST";
        case BlockFlag::First: return "TDSS";
        case BlockFlag::Continuation: return "TDSC";
        case BlockFlag::Last: return "TDSE";
    }
    // Reached only by a value outside the enumerators, which is treated as Complete.
    return "TDST";
}

Bytes le16(uint16_t v) {
    Bytes b(2);
    put16(b.data(), v);
    return b;
}
Bytes le32(uint32_t v) {
    Bytes b(4);
    put32(b.data(), v);
    return b;
}
Bytes concat(std::initializer_list<std::span<const uint8_t>> parts) {
    Bytes out;
    for (auto p : parts) append(out, p);
    return out;
}

Block::Block(BlockFlag flag) : flag_(flag_array(flag)) {}

Block& Block::record(uint16_t tag, std::span<const uint8_t> data) {
    return record_with_length(tag, checked16(data.size(), "record longer than 65535 bytes"), data);
}
Block& Block::record(uint16_t tag, std::initializer_list<uint8_t> data) {
    return record(tag, std::span<const uint8_t>(data.begin(), data.size()));
}
// Writes length as given without comparing it to data.size(), so a record can claim more or less
// than it holds.
Block& Block::record_with_length(uint16_t tag, uint16_t length, std::span<const uint8_t> data) {
    uint8_t head[4];
    put16(head, tag);
    put16(head + 2, length);
    append(records_, head);
    append(records_, data);
    ++records_in_;
    return *this;
}
// Adds to the data length but not to the record count; a caller adding whole records this way sets
// count() itself.
Block& Block::raw(std::span<const uint8_t> bytes) {
    append(records_, bytes);
    return *this;
}
Block& Block::flag(BlockFlag flag) {
    flag_ = flag_array(flag);
    return *this;
}
Block& Block::flag_bytes(std::array<uint8_t, 4> bytes) {
    flag_ = bytes;
    return *this;
}
Block& Block::count(uint16_t n) {
    count_ = n;
    return *this;
}
Block& Block::data_len(uint16_t n) {
    data_len_ = n;
    return *this;
}
uint16_t Block::record_count() const { return count_.value_or(records_in_); }

Bytes Block::bytes() const {
    Bytes out(8);
    std::memcpy(out.data(), flag_.data(), 4);
    put16(out.data() + 4, record_count());
    // value_or evaluates its argument even when data_len_ is set, so records over 65535 bytes
    // throw either way.
    put16(out.data() + 6,
          data_len_.value_or(checked16(records_.size(), "records longer than 65535 bytes")));
    append(out, records_);
    return out;
}

// The first block carries the record count and data length of the whole; later ones give the
// length of their own piece. Ten record bytes with pieces {4, 3} become First (length 10, 4
// bytes), Continuation (count 1, 3 bytes) and Last (count 0, 3 bytes).
std::vector<Bytes> fragments(const Block& whole, std::span<const std::size_t> pieces) {
    const Bytes& recs = whole.records();
    std::vector<Bytes> out;
    std::size_t at = 0;
    auto take = [&](std::size_t n) {
        // Clamped to what is left, so pieces reaching past the end yield shorter or empty bodies.
        n = std::min(n, recs.size() - at);
        std::span<const uint8_t> s(recs.data() + at, n);
        at += n;
        return s;
    };
    auto block = [&](BlockFlag flag, uint16_t count, uint16_t data_len, std::span<const uint8_t> body) {
        Bytes b(8);
        std::memcpy(b.data(), flag_text(flag).data(), 4);
        put16(b.data() + 4, count);
        put16(b.data() + 6, data_len);
        append(b, body);
        out.push_back(std::move(b));
    };
    std::size_t first = pieces.empty() ? 0 : pieces[0];
    block(BlockFlag::First, whole.record_count(), checked16(recs.size(), "records too long"),
          take(first));
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        // Taken once into a variable because take() advances the position with each call.
        auto body = take(pieces[i]);
        block(BlockFlag::Continuation, static_cast<uint16_t>(i), checked16(body.size(), "piece"), body);
    }
    // Emitted even when the pieces used everything up, so a Last block closes the sequence in
    // every case.
    auto body = take(recs.size() - at);
    block(BlockFlag::Last, 0, checked16(body.size(), "piece"), body);
    return out;
}

// Puts a 3 before any byte of 0 to 3 that follows two zeros, so the block cannot imitate a start
// code: 00 00 01 becomes 00 00 03 01.
Bytes escape(std::span<const uint8_t> block) {
    Bytes out;
    out.reserve(block.size() + block.size() / 64 + 4);
    int zeros = 0;
    for (uint8_t b : block) {
        if (zeros >= 2 && b <= 3) {
            out.push_back(3);
            // The inserted 3 ends the run of zeros, so five zeros become 00 00 03 00 00 03 00.
            zeros = 0;
        }
        out.push_back(b);
        zeros = b == 0 ? zeros + 1 : 0;
    }
    // Containers are followed by their trailing 0x80, so a block may end in two zeros.
    return out;
}

// A run of FF bytes worth 255 each, closed by one byte below 255: 600 gives FF FF 5A, and 255
// gives FF 00.
Bytes size_field(std::size_t n) {
    Bytes out(n / 255, 0xFF);
    out.push_back(static_cast<uint8_t>(n % 255));
    return out;
}

// The NAL header after the start code takes one byte in H.264 and two in H.265, which shifts the
// container byte by one.
Bytes pattern(Codec codec, Container container) {
    Bytes p = {0, 0, 0, 1};
    if (codec == Codec::H264) {
        p.push_back(0x06);
    } else {
        p.push_back(0x4E);
        p.push_back(0x01);
    }
    p.push_back(static_cast<uint8_t>(container));
    return p;
}

Bytes sei(Codec codec, Container container, std::span<const uint8_t> block,
          const SeiOptions& options) {
    Bytes out = pattern(codec, container);
    // Explicit size bytes win over declared_size. The default is the block's length before
    // escaping, so inserted 3s are not counted.
    if (options.size_bytes)
        append(out, *options.size_bytes);
    else
        append(out, size_field(options.declared_size.value_or(block.size())));
    if (options.escape)
        append(out, escape(block));
    else
        append(out, block);
    if (options.trailing) out.push_back(0x80);
    return out;
}

Frame& Frame::frame_no(int32_t n) {
    frame_no_ = n;
    return *this;
}
Frame& Frame::attr(uint8_t a) {
    attr_ = a;
    return *this;
}
Frame& Frame::param(uint32_t p) {
    param_ = p;
    return *this;
}
Frame& Frame::flags(uint16_t f) {
    flags_ = f;
    return *this;
}
Frame& Frame::head(std::array<uint8_t, 4> bytes) {
    head_ = bytes;
    return *this;
}
Frame& Frame::ext_units(uint8_t high, uint8_t low, uint16_t unit_len) {
    ext_high_ = high;
    ext_low_ = low;
    ext_unit_len_ = unit_len;
    return *this;
}
Frame& Frame::append(std::span<const uint8_t> bytes) {
    framekit::append(payload_, bytes);
    return *this;
}
Frame& Frame::pad(std::size_t n, uint8_t value) {
    payload_.insert(payload_.end(), n, value);
    return *this;
}
// Counts payload bytes without the header, and never shortens a longer payload.
Frame& Frame::pad_to(std::size_t payload_len, uint8_t value) {
    if (payload_.size() < payload_len) pad(payload_len - payload_.size(), value);
    return *this;
}
// The hook is only stored here; build() runs it on the finished output, leaving payload_
// unencrypted.
Frame& Frame::encrypt(EncryptHook hook) {
    encrypt_ = std::move(hook);
    return *this;
}
Frame& Frame::frame_len_field(uint32_t v) {
    frame_len_ = v;
    return *this;
}
Frame& Frame::payload_len_field(uint32_t v) {
    payload_len_ = v;
    return *this;
}

Bytes Frame::build() const {
    // With counts 1 and 2 and a unit length of 16, this is 48 bytes.
    const std::size_t ext = (std::size_t{ext_high_} + ext_low_) * ext_unit_len_;
    Bytes out(SA_FRAME_HEADER_LEN);
    uint8_t* h = out.data();
    std::memcpy(h + offsetof(FrameHeader, aucHead), head_.data(), 4);
    // Covers header, payload and extension, while the payload length below leaves the extension
    // out.
    put32(h + offsetof(FrameHeader, uiFrameLen),
          frame_len_.value_or(static_cast<uint32_t>(SA_FRAME_HEADER_LEN + payload_.size() + ext)));
    h[offsetof(FrameHeader, ucFrameAttr)] = attr_;
    put32(h + offsetof(FrameHeader, iFrameNo), static_cast<uint32_t>(frame_no_));
    put32(h + offsetof(FrameHeader, uiFrameParam), param_);
    put32(h + offsetof(FrameHeader, uiPayloadLen),
          payload_len_.value_or(static_cast<uint32_t>(payload_.size())));
    put16(h + offsetof(FrameHeader, usExtCount), static_cast<uint16_t>(ext_high_ << 8 | ext_low_));
    put16(h + offsetof(FrameHeader, usExtUnitLen), ext_unit_len_);
    uint16_t flags = flags_;
    // Replaces the low two bits with 2 and keeps the rest: 7 becomes 6.
    if (encrypt_) flags = static_cast<uint16_t>((flags & ~3u) | 2u);
    put16(h + offsetof(FrameHeader, usFlags), flags);
    framekit::append(out, payload_);
    out.insert(out.end(), ext, 0);
    if (encrypt_) {
        // At most 64 bytes after the header, running on into the extension if the payload is
        // shorter: 40 payload and 16 extension bytes give 56. It must follow the inserts above,
        // which may move the buffer.
        std::size_t n = std::min<std::size_t>(64, out.size() - SA_FRAME_HEADER_LEN);
        encrypt_(std::span<uint8_t>(out.data() + SA_FRAME_HEADER_LEN, n), frame_no_);
    }
    return out;
}

}  // namespace nbx::framekit
