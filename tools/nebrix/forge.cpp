/*
 * Turns a JSON description into a file of frames or an I-frame index, or wraps a video stream in
 * frames, one per access unit. Small helpers read and check members; record_of(), block_of() and
 * containers_of() build user data from the inside out, and Forger::emit() assembles a frame around
 * it. Forger::run() walks described frames in order, while VideoForger settles in plan() which
 * entry serves which frame and emits them in write(), so plan() has to come first. Mistakes in the
 * description travel as DescriptionError up to the three entry points, which report them and
 * return an exit code.
 */
#include "forge.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "bytes.h"
#include "framekit/frame_builder.h"
#include "kinds.h"
#include "messages.h"
#include "nebrix/stream.h"
#include "nebrix/userdata.h"
#include "video_stream.h"

namespace nebrix_tool {

namespace fk = nbx::framekit;
using Json = nlohmann::json;

namespace {

// A mistake in the description; `where` names the place ("frames[2].containers[0]").
struct DescriptionError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Being noreturn, it lets codec_of() and seconds_of() end on a call to it without a return
// statement.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
    throw DescriptionError(where + ": " + what);
}

// Unlike fail(), this reports and lets the forging go on. It serves descriptions that can be built
// but go past what the library takes.
void warn(const std::string& where, const std::string& what) { message(where + ": " + what); }

// The pointer leads into `obj` itself, so it holds as long as the description does. Null means the
// member was left out, which callers keep apart from a member of the wrong type.
const Json* member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// A member left out gives `fallback` as it stands, without the range check; a member given must be
// a JSON integer from `lo` to `hi`, both included. A value written as 1.0 is a float to the JSON
// library and is refused.
int64_t integer(const Json& obj, const char* key, int64_t fallback, int64_t lo, int64_t hi,
                const std::string& where) {
    const Json* v = member(obj, key);
    if (!v) return fallback;
    if (!v->is_number_integer()) fail(where, std::string("\"") + key + "\" must be an integer");
    // Unsigned values past the signed range would wrap to negative ones in get<int64_t>.
    const bool huge = v->is_number_unsigned() && v->get<uint64_t>() > uint64_t{INT64_MAX};
    // The 0 is a placeholder, as the test below fails on `huge` before it looks at `n`. Converted
    // directly, 18446744073709551615 would become -1 and pass a range that allows negative
    // numbers.
    int64_t n = huge ? 0 : v->get<int64_t>();
    if (huge || n < lo || n > hi)
        fail(where, std::string("\"") + key + "\" must lie in " + std::to_string(lo) + " to " +
                        std::to_string(hi));
    return n;
}

// For members without a default: a missing one fails with the same message as one of the wrong
// type.
std::string text(const Json& obj, const char* key, const std::string& where) {
    const Json* v = member(obj, key);
    if (!v || !v->is_string()) fail(where, std::string("\"") + key + "\" must be a string");
    return v->get<std::string>();
}

// "hex" or "text", as bytes.
Bytes data_of(const Json& obj, const std::string& where) {
    // "hex" wins when both members are given. With neither the result is empty, so a record
    // without data is valid.
    if (const Json* h = member(obj, "hex")) {
        if (!h->is_string()) fail(where, "\"hex\" must be a string");
        auto b = from_hex(h->get<std::string>());
        if (!b) fail(where, "\"hex\" is not an even number of hex digits");
        return *b;
    }
    if (const Json* t = member(obj, "text")) {
        if (!t->is_string()) fail(where, "\"text\" must be a string");
        // The text goes in as its UTF-8 bytes, without a terminating zero.
        const std::string& s = t->get_ref<const std::string&>();
        return Bytes(s.begin(), s.end());
    }
    return {};
}

// Only a missing member gives `fallback`; a misspelt or non-string value fails instead of silently
// picking a codec.
fk::Codec codec_of(const Json& obj, fk::Codec fallback, const std::string& where) {
    const Json* v = member(obj, "encode");
    if (!v) return fallback;
    if (v->is_string() && *v == "h264") return fk::Codec::H264;
    if (v->is_string() && *v == "h265") return fk::Codec::H265;
    fail(where, "\"encode\" must be \"h264\" or \"h265\"");
}

// Takes a plain number or a UTC time as text. The value has to fit the record's 32-bit field, so
// text before 1970 or past early 2106 ends in the same message as malformed text.
uint32_t seconds_of(const Json& v, const std::string& where) {
    if (v.is_number_unsigned() && v.get<uint64_t>() <= UINT32_MAX) return v.get<uint32_t>();
    if (v.is_string()) {
        std::tm tm{};
        int y, mo, d, h, mi, s;
        char z = 0;
        // Seven conversions mean that the six numbers and the character behind them were all read.
        // That character must be Z, so a time without a zone is not quietly taken as UTC.
        if (std::sscanf(v.get_ref<const std::string&>().c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y,
                        &mo, &d, &h, &mi, &s, &z) == 7 &&
            z == 'Z') {
            // std::tm counts years from 1900 and months from 0: 2024-05 becomes 124 and 4.
            // timegm() reads the fields as UTC, so the result does not depend on the machine's
            // time zone.
            tm.tm_year = y - 1900;
            tm.tm_mon = mo - 1;
            tm.tm_mday = d;
            tm.tm_hour = h;
            tm.tm_min = mi;
            tm.tm_sec = s;
            time_t t = timegm(&tm);
            if (t >= 0 && t <= static_cast<time_t>(UINT32_MAX)) return static_cast<uint32_t>(t);
        }
    }
    fail(where, "\"value\" must be seconds since 1970 or a UTC time like 2024-05-01T12:00:00Z");
}

// `most` is the largest coordinate allowed, itself included. As it is a 16-bit value, a coordinate
// that passes the check also fits the narrowing below.
std::array<uint16_t, 4> coords(const Json& r, uint16_t most, const std::string& where) {
    if (!r.is_array() || r.size() != 4) fail(where, "a region is [x, y, x, y]");
    std::array<uint16_t, 4> c{};
    for (std::size_t i = 0; i < 4; ++i) {
        // Negative numbers and fractions are not unsigned JSON numbers, so this one test refuses
        // them along with text.
        if (!r[i].is_number_unsigned() || r[i].get<uint64_t>() > most)
            fail(where, "region coordinates lie in 0 to " + std::to_string(most));
        c[i] = r[i].get<uint16_t>();
    }
    return c;
}

// The reference leads into the description. A missing member is an error here, so callers for
// which it is optional ask member() first.
const Json& array(const Json& obj, const char* key, const std::string& where) {
    const Json* v = member(obj, key);
    if (!v || !v->is_array()) fail(where, std::string("\"") + key + "\" must be an array");
    return *v;
}

// Low byte first whatever the host's byte order: 0x1234 goes in as 34 12.
void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
// Low byte first as in put16(): 0x12345678 goes in as 78 56 34 12. Signed fields are cast to
// uint32_t by the callers, which keeps their two's complement bits.
void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// One record of a block: its tag and data.
std::pair<uint16_t, Bytes> record_of(const Json& r, const std::string& where) {
    if (!r.is_object()) fail(where, "a record is an object with a \"kind\"");
    std::string name = text(r, "kind", where);
    // The kind decides both the tag and, through its form, which members of `r` are read and how
    // they are laid out.
    const Kind* kind = kind_by_name(name);
    if (!kind) fail(where, "unknown kind \"" + name + "\"");
    Bytes d;
    switch (kind->form) {
        case ValueForm::Time: {
            const Json* v = member(r, "value");
            if (!v) fail(where, "a time needs a \"value\"");
            put32(d, seconds_of(*v, where));
            break;
        }
        case ValueForm::Bytes: d = data_of(r, where); break;
        case ValueForm::Raw: {
            const Json* t = member(r, "tag");
            // One past the largest tag. A tag that is missing, negative or a fraction leaves this
            // value in place and fails the range check below.
            uint64_t tag = 0x10000;
            if (t && t->is_number_unsigned()) tag = t->get<uint64_t>();
            // Base 0 lets the text be hexadecimal with 0x, octal with a leading 0, or decimal:
            // "0x1F" and "31" give the same tag.
            if (t && t->is_string()) tag = std::strtoull(t->get_ref<const std::string&>().c_str(), nullptr, 0);
            if (tag > 0xFFFF) fail(where, "a raw record needs a \"tag\" of 0 to 0xFFFF");
            // Returns here because the tag comes from the description, while the other forms share
            // the return at the end with the kind's own tag.
            return {static_cast<uint16_t>(tag), data_of(r, where)};
        }
        case ValueForm::Plates: {
            const Json& plates = array(r, "plates", where);
            // The entries have one common size, so the longest text has to be known before the
            // first is written.
            std::size_t longest = 0;
            for (auto& p : plates) {
                if (!p.is_string()) fail(where, "plates are strings");
                longest = std::max(longest, p.get_ref<const std::string&>().size());
            }
            // The library reads plate i at 4 + i * (record length / count), the count field
            // included in the length. Entries of E bytes with the last 4 padding bytes cut
            // give exactly that stride; E leaves every text at least one zero byte.
            auto entry = static_cast<std::size_t>(
                integer(r, "entry_len", static_cast<int64_t>(std::max<std::size_t>(longest + 5, 16)),
                        static_cast<int64_t>(longest + 5), 4096, where));
            // For plates of 5 and 7 bytes the default entry is max(7 + 5, 16) = 16 bytes. The
            // record is then 4 + 2 * 16 - 4 = 32 bytes, its stride 32 / 2 = 16, and the plates lie
            // at 4 and 20. The second keeps 12 bytes after the cut: its text and 5 zeros.
            put32(d, static_cast<uint32_t>(plates.size()));
            for (auto& p : plates) {
                const std::string& s = p.get_ref<const std::string&>();
                d.insert(d.end(), s.begin(), s.end());
                // `entry` is at least the longest text plus 5, so the subtraction cannot wrap.
                d.insert(d.end(), entry - s.size(), 0);
            }
            // Without plates the record is its 4-byte count alone, which the cut would remove.
            if (!plates.empty()) d.resize(d.size() - 4);
            break;
        }
        case ValueForm::Regions: {
            const Json& regions = array(r, "regions", where);
            // A count, then 16 bytes per region: four 16-bit coordinates and 8 zero bytes. Two
            // regions make 2 + 2 * 16 = 34 bytes.
            put16(d, static_cast<uint16_t>(regions.size()));
            for (auto& reg : regions) {
                for (uint16_t c : coords(reg, 0xFFFF, where)) put16(d, c);
                d.insert(d.end(), 8, 0);
            }
            break;
        }
        case ValueForm::ScaledRegions: {
            // Coordinates in 0 to 10000; the library maps them onto its 176 x 144 grid.
            constexpr uint16_t kEntry = 18;
            const Json& regions = array(r, "regions", where);
            // Here the field in front is the size of an entry, not a count; the number of regions
            // shows only in the record's length. Two regions make 2 + 2 * 18 = 38 bytes.
            put16(d, kEntry);
            for (auto& reg : regions) {
                for (uint16_t c : coords(reg, 10000, where)) put16(d, c);
                // An entry is 18 bytes, of which the coordinates take 8, so 10 zero bytes follow.
                d.insert(d.end(), kEntry - 8, 0);
            }
            break;
        }
        case ValueForm::Osd: {
            auto osd_kind = static_cast<int32_t>(integer(r, "osd_kind", 7, INT32_MIN, INT32_MAX, where));
            // An OSD record may go without text, so a missing member gives an empty string, while
            // one of the wrong type still fails in text().
            std::string s = member(r, "text") ? text(r, "text", where) : "";
            if (s.size() > 512) fail(where, "an OSD text holds at most 512 bytes");
            // The layout is the kind at 0, 24 zero bytes, the text's length at 28 and the text
            // itself from 32 on, without a terminating zero.
            put32(d, static_cast<uint32_t>(osd_kind));
            d.insert(d.end(), 24, 0);
            put32(d, static_cast<uint32_t>(s.size()));
            d.insert(d.end(), s.begin(), s.end());
            break;
        }
    }
    // This also covers the narrowed counts above: a number of regions too large for 16 bits, at 16
    // bytes a region, is far past this limit, so a wrapped count does not get out.
    if (d.size() > 0xFFFF) fail(where, "a record holds at most 65535 bytes");
    return {kind->tag, std::move(d)};
}

// Builds the records in the order given and names a mistake by its place, such as
// "frames[2].containers[0].records[1]".
fk::Block block_of(const Json& container, const std::string& where) {
    fk::Block b;
    const Json& records = array(container, "records", where);
    for (std::size_t i = 0; i < records.size(); ++i) {
        auto [tag, data] = record_of(records[i], where + ".records[" + std::to_string(i) + "]");
        b.record(tag, data);
    }
    // A block can exceed the limit although its single records keep to theirs: two records of
    // 40000 bytes pass record_of() and are refused here.
    if (b.records_size() > 0xFFFF) fail(where, "the records exceed 65535 bytes");
    return b;
}

// `frames` counts frames written, so a described frame whose block is split into three adds three.
// With a sink set, `file` stays empty and the count alone is used.
struct Built {
    Bytes file;
    std::size_t frames = 0;
};

// Holds what carries over from one frame to the next: the default codec and key, the next number
// and the output so far. VideoForger reuses emit() and this state but replaces run() with its own
// plan() and write().
class Forger {
public:
    Built run(const Json& d);

protected:
    void frame(const Json& f, const std::string& where);
    // `unit`: an access unit of a video stream, behind the containers.
    void emit(const Json& f, const std::string& where, int32_t no, fk::Codec codec,
              const Bytes& containers, std::span<const uint8_t> unit = {});

