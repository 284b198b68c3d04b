// `forge DESCRIPTION.json`: frames built from the description's entries, one after another.
#include <cstring>

#include "forge.h"
#include "forge_description.h"
#include "messages.h"
#include "nebrix/stream.h"

namespace nebrix_tool {

namespace forging {

// Codec and key are settled before the loop because the frames fall back on them: an entry without
// its own value takes the one stored here.
void FrameForger::run(const Json& d) {
    if (!d.is_object()) fail("description", "must be an object with \"frames\"");
    codec_ = codec_of(d, fk::Codec::H264, "description");
    if (member(d, "key")) key_ = key_of(d, "description");
    // Tested ahead of array(), so that a description of the other kind gets a message pointing to
    // --index.
    if (!member(d, "frames") && member(d, "items"))
        fail("description", "no \"frames\"; an I-frame index description is forged with --index");
    const Json& frames = array(d, "frames", "description");
    for (std::size_t i = 0; i < frames.size(); ++i)
        frame(frames[i], "frames[" + std::to_string(i) + "]");
}

// One entry can make several frames: containers_of returns the pieces, and each piece gets a frame
// with the next number. With "frame_no" 10 and three pieces the frames are 10, 11 and 12, all
// built from the same entry, so its attributes and payload members repeat in each.
void FrameForger::frame(const Json& f, const std::string& where) {
    if (!f.is_object()) fail(where, "a frame is an object");
    const fk::Codec codec = codec_of(f, codec_, where);
    const int32_t no = static_cast<int32_t>(integer(f, "frame_no", next_no_, INT32_MIN, INT32_MAX, where));
    const Json empty = Json::array();
    const Json& containers = member(f, "containers") ? array(f, "containers", where) : empty;
    std::vector<Bytes> pieces = containers_of(containers, codec, where);
    for (std::size_t k = 0; k < pieces.size(); ++k)
        emit(f, where, static_cast<int32_t>(no + static_cast<int64_t>(k)), codec, pieces[k]);
}

// Builds one frame and hands it to the sink. Description entries come without a unit, while the
// video forger passes the access unit's bytes. Every check throws before sink_ is called, so a
// refused frame neither reaches the output nor changes frames_ or next_no_.
void FrameForger::emit(const Json& f, const std::string& where, int32_t no, fk::Codec codec,
                  const Bytes& containers, std::span<const uint8_t> unit) {
    fk::Frame fr;
    fr.frame_no(no)
        .attr(static_cast<uint8_t>(integer(f, "attr", 0, 0, 255, where)))
        .param(static_cast<uint32_t>(integer(f, "param", 0, 0, UINT32_MAX, where)))
        .flags(static_cast<uint16_t>(integer(f, "flags", 0, 0, 0xFFFF, where)));
    if (member(f, "head")) {
        auto h = from_hex(text(f, "head", where));
        if (!h || h->size() != 4) fail(where, "\"head\" is 4 bytes in hex");
        fr.head({(*h)[0], (*h)[1], (*h)[2], (*h)[3]});
    }
    // Kept apart from the payload size, because the 64-byte check for encryption below adds the
    // two.
    uint64_t ext_bytes = 0;
    if (const Json* ext = member(f, "ext_units")) {
        if (!ext->is_array() || ext->size() != 3)
            fail(where, "\"ext_units\" is [high count, low count, unit length]");
        // The type is tested before the value is read: a negative number is not stored as
        // unsigned, so it is refused here instead of being converted to a huge one.
        auto part = [&](std::size_t i, uint64_t most) {
            if (!(*ext)[i].is_number_unsigned() || (*ext)[i].get<uint64_t>() > most)
                fail(where, "\"ext_units\" holds two counts of 0 to 255 and a length of 0 to 65535");
            return (*ext)[i].get<uint64_t>();
        };
        fr.ext_units(static_cast<uint8_t>(part(0, 255)), static_cast<uint8_t>(part(1, 255)),
                     static_cast<uint16_t>(part(2, 0xFFFF)));
        // Both counts share one unit length: [2, 1, 100] makes 300 bytes.
        ext_bytes = (part(0, 255) + part(1, 255)) * part(2, 0xFFFF);
    }

    // What the payload holds, in order: a lead (an access unit delimiter and zero bytes,
    // which moves the user data off the payload's start), the containers, raw bytes, and
    // a slice standing in for the picture.
    const bool h265 = codec == fk::Codec::H265;
    // The value is the whole length of the lead, delimiter included. For H.264 the delimiter takes
    // 6 bytes, so 10 adds 4 zero bytes, 1 to 5 are refused and 0 means no lead.
    if (int64_t lead = integer(f, "lead", 0, 0, 1 << 20, where); lead > 0) {
        Bytes aud = h265 ? Bytes{0, 0, 0, 1, 0x46, 0x01, 0x50} : Bytes{0, 0, 0, 1, 0x09, 0xF0};
        if (static_cast<std::size_t>(lead) < aud.size())
            fail(where, "\"lead\" is at least " + std::to_string(aud.size()) + " bytes");
        if (static_cast<std::size_t>(lead) + fk::pattern(codec, fk::Container::Old).size() > 64 &&
            !containers.empty())
            warn(where, "the library looks for a container further in only in the first 64 "
                        "bytes of the payload");
        fr.append(aud).pad(static_cast<std::size_t>(lead) - aud.size());
    }
    fr.append(containers);
    // Read before the unit is appended, since the padding in front of the unit depends on it.
    bool encrypt = false;
    if (const Json* e = member(f, "encrypt")) {
        if (!e->is_boolean()) fail(where, "\"encrypt\" is true or false");
        encrypt = e->get<bool>();
    }
    if (!unit.empty()) {
        // The decryption looks for 00 00 00 01 at the payload's start; a zero byte in front
        // of a three-byte start code is allowed in a byte stream.
        static constexpr uint8_t kShort[3] = {0, 0, 1};
        // Without containers the unit opens the payload, so 00 00 01 becomes 00 00 00 01. The size
        // test keeps memcmp inside a short unit.
        if (encrypt && containers.empty() && unit.size() >= 3 && std::memcmp(unit.data(), kShort, 3) == 0)
            fr.pad(1);
        fr.append(unit);
    }
    if (member(f, "payload_hex")) {
        auto raw = from_hex(text(f, "payload_hex", where));
        if (!raw) fail(where, "\"payload_hex\" is not an even number of hex digits");
        fr.append(*raw);
    }
    if (int64_t video = integer(f, "video", 0, 0, SA_MAX_FRAME_LEN / 2, where); video > 0) {
        Bytes slice = h265 ? Bytes{0, 0, 0, 1, 0x26, 0x01} : Bytes{0, 0, 0, 1, 0x65};
        // Neighbouring filler bytes differ by 31 modulo 256 (7, 38, 69, ...), so two zeros never
        // follow each other and the filler cannot contain a start code.
        for (int64_t i = 0; i < video; ++i) slice.push_back(static_cast<uint8_t>(i * 31 + 7));
        fr.append(slice);
    }

    if (encrypt) {
        // A key in the frame's entry wins over the one from the top of the description.
        Bytes key = member(f, "key") ? key_of(f, where) : key_;
        if (key.empty()) fail(where, "an encrypted frame needs a \"key\" (here or at the top)");
        // A trial build shows the frame before encryption is set up. Its length is tested first,
        // so that memcmp does not read past the end.
        Bytes probe = fr.build();
        static constexpr uint8_t kStart[4] = {0, 0, 0, 1};
        if (probe.size() < SA_FRAME_HEADER_LEN + 4 ||
            std::memcmp(probe.data() + SA_FRAME_HEADER_LEN, kStart, 4) != 0)
            fail(where, "an encrypted frame's payload starts with a start code (00 00 00 01)");
        // The cipher covers the 64 bytes after the header; shorter frames cannot be decrypted.
        // Behind an access unit the filler is an extension unit, so that the payload stays
        // the unit's bytes.
        constexpr std::size_t kSpan = 64;
        if (unit.empty()) {
            fr.pad_to(kSpan);
        } else if (fr.payload_size() + ext_bytes < kSpan) {
            if (member(f, "ext_units"))
                fail(where, "an encrypted frame needs 64 bytes after its header; this one "
                            "holds " + std::to_string(fr.payload_size() + ext_bytes));
            // A 40-byte payload gets one low extension unit of 24 bytes. Units given by the
            // description are not overwritten; a frame that is too short with them is refused
            // above.
            fr.ext_units(0, 1, static_cast<uint16_t>(kSpan - fr.payload_size()));
        }
        // The key is captured by copy because the local one ends with this block, before the final
        // build() below.
        fr.encrypt([key](std::span<uint8_t> span, int32_t frame_no) {
            SA_DecryptAES(span.data(), static_cast<int32_t>(span.size()), frame_no, key.data(),
                          static_cast<int32_t>(key.size()));
        });
    }
    Bytes bytes = fr.build();
    if (bytes.size() > SA_MAX_FRAME_LEN) fail(where, "a frame holds at most 3145728 bytes");
    sink_(bytes);
    ++frames_;
    // The sum is taken in 64 bits, so frame 2147483647 does not overflow it.
    next_no_ = int64_t{no} + 1;
}

int write_output(const std::string& output, const Bytes& data, const std::string& what) {
    std::FILE* f = output == "-" ? stdout : std::fopen(output.c_str(), "wb");
    if (!f) {
        message(output + ": cannot create: " + std::strerror(errno));
        return kExitUsage;
    }
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // Buffered bytes may fail only when flushed or closed, so that result counts too. "ok" stands
    // last so that the file is closed even after a failed write; standard output is flushed but
    // stays open.
    ok = (f == stdout ? std::fflush(f) : std::fclose(f)) == 0 && ok;
    if (!ok) {
        message(output + ": write error: " + std::strerror(errno));
        return kExitUsage;
    }
    message((output == "-" ? std::string("standard output") : output) + ": " + what + ", " +
            std::to_string(data.size()) + " bytes");
    return kExitOk;
}

}  // namespace forging

int forge(const std::string& description, const std::string& output) {
    using namespace forging;
    std::optional<Json> d = read_description(description);
    if (!d) return kExitUsage;
    Bytes file;
    // Frames are gathered in memory and written only after run() succeeds, so a mistake in the
    // description leaves an existing output file untouched.
    FrameForger forger([&file](const Bytes& b) { file.insert(file.end(), b.begin(), b.end()); });
    try {
        forger.run(*d);
    } catch (const std::exception& e) {  // DescriptionError, and the frame builder's length checks
        message(description + ": " + e.what());
        return kExitUsage;
    }
    return write_output(output, file, std::to_string(forger.frames()) + " frames");
}

}  // namespace nebrix_tool
