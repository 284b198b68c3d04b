// Forging media frames: the 32-byte header, H.264/H.265 SEI user-data containers (old 0xF0
// and new 0xF1), SEI size fields with 0xFF continuation, emulation-prevention insertion,
// blocks of tagged records, and blocks split into first/continuation/last fragments.
//
//   Block b;                                    // "TDST"
//   b.record(USERDATA_TAG_ABSOLUTE_TIME, le32(5097600));
//   Bytes frame = Frame().frame_no(7).append(sei(Codec::H264, Container::Old, b.bytes())).build();
//
// Everything is built in memory; nothing here validates what the parser would accept, so
// broken frames are as easy to state as good ones.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace nbx::framekit {

using Bytes = std::vector<uint8_t>;

enum class Codec { H264, H265 };
// The request's iEncode for frames of this codec.
int32_t encode_of(Codec codec);

enum class Container : uint8_t { Old = 0xF0, New = 0xF1 };

enum class BlockFlag { Complete, First, Continuation, Last };  // "TDST" "TDSS" "TDSC" "TDSE"
std::string_view flag_text(BlockFlag flag);

// Little-endian field helpers for record contents.
Bytes le16(uint16_t v);
Bytes le32(uint32_t v);
Bytes concat(std::initializer_list<std::span<const uint8_t>> parts);

// A user-data block: the 8-byte header (flag, record count, uiDataLen) and its records.
// The count and uiDataLen follow the records unless set explicitly.
class Block {
public:
    explicit Block(BlockFlag flag = BlockFlag::Complete);

    Block& record(uint16_t tag, std::span<const uint8_t> data);
    Block& record(uint16_t tag, std::initializer_list<uint8_t> data);
    // A record whose length field says `length`, whatever number of data bytes follows.
    Block& record_with_length(uint16_t tag, uint16_t length, std::span<const uint8_t> data);
    // Bytes after the records that belong to no record.
    Block& raw(std::span<const uint8_t> bytes);

    Block& flag(BlockFlag flag);
    Block& flag_bytes(std::array<uint8_t, 4> bytes);  // any four bytes, for unknown flags
    Block& count(uint16_t n);
    Block& data_len(uint16_t n);

    uint16_t record_count() const;
    std::size_t records_size() const { return records_.size(); }
    const Bytes& records() const { return records_; }
    Bytes bytes() const;

private:
    std::array<uint8_t, 4> flag_;
    Bytes records_;
    uint16_t records_in_ = 0;
    std::optional<uint16_t> count_;
    std::optional<uint16_t> data_len_;
};

// Splits a block's records over fragment blocks: the first ("TDSS", carrying the whole
// block's count and uiDataLen) takes pieces[0] bytes of the records, each continuation
// ("TDSC", count = its index) the next piece, and the last ("TDSE") whatever remains.
// Fed to the parser in consecutive frames, they reassemble into `whole`.
std::vector<Bytes> fragments(const Block& whole, std::span<const std::size_t> pieces);

// Emulation-prevention insertion: a 03 after every two zero bytes that are followed by a
// byte of 0 to 3. A block ending in two zeros gets none: its container's trailing byte follows.
Bytes escape(std::span<const uint8_t> block);
// The SEI payload size: one 0xFF for every 255, then the rest.
Bytes size_field(std::size_t n);

struct SeiOptions {
    bool escape = true;    // insert emulation-prevention bytes into the stored block
    bool trailing = true;  // the SEI's trailing 0x80 byte after the block
    std::optional<std::size_t> declared_size;  // the size field's value, if not the block's
    std::optional<Bytes> size_bytes;           // the size field's bytes, verbatim
};
// One container: start code, NAL header, payload type, size field, stored block.
Bytes sei(Codec codec, Container container, std::span<const uint8_t> block,
          const SeiOptions& options = {});
// The container start pattern alone (what the parser searches for).
Bytes pattern(Codec codec, Container container);

// Called with the bytes after the header (at most 64) and the frame number; the frame is
// then marked encrypted. Plug in the frame cipher here.
using EncryptHook = std::function<void(std::span<uint8_t> after_header, int32_t frame_no)>;

// A frame: the 32-byte header with lengths that add up, the payload, the extension units.
class Frame {
public:
    Frame& frame_no(int32_t n);
    Frame& attr(uint8_t a);
    Frame& param(uint32_t p);
    Frame& flags(uint16_t f);
    Frame& head(std::array<uint8_t, 4> bytes);
    // usExtCount = high << 8 | low; high + low units of unit_len bytes follow the payload.
    Frame& ext_units(uint8_t high, uint8_t low, uint16_t unit_len);
    Frame& append(std::span<const uint8_t> bytes);
    Frame& pad(std::size_t n, uint8_t value = 0);
    Frame& pad_to(std::size_t payload_len, uint8_t value = 0);
    Frame& encrypt(EncryptHook hook);
    // Header lengths that disagree with the contents, for invalid headers.
    Frame& frame_len_field(uint32_t v);
    Frame& payload_len_field(uint32_t v);

    std::size_t payload_size() const { return payload_.size(); }
    Bytes build() const;

private:
    std::array<uint8_t, 4> head_{};
    int32_t frame_no_ = 0;
    uint8_t attr_ = 0;
    uint32_t param_ = 0;
    uint16_t flags_ = 0;
    uint8_t ext_high_ = 0, ext_low_ = 0;
    uint16_t ext_unit_len_ = 0;
    Bytes payload_;
    EncryptHook encrypt_;
    std::optional<uint32_t> frame_len_;
    std::optional<uint32_t> payload_len_;
};

}  // namespace nbx::framekit