    // The codec of frames without an "encode" of their own.
    fk::Codec codec_ = fk::Codec::H264;
    // Empty when the description has no "key" at its top; an encrypted frame then has to bring its
    // own.
    Bytes key_;
    // The number for a frame that gives none. It is 64 bits wide so that adding one after frame
    // 2147483647 does not overflow.
    int64_t next_no_ = 1;
    Built out_;
    // Where built frames go; by default into out_.file.
    std::function<void(const Bytes&)> sink_;
};

// The length counts bytes, not characters, so a key with non-ASCII letters reaches the limit of 16
// sooner.
Bytes key_of(const Json& obj, const std::string& where) {
    std::string k = text(obj, "key", where);
    if (k.empty() || k.size() > 16) fail(where, "a key is 1 to 16 bytes of text");
    return Bytes(k.begin(), k.end());
}

// The codec and key are set before the loop because frame() and emit() fall back on them. The
// result is moved out at the end, so a Forger serves one run.
Built Forger::run(const Json& d) {
    if (!d.is_object()) fail("description", "must be an object with \"frames\"");
    codec_ = codec_of(d, fk::Codec::H264, "description");
    if (member(d, "key")) key_ = key_of(d, "description");
    // Comes before array(), whose message about missing "frames" would not tell that the wrong
    // kind of description was given.
    if (!member(d, "frames") && member(d, "items"))
        fail("description", "no \"frames\"; an I-frame index description is forged with --index");
    const Json& frames = array(d, "frames", "description");
    for (std::size_t i = 0; i < frames.size(); ++i)
        frame(frames[i], "frames[" + std::to_string(i) + "]");
    return std::move(out_);
}

// The containers of a frame, built: one entry, or with a split block one per fragment
// (each for a frame of its own, with consecutive numbers).
std::vector<Bytes> containers_of(const Json& containers, fk::Codec codec, const std::string& where) {
    // Looks for a split block first, since it changes how many frames come out. If there is one,
    // the function returns from inside this loop; otherwise the containers are joined below.
    for (std::size_t i = 0; i < containers.size(); ++i) {
        // An entry that is not an object is passed over here and refused in the second loop, which
        // names its place.
        const Json* split = containers[i].is_object() ? member(containers[i], "split") : nullptr;
        if (!split) continue;
        std::string cw = where + ".containers[" + std::to_string(i) + "]";
        if (containers.size() != 1 || text(containers[i], "type", cw) != "old")
            fail(cw, "\"split\" needs a frame with one old container");
        if (!split->is_array() || split->empty()) fail(cw, "\"split\" lists the sizes of the pieces");
        // The sizes of the fragments but for the last, which takes what is left. With 100 record
        // bytes, [40, 30] gives three fragments of 40, 30 and 30 bytes.
        std::vector<std::size_t> pieces;
        for (auto& p : *split) {
            if (!p.is_number_unsigned()) fail(cw, "\"split\" sizes are positive integers");
            pieces.push_back(p.get<std::size_t>());
        }
        // Ten sizes make eleven fragments, as the remainder forms one more.
        if (pieces.size() > 10) fail(cw, "a block splits into at most 11 fragments");
        fk::Block whole = block_of(containers[i], cw);
        // Every fragment carries at least one byte: a block of its header alone is too
        // short for the library.
        std::size_t taken = 0;
        for (std::size_t p : pieces) {
            if (p == 0) fail(cw, "\"split\" sizes are positive integers");
            taken += p;
        }
        // Equality is refused as well: with 100 record bytes, [40, 60] takes them all and would
        // leave the last fragment empty.
        if (taken >= whole.records_size())
            fail(cw, "\"split\" takes " + std::to_string(taken) + " of the " +
                         std::to_string(whole.records_size()) +
                         " record bytes; the last fragment needs at least one");
        std::vector<Bytes> blocks = fk::fragments(whole, pieces);
        std::vector<Bytes> out;
        for (const Bytes& block : blocks) {
            if (block.size() > USERDATA_FRAG_SLOT_LEN)
                warn(cw, "a fragment of " + std::to_string(block.size()) +
                             " bytes exceeds the library's 1024-byte fragment slots");
            // A fragment travels in a container of its own, since it goes into a frame of its own.
            out.push_back(fk::sei(codec, fk::Container::Old, block));
        }
        return out;
    }

    // Without a split, the containers follow one another in the payload of a single frame, in the
    // order given.
    Bytes payload;
    for (std::size_t i = 0; i < containers.size(); ++i) {
        std::string cw = where + ".containers[" + std::to_string(i) + "]";
        if (!containers[i].is_object()) fail(cw, "a container is an object");
        std::string type = text(containers[i], "type", cw);
        if (type != "old" && type != "new") fail(cw, "\"type\" is \"old\" or \"new\"");
        Bytes block = block_of(containers[i], cw).bytes();
        // The two container types have different limits. A block over its limit is still written,
        // after a warning.
        const std::size_t most = type == "old" ? USERDATA_OLD_BLOCK_MAX : USERDATA_BLOCK_MAX;
        if (block.size() > most)
            warn(cw, "a block of " + std::to_string(block.size()) + " bytes exceeds the " +
                         std::to_string(most) + " the library takes; \"split\" it");
        Bytes c = fk::sei(codec, type == "old" ? fk::Container::Old : fk::Container::New, block);
        payload.insert(payload.end(), c.begin(), c.end());
    }
    // There is one entry even when the list was empty. frame() emits a frame per entry, so a frame
    // without containers still comes out, and VideoForger can rely on piece 0.
    return {payload};
}

// Emits one frame, or one per fragment of a split block. The fragments' frames share the other
// members of `f`, such as "attr", "video" and "encrypt".
void Forger::frame(const Json& f, const std::string& where) {
    if (!f.is_object()) fail(where, "a frame is an object");
    const fk::Codec codec = codec_of(f, codec_, where);
    const int32_t no = static_cast<int32_t>(integer(f, "frame_no", next_no_, INT32_MIN, INT32_MAX, where));
    // A named value, because `containers` may refer to it until the method ends.
    const Json empty = Json::array();
    const Json& containers = member(f, "containers") ? array(f, "containers", where) : empty;
    std::vector<Bytes> pieces = containers_of(containers, codec, where);
    // With "frame_no" 5 and a block in three fragments the frames are 5, 6 and 7. emit() moves
    // next_no_ along, so a following frame without a number becomes 8.
    for (std::size_t k = 0; k < pieces.size(); ++k)
        emit(f, where, static_cast<int32_t>(no + static_cast<int64_t>(k)), codec, pieces[k]);
}

// Builds a single frame from header fields, payload and optional encryption. frame() passes the
// containers of a description; VideoForger::write() also passes a unit cut from the stream. The
// order of the append calls below is the order of bytes in the payload.
void Forger::emit(const Json& f, const std::string& where, int32_t no, fk::Codec codec,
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
    // The bytes the extension units add behind the payload, which payload_size() does not count.
    // The 64-byte check for encrypted frames needs the sum of both.
    uint64_t ext_bytes = 0;
    if (const Json* ext = member(f, "ext_units")) {
        if (!ext->is_array() || ext->size() != 3)
            fail(where, "\"ext_units\" is [high count, low count, unit length]");
        // Checks one of the three numbers against its own limit, so that the casts below lose
        // nothing.
        auto part = [&](std::size_t i, uint64_t most) {
            if (!(*ext)[i].is_number_unsigned() || (*ext)[i].get<uint64_t>() > most)
                fail(where, "\"ext_units\" holds two counts of 0 to 255 and a length of 0 to 65535");
            return (*ext)[i].get<uint64_t>();
        };
        fr.ext_units(static_cast<uint8_t>(part(0, 255)), static_cast<uint8_t>(part(1, 255)),
                     static_cast<uint16_t>(part(2, 0xFFFF)));
        // For example, [1, 2, 8] describes (1 + 2) * 8 = 24 bytes.
        ext_bytes = (part(0, 255) + part(1, 255)) * part(2, 0xFFFF);
    }

    // What the payload holds, in order: a lead (an access unit delimiter and zero bytes,
    // which moves the user data off the payload's start), the containers, raw bytes, and
    // a slice standing in for the picture.
    const bool h265 = codec == fk::Codec::H265;
    // "lead" is the total length, delimiter included: 20 with H.264 gives 6 delimiter bytes and 14
    // zeros. The smallest values are 6 for H.264 and 7 for H.265, the delimiters' own lengths.
    if (int64_t lead = integer(f, "lead", 0, 0, 1 << 20, where); lead > 0) {
        Bytes aud = h265 ? Bytes{0, 0, 0, 1, 0x46, 0x01, 0x50} : Bytes{0, 0, 0, 1, 0x09, 0xF0};
        if (static_cast<std::size_t>(lead) < aud.size())
            fail(where, "\"lead\" is at least " + std::to_string(aud.size()) + " bytes");
        // The whole pattern has to lie within the 64 bytes, not just its first byte, so its length
        // is added to the lead.
        if (static_cast<std::size_t>(lead) + fk::pattern(codec, fk::Container::Old).size() > 64 &&
            !containers.empty())
            warn(where, "the library looks for a container further in only in the first 64 "
                        "bytes of the payload");
        fr.append(aud).pad(static_cast<std::size_t>(lead) - aud.size());
    }
    fr.append(containers);
    // Read before the access unit is appended, because the unit may need a zero byte in front when
    // the frame is encrypted. The encryption itself waits until the payload is complete.
    bool encrypt = false;
    if (const Json* e = member(f, "encrypt")) {
        if (!e->is_boolean()) fail(where, "\"encrypt\" is true or false");
        encrypt = e->get<bool>();
    }
    if (!unit.empty()) {
        // The decryption looks for 00 00 00 01 at the payload's start; a zero byte in front
        // of a three-byte start code is allowed in a byte stream.
        static constexpr uint8_t kShort[3] = {0, 0, 1};
        // Applies when the unit comes first in the payload: 00 00 01 65 becomes 00 00 00 01 65.
        // With containers in front, the payload does not start with the unit and needs no such
        // byte.
        if (encrypt && containers.empty() && unit.size() >= 3 && std::memcmp(unit.data(), kShort, 3) == 0)
            fr.pad(1);
        fr.append(unit);
    }
    if (member(f, "payload_hex")) {
        auto raw = from_hex(text(f, "payload_hex", where));
        if (!raw) fail(where, "\"payload_hex\" is not an even number of hex digits");
        fr.append(*raw);
    }
    // "video" counts the filler bytes behind the slice's start code and header, so 100 adds 105
    // bytes for H.264 and 106 for H.265.
    if (int64_t video = integer(f, "video", 0, 0, SA_MAX_FRAME_LEN / 2, where); video > 0) {
        Bytes slice = h265 ? Bytes{0, 0, 0, 1, 0x26, 0x01} : Bytes{0, 0, 0, 1, 0x65};
        // Neighbouring filler bytes differ by 31 modulo 256 (7, 38, 69 and so on), so two zeros
        // never follow one another and the filler cannot contain a start code.
        for (int64_t i = 0; i < video; ++i) slice.push_back(static_cast<uint8_t>(i * 31 + 7));
        fr.append(slice);
    }

    if (encrypt) {
        // A frame's own "key" goes before the one at the top of the description.
        Bytes key = member(f, "key") ? key_of(f, where) : key_;
        if (key.empty()) fail(where, "an encrypted frame needs a \"key\" (here or at the top)");
        // Built once in plain form to see how the payload really begins, whatever mix of lead,
        // containers, unit and raw bytes produced it. This has to happen before fr.encrypt() is
        // called.
        Bytes probe = fr.build();
        static constexpr uint8_t kStart[4] = {0, 0, 0, 1};
        if (probe.size() < SA_FRAME_HEADER_LEN + 4 ||
            std::memcmp(probe.data() + SA_FRAME_HEADER_LEN, kStart, 4) != 0)
            fail(where, "an encrypted frame's payload starts with a start code (00 00 00 01)");
        // The cipher covers the 64 bytes after the header; shorter frames cannot be decrypted.
        // Behind an access unit the filler is an extension unit, so that the payload stays
        // the unit's bytes.
        constexpr std::size_t kSpan = 64;
        // A payload made up from the description can simply be padded. One that carries an access
        // unit must not be, as zeros there would be read back as part of the stream.
        if (unit.empty()) {
            fr.pad_to(kSpan);
        } else if (fr.payload_size() + ext_bytes < kSpan) {
            // Extension units given by the description would be overwritten by the filler, so a
            // frame that is still too short with them is refused.
            if (member(f, "ext_units"))
                fail(where, "an encrypted frame needs 64 bytes after its header; this one "
                            "holds " + std::to_string(fr.payload_size() + ext_bytes));
            // A payload of 50 bytes gets one extension unit of 64 - 50 = 14 bytes. `ext_bytes` is
            // 0 here, since the description gave no units.
            fr.ext_units(0, 1, static_cast<uint16_t>(kSpan - fr.payload_size()));
        }
        // The key is captured by value, because `key` ends with this block while `fr` lives on to
        // build() below. The library's decryption is run over the plain bytes, which relies on the
        // operation undoing itself; the frame number goes into it, so it must be the number in the
        // header.
        fr.encrypt([key](std::span<uint8_t> span, int32_t frame_no) {
            SA_DecryptAES(span.data(), static_cast<int32_t>(span.size()), frame_no, key.data(),
                          static_cast<int32_t>(key.size()));
        });
    }
    Bytes bytes = fr.build();
    // The limit applies to the built frame, header and extension units included.
    if (bytes.size() > SA_MAX_FRAME_LEN) fail(where, "a frame holds at most 3145728 bytes");
    if (sink_)
        sink_(bytes);
    else
        out_.file.insert(out_.file.end(), bytes.begin(), bytes.end());
    ++out_.frames;
    // Counts on from the number just used, so an explicit "frame_no" in the middle renumbers the
    // frames after it. The cast comes first so that the sum is made in 64 bits.
    next_no_ = int64_t{no} + 1;
}

// ---- I-frame indexes ----

constexpr std::size_t kIndexHeadLen = sizeof(TIFrameIndexHead);
// Items may be larger than the structure, up to this size; build_index() fills the rest with
// zeros.
constexpr int64_t kMaxItemSize = 4096;
constexpr std::size_t kMaxIndexLen = INT32_MAX;  // the library takes a 32-bit length

// The index description is small enough to refuse what it does not know: a misspelt
// member would otherwise silently fall back to its default.
void only(const Json& obj, std::initializer_list<const char*> known, const std::string& where) {
    // `where` names the object, so the message leads to both the place and the misspelt name.
    for (auto& [key, value] : obj.items()) {
        bool found = false;
        for (const char* k : known) found = found || key == k;
        if (!found) fail(where, "unknown member \"" + key + "\"");
    }
}

// The mask can be given directly or as a list of types, where type k sets bit k - 1: [1, 3] gives
// 1 + 4 = 5. A type listed twice sets the same bit again and changes nothing. With neither member
// the mask is 0.
int32_t sign_mask_of(const Json& item, const std::string& where) {
    const Json* signs = member(item, "signs");
    if (signs && member(item, "sign_mask")) fail(where, "give \"signs\" or \"sign_mask\", not both");
    if (!signs)
        return static_cast<int32_t>(integer(item, "sign_mask", 0, INT32_MIN, INT32_MAX, where));
    if (!signs->is_array()) fail(where, "\"signs\" is a list of sign types 1 to 5");
    // Unsigned while the bits are set, and converted once at the end for the signed field.
    uint32_t mask = 0;
    for (auto& k : *signs) {
        if (!k.is_number_unsigned() || k.get<uint64_t>() < 1 || k.get<uint64_t>() > 5)
            fail(where, "\"signs\" is a list of sign types 1 to 5");
        mask |= uint32_t{1} << (k.get<uint32_t>() - 1);
    }
    return static_cast<int32_t>(mask);
}

struct BuiltIndex {
    Bytes file;
    std::size_t items = 0;
    std::size_t item_size = 0;
};

// Writes a head with the item count and item size, then the items in the order given, `item_size`
// bytes apart. The order numbers are stored as stated, not sorted.
BuiltIndex build_index(const Json& d) {
    if (!d.is_object()) fail("description", "must be an object with \"items\"");
    if (!member(d, "items") && member(d, "frames"))
        fail("description", "no \"items\"; a frame description is forged without --index");
    only(d, {"item_size", "items"}, "description");
    // The lower bound is the size of the structure itself, which keeps the padding at the end of
    // the item loop from going below zero.
    const auto item_size = static_cast<std::size_t>(
        integer(d, "item_size", sizeof(TIFrameIndexItem), sizeof(TIFrameIndexItem), kMaxItemSize,
                "description"));
    const Json& items = array(d, "items", "description");
    // Dividing the space left avoids a product that could overflow. With 4096-byte items,
    // (2147483647 - 44) / 4096 allows 524287 items; one more would pass the limit.
    if (items.size() > (kMaxIndexLen - kIndexHeadLen) / item_size)
        fail("description", "the index would exceed the 2147483647 bytes the library takes");
    if (items.empty())
        warn("description", "an index without items is its 44-byte head alone, which "
                            "SA_GetIFrameInfo refuses");

    BuiltIndex out;
    out.items = items.size();
    out.item_size = item_size;
    Bytes& b = out.file;
    b.reserve(kIndexHeadLen + items.size() * item_size);
    // Zeros up to the count's offset. The count and the item size are then written as neighbours,
    // and the rest of the head is zeros again.
    b.insert(b.end(), offsetof(TIFrameIndexHead, iItemCount), 0);
    put32(b, static_cast<uint32_t>(items.size()));
    put32(b, static_cast<uint32_t>(item_size));
    b.insert(b.end(), kIndexHeadLen - b.size(), 0);

    // Orders left out grow by one from the previous item's, so an index stated without
    // them has no breaks.
    int64_t previous_order = 0;
    // With orders 5, none, none, 10, none the items get 5, 6, 7, 10 and 11. If the first item
    // gives none, it gets 1.
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string where = "items[" + std::to_string(i) + "]";
        const Json& item = items[i];
        if (!item.is_object()) fail(where, "an item is an object");
        only(item, {"data", "order", "signs", "sign_mask"}, where);
        const auto data = static_cast<int32_t>(integer(item, "data", 0, INT32_MIN, INT32_MAX, where));
        // integer() does not check its fallback against the range, so a default of 2147483648
        // would wrap in the cast below. This test has to come before it.
        if (!member(item, "order") && previous_order == INT32_MAX)
            fail(where, "\"order\" left out would be one more than 2147483647; give it");
        const auto order = static_cast<int32_t>(
            integer(item, "order", previous_order + 1, INT32_MIN, INT32_MAX, where));
        const int32_t mask = sign_mask_of(item, where);
        put32(b, static_cast<uint32_t>(data));
        put32(b, static_cast<uint32_t>(order));
        put32(b, static_cast<uint32_t>(mask));
        // Pads the item to the stated size, so that item i starts at the head's length plus i *
        // item_size.
        b.insert(b.end(), item_size - sizeof(TIFrameIndexItem), 0);
        previous_order = order;
    }
    return out;
}

// The description as JSON; nothing after a message.
std::optional<Json> read_description(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        message(path + ": cannot open: " + std::strerror(errno));
        return std::nullopt;
    }
    try {
        return Json::parse(in);
    } catch (const Json::parse_error& e) {
        message(path + ": not JSON: " + e.what());
        return std::nullopt;
    }
}

// Writes the file, then says what it holds on standard error: standard output may be the
// file itself, and the summary is a message about the run, not data.
int write_output(const std::string& output, const Bytes& data, const std::string& what) {
    // "wb" empties an existing file at once, so callers build the data completely before they come
    // here.
    std::FILE* f = output == "-" ? stdout : std::fopen(output.c_str(), "wb");
    if (!f) {
        message(output + ": cannot create: " + std::strerror(errno));
        return kExitUsage;
    }
    bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // The flush or close stands on the left of && so that it runs even after a failed write. Its
    // result counts too: buffered bytes may fail to reach the disk only at this point. Standard
    // output is flushed but left open.
    ok = (f == stdout ? std::fflush(f) : std::fclose(f)) == 0 && ok;
    if (!ok) {
        message(output + ": write error: " + std::strerror(errno));
        return kExitUsage;
    }
    message((output == "-" ? std::string("standard output") : output) + ": " + what + ", " +
            std::to_string(data.size()) + " bytes");
    return kExitOk;
}

// ---- video streams ----

// A video stream's bytes: mapped when it is a regular file, read otherwise.
class StreamFile {
public:
    StreamFile() = default;
    StreamFile(const StreamFile&) = delete;
    StreamFile& operator=(const StreamFile&) = delete;
    // `map_` is null when the bytes were read into `copy_`, which frees itself.
    ~StreamFile() {
        if (map_) ::munmap(map_, size_);
    }
    // A message and false when the file cannot be read.
    bool open(const std::string& path) {
        // Call open() once per object, as the members hold a single stream.
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            message(path + ": cannot open: " + std::strerror(errno));
            return false;
        }
        struct stat st {};
        bool ok = ::fstat(fd, &st) == 0;
        // A directory can be opened for reading, and the failure would otherwise come later as a
        // read error.
        if (ok && S_ISDIR(st.st_mode)) {
            message(path + ": cannot read: is a directory");
            ::close(fd);
            return false;
        }
        // Mapping zero bytes is an error, so an empty file takes the read loop below, which ends
        // at once and leaves an empty stream.
        if (ok && S_ISREG(st.st_mode) && st.st_size > 0) {
            void* m = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            // A failed mapping is not reported: control falls through to the read loop, which can
            // still deliver the bytes.
            if (m != MAP_FAILED) {
                map_ = m;
                size_ = static_cast<std::size_t>(st.st_size);
                ::close(fd);
                // The mapping stays valid after the descriptor is closed.
                return true;
            }
        }
        uint8_t buf[1 << 16];
        for (;;) {
            // read() may return fewer bytes than asked for, from a pipe above all, so only 0 ends
            // the loop.
            ssize_t n = ::read(fd, buf, sizeof buf);
            // A signal interrupted the call before it read anything; that is no error of the file.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                message(path + ": read error: " + std::strerror(errno));
                ::close(fd);
                return false;
            }
            if (n == 0) break;
            copy_.insert(copy_.end(), buf, buf + n);
        }
        ::close(fd);
        return true;
    }
    // The view leads into the mapping or into `copy_`, so it must not outlive this object. An
    // empty stream gives an empty span.
    std::span<const uint8_t> bytes() const {
        if (map_) return {static_cast<const uint8_t*>(map_), size_};
        return copy_;
    }

private:
    void* map_ = nullptr;
    std::size_t size_ = 0;
    Bytes copy_;
};

// The codec a file name says: .h264, .264, .avc; .h265, .265, .hevc.
std::optional<VideoCodec> codec_by_name(const std::string& path) {
    std::size_t dot = path.rfind('.');
    // A dot with a slash behind it belongs to a directory: "clips.h264/raw" says nothing about the
    // codec.
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return std::nullopt;
    std::string ext;
    // Goes through unsigned char because std::tolower() is undefined for negative values, which a
    // plain char outside ASCII can have.
    for (char c : path.substr(dot + 1)) ext.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (ext == "h264" || ext == "264" || ext == "avc") return VideoCodec::H264;
    if (ext == "h265" || ext == "265" || ext == "hevc") return VideoCodec::H265;
    return std::nullopt;
}

// The tool and the frame kit have codec types of their own; anything but H.265 maps to H.264.
fk::Codec kit_codec(VideoCodec c) { return c == VideoCodec::H265 ? fk::Codec::H265 : fk::Codec::H264; }

// Forges one frame per access unit. Entries of "frames" name their frames by "frame_no" or
// by "every" (and "from"); each member of a frame comes from the last entry naming it that
// gives the member, entries by number after the "every" ones.
class VideoForger : public Forger {
public:
    // Keeps a view of the stream and a reference to the cut without copying either, so both must
    // outlive the forger.
    VideoForger(std::span<const uint8_t> stream, const CutResult& cut, VideoCodec codec)
        : stream_(stream), cut_(cut) {
        codec_ = kit_codec(codec);
    }

    // Reads the description (null: plain frames) and settles every frame's containers;
    // throws DescriptionError.
    void plan(const Json* d);
    // Builds every frame and hands it to `sink`; throws DescriptionError.
    std::size_t write(std::function<void(const Bytes&)> sink);

private:
    // One element of "frames" with what plan() worked out from it. `json` leads into the
    // description.
    struct Entry {
        const Json* json = nullptr;
        std::string where;
        bool by_number = false;
        int64_t no = 0;     // by_number
        int64_t every = 1;  // otherwise, from `from` on
        int64_t from = 0;
        std::vector<Bytes> containers;  // built once; several for a split block
        bool has_containers = false;
    };
    // With "every" 3 and "from" 2 the entry names frames 2, 5, 8 and so on. The test on `from`
    // comes first, as the remainder is also 0 for numbers in front of it.
    bool names(const Entry& e, int64_t no) const {
        if (e.by_number) return e.no == no;
        return no >= e.from && (no - e.from) % e.every == 0;
    }

    std::span<const uint8_t> stream_;
    const CutResult& cut_;
    // The number of the first access unit; unit i is frame first_no_ + i.
    int64_t first_no_ = 1;
    std::vector<Entry> entries_;  // "every" entries first, then those by number
    // Per frame: the entry whose containers it carries and which of them.
    std::vector<std::pair<const Entry*, std::size_t>> containers_;
};

// "lead", "payload_hex" and "video" are left out because they describe payload bytes, and "encode"
// because one codec holds for the whole stream.
constexpr std::initializer_list<const char*> kVideoFrameMembers = {
    "frame_no", "every", "from", "containers", "encrypt", "key", "attr", "param", "flags",
    "head", "ext_units"};

void VideoForger::plan(const Json* d) {
    const std::size_t units = cut_.units.size();
    // Unit i starts without containers. A null description stops here, and write() then makes
    // plain frames.
    containers_.assign(units, {nullptr, 0});
    if (!d) return;
    if (!d->is_object()) fail("description", "must be an object with \"frames\"");
    if (!member(*d, "frames") && member(*d, "items"))
        fail("description", "no \"frames\"; an I-frame index description is forged with --index");
    // The stream brings the frames' bytes: members that describe bytes of their own are
    // refused rather than ignored.
    only(*d, {"encode", "key", "first_frame_no", "frames"}, "description");
    // Called for its check alone: the codec was settled before the forger was made, and the result
    // is dropped.
    codec_of(*d, codec_, "description");
    if (member(*d, "key")) key_ = key_of(*d, "description");
    first_no_ = integer(*d, "first_frame_no", 1, INT32_MIN, INT32_MAX, "description");
    // Computed in 64 bits, so that a range past the 32-bit limit shows up in the test below
    // instead of wrapping. Starting at 100, 50 units end at frame 149.
    const int64_t last_no = first_no_ + static_cast<int64_t>(units) - 1;
    if (last_no > INT32_MAX)
        fail("description", "the stream's " + std::to_string(units) + " access units would "
                            "take frame numbers past 2147483647 from \"first_frame_no\" " +
                            std::to_string(first_no_));
    const std::string range = "the stream's " + std::to_string(units) + " access units are frames " +
                              std::to_string(first_no_) + " to " + std::to_string(last_no);

    // The entries point into the description, which outlives the forger.
    static const Json kNoFrames = Json::array();
    const Json& frames = member(*d, "frames") ? array(*d, "frames", "description") : kNoFrames;
    std::vector<Entry> by_number;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        Entry e;
        e.json = &frames[i];
        e.where = "frames[" + std::to_string(i) + "]";
        if (!frames[i].is_object()) fail(e.where, "a frame is an object");
        only(frames[i], kVideoFrameMembers, e.where + " (with --video)");
        const bool numbered = member(frames[i], "frame_no"), every = member(frames[i], "every");
        // Equal means both or neither, and either case leaves it open which frames are meant.
        if (numbered == every)
            fail(e.where, "with --video an entry names its frames by \"frame_no\" or by \"every\" "
                          "(1 for every frame), not both");
        if (numbered) {
            e.by_number = true;
            e.no = integer(frames[i], "frame_no", 0, INT32_MIN, INT32_MAX, e.where);
            if (e.no < first_no_ || e.no > last_no)
                fail(e.where, "names frame " + std::to_string(e.no) + "; " + range);
            if (member(frames[i], "from")) fail(e.where, "\"from\" goes with \"every\"");
        } else {
            e.every = integer(frames[i], "every", 1, 1, INT32_MAX, e.where);
            // Counting starts at the stream's first frame unless "from" says otherwise, so "every"
            // 1 names all its frames whatever the first number is.
            e.from = integer(frames[i], "from", first_no_, INT32_MIN, INT32_MAX, e.where);
        }
        if (const Json* c = member(frames[i], "containers")) {
            if (!c->is_array()) fail(e.where, "\"containers\" must be an array");
            // Built here once rather than per frame, so a mistake or warning inside an entry's
            // containers appears a single time even if "every" names thousands of frames.
            e.containers = containers_of(*c, codec_, e.where);
            e.has_containers = true;
        }
        (e.by_number ? by_number : entries_).push_back(std::move(e));
    }
    // Later entries win, so those by number go last. From here on `entries_` must not change:
    // `claimed_by` and `containers_` hold pointers into it.
    for (Entry& e : by_number) entries_.push_back(std::move(e));

    // Containers: a split block fills the frames behind its own, which then carry no
    // containers of their own.
    std::vector<const Entry*> claimed_by(units, nullptr);
    // With "every" 1 and a block in three fragments, frame 1 starts the block, frames 2 and 3 are
    // claimed for the rest, and frame 4 starts it again. Going forward and skipping claimed frames
    // keeps two blocks from overlapping.
    for (std::size_t i = 0; i < units; ++i) {
        const int64_t no = first_no_ + static_cast<int64_t>(i);
        const Entry* from = nullptr;
        // Runs to the end without stopping, as the last entry that names the frame and has
        // containers decides. Entries without them are passed over, so one that sets just "attr"
        // does not remove containers given by another.
        for (const Entry& e : entries_)
            if (e.has_containers && names(e, no)) from = &e;
        // A fragment takes the place of containers that come by "every"; containers given
        // to the frame by its number cannot yield.
        if (claimed_by[i]) {
            if (from && from->by_number && from != claimed_by[i])
                fail(from->where, "frame " + std::to_string(no) + " carries a fragment of the block "
                                  "split by " + claimed_by[i]->where + "; it takes no containers of its own");
            continue;
        }
        if (!from) continue;
        containers_[i] = {from, 0};
        // Starts at 1 because fragment 0 sits in this frame. For an unsplit entry the loop does
        // nothing.
        for (std::size_t k = 1; k < from->containers.size(); ++k) {
            // With 10 units and three fragments to a block, one that starts in frame 10 has no
            // frames 11 and 12 to go on in.
            if (i + k >= units)
                fail(from->where, "the block split in frame " + std::to_string(no) + " needs " +
                                  std::to_string(from->containers.size()) + " frames; " + range);
            claimed_by[i + k] = from;
            containers_[i + k] = {from, k};
        }
    }
}

// May be called repeatedly with the same result, since the count starts anew and the plan is only
// read. forge_video() relies on this for its dry run.
std::size_t VideoForger::write(std::function<void(const Bytes&)> sink) {
    sink_ = std::move(sink);
    out_.frames = 0;
    static const Bytes kNoContainers;
    for (std::size_t i = 0; i < cut_.units.size(); ++i) {
        const int64_t no = first_no_ + static_cast<int64_t>(i);
        // The members of the entries that name this frame, merged. Later entries overwrite earlier
        // ones, so "attr" from an entry by number replaces the one from "every", while other
        // members stay.
        Json f = Json::object();
        std::string where;  // the entries that make the frame, for messages
        for (const Entry& e : entries_) {
            if (!names(e, no)) continue;
            // The first three choose frames and "containers" was settled by plan(); what is left
            // are members that emit() reads.
            for (auto& [k, v] : e.json->items())
                if (k != "frame_no" && k != "every" && k != "from" && k != "containers") f[k] = v;
            where += (where.empty() ? "" : ", ") + e.where;
        }
        where = "frame " + std::to_string(no) + (where.empty() ? "" : " (" + where + ")");
        // `entry` is null for a frame without containers; otherwise `piece` says which fragment it
        // carries, 0 for an unsplit block.
        const auto& [entry, piece] = containers_[i];
        const AccessUnit& au = cut_.units[i];
        emit(f, where, static_cast<int32_t>(no), codec_,
             entry ? entry->containers[piece] : kNoContainers, stream_.subspan(au.offset, au.size));
    }
    return out_.frames;
}

}  // namespace

// The frames are collected in memory and the output is opened last, so a mistake in the
// description leaves an existing output file untouched.
int forge(const std::string& description, const std::string& output) {
    std::optional<Json> d = read_description(description);
    if (!d) return kExitUsage;
    Built built;
    try {
        built = Forger().run(*d);
    } catch (const DescriptionError& e) {
        message(description + ": " + e.what());
        return kExitUsage;
    } catch (const std::exception& e) {  // the frame builder's length checks
        message(description + ": " + e.what());
        return kExitUsage;
    }
    return write_output(output, built.file, std::to_string(built.frames) + " frames");
}

// Same course as forge(), with the index built completely before the output is opened.
int forge_index(const std::string& description, const std::string& output) {
    std::optional<Json> d = read_description(description);
    if (!d) return kExitUsage;
    BuiltIndex built;
    try {
        built = build_index(*d);
    } catch (const DescriptionError& e) {
        message(description + ": " + e.what());
        return kExitUsage;
    }
    return write_output(output, built.file,
                        "I-frame index, " + std::to_string(built.items) + " items of " +
                            std::to_string(built.item_size) + " bytes");
}

// The checks run from the stream to the description: start code, codec, cut, plan, dry run.
// Nothing is written before they have passed.
int forge_video(const std::optional<std::string>& description, const std::string& video,
                const std::string& output) {
    std::optional<Json> d;
    if (description) {
        d = read_description(*description);
        if (!d) return kExitUsage;
    }
    // Mistakes in the description are named with its file, those of the stream with the stream.
    const std::string named = description.value_or(video);
    // Declared outside the try block and ahead of the forger, whose access units are views into
    // these bytes.
    StreamFile in;
    if (!in.open(video)) return kExitUsage;
    const std::span<const uint8_t> bytes = in.bytes();
    if (find_start_code(bytes, 0) >= bytes.size()) {
        message(video + ": no start code (00 00 01) in " + std::to_string(bytes.size()) +
                " bytes: not an H.264 or H.265 byte stream, nothing to cut");
        return kExitUsage;
    }
    try {
        std::optional<VideoCodec> codec;
        std::string said_by;
        // The description speaks first, then the file name, then the stream itself. A description
        // that is not an object is passed over here and refused by plan().
        if (d && d->is_object() && member(*d, "encode")) {
            codec = codec_of(*d, fk::Codec::H264, "description") == fk::Codec::H265 ? VideoCodec::H265
                                                                                  : VideoCodec::H264;
            said_by = "the description's \"encode\"";
        } else if ((codec = codec_by_name(video))) {
            said_by = "the file name";
        }
        const std::optional<VideoCodec> seen = guess_codec(bytes);
        // A guess that contradicts the stated codec is an error, because cutting with the wrong
        // one would misread the NAL headers. Without a guess the stated codec stands.
        if (codec && seen && *seen != *codec) {
            message(video + ": the stream's NAL headers are " + std::string(codec_name(*seen)) +
                    ", not " + std::string(codec_name(*codec)) + " as " + said_by + " says");
            return kExitUsage;
        }
        if (!codec) codec = seen;
        if (!codec) {
            message(video + ": cannot tell H.264 from H.265: name the file .h264 or .h265, or give "
                            "\"encode\" in a description");
            return kExitUsage;
        }
        CutResult cut = cut_access_units(bytes, *codec);
        if (cut.error != CutResult::Error::None) {
            message(video + ": no picture: not one " + std::string(codec_name(*codec)) +
                    " slice among its NAL units, nothing to cut");
            return kExitUsage;
        }
        // Zero bytes may precede the first start code in a byte stream, so they are dropped
        // without a message.
        if (cut.leading > 0 && !cut.leading_zeros)
            message(video + ": the " + std::to_string(cut.leading) +
                    " bytes in front of the first start code are left out");

        VideoForger forger(bytes, cut, *codec);
        forger.plan(d ? &*d : nullptr);
        // A dry run first: a mistake found in the middle leaves no half-written file.
        forger.write([](const Bytes&) {});

        // Opened only now, because "wb" would empty an existing file even if the plan or the dry
        // run then failed.
        std::FILE* f = output == "-" ? stdout : std::fopen(output.c_str(), "wb");
        if (!f) {
            message(output + ": cannot create: " + std::strerror(errno));
            return kExitUsage;
        }
        bool ok = true;
        uint64_t total = 0;
        std::size_t frames = forger.write([&](const Bytes& b) {
            // After the first failed write, `ok` keeps fwrite() from being called again, while the
            // forger runs on to its end. The total is then too high, but it is reported only on
            // success.
            ok = ok && std::fwrite(b.data(), 1, b.size(), f) == b.size();
            total += b.size();
        });
        // As in write_output(), the flush or close runs whatever `ok` says and can itself turn the
        // result into a failure.
        ok = (f == stdout ? std::fflush(f) : std::fclose(f)) == 0 && ok;
        if (!ok) {
            message(output + ": write error: " + std::strerror(errno));
            return kExitUsage;
        }
        message((output == "-" ? std::string("standard output") : output) + ": " +
                std::to_string(frames) + " frames, one per " + std::string(codec_name(*codec)) +
                " access unit, " + std::to_string(total) + " bytes");
        return kExitOk;
    } catch (const DescriptionError& e) {
        message(named + ": " + e.what());
        return kExitUsage;
    } catch (const std::exception& e) {
        message(named + ": " + e.what());
        return kExitUsage;
    }
}

}  // namespace nebrix_tool
