/*
 * Reads JSON descriptions and builds the user-data containers they ask for. read_description()
 * parses the file. For each container that containers_of() is given, block_of() gathers the
 * records, record_of() encodes each by the form of its kind, and the frame builder wraps the
 * result. The helpers fetch and check members; mistakes go through fail(), which throws with the
 * place of the mistake, while warn() only prints and lets the work go on. No state is kept between
 * calls.
 */
#include "forge_description.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

#include "kinds.h"
#include "messages.h"
#include "nebrix/userdata.h"

namespace nebrix_tool::forging {

// Being noreturn lets functions such as codec_of() and seconds_of() end in a call to it without a
// return statement.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
    throw DescriptionError(where + ": " + what);
}

void warn(const std::string& where, const std::string& what) { message(where + ": " + what); }

// The pointer leads into `obj` and is valid only while that value lives unchanged. Null means
// absent; a member that is present but JSON null still gives a pointer.
const Json* member(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// Both bounds are inclusive. The fallback is returned as it is, without a range check, and a
// number written as 1.0 is refused because JSON parsing makes it a float.
int64_t integer(const Json& obj, const char* key, int64_t fallback, int64_t lo, int64_t hi,
                const std::string& where) {
    const Json* v = member(obj, key);
    if (!v) return fallback;
    if (!v->is_number_integer()) fail(where, std::string("\"") + key + "\" must be an integer");
    // Unsigned values past the signed range would wrap to negative ones in get<int64_t>.
    const bool huge = v->is_number_unsigned() && v->get<uint64_t>() > uint64_t{INT64_MAX};
    // The 0 only stands in for a value that does not fit; `huge` makes the next test fail whatever
    // the range.
    int64_t n = huge ? 0 : v->get<int64_t>();
    if (huge || n < lo || n > hi)
        fail(where, std::string("\"") + key + "\" must lie in " + std::to_string(lo) + " to " +
                        std::to_string(hi));
    return n;
}

std::string text(const Json& obj, const char* key, const std::string& where) {
    const Json* v = member(obj, key);
    if (!v || !v->is_string()) fail(where, std::string("\"") + key + "\" must be a string");
    return v->get<std::string>();
}

// An absent member gives the fallback, but a present one with another value or type is an error.
fk::Codec codec_of(const Json& obj, fk::Codec fallback, const std::string& where) {
    const Json* v = member(obj, "encode");
    if (!v) return fallback;
    if (v->is_string() && *v == "h264") return fk::Codec::H264;
    if (v->is_string() && *v == "h265") return fk::Codec::H265;
    fail(where, "\"encode\" must be \"h264\" or \"h265\"");
}

const Json& array(const Json& obj, const char* key, const std::string& where) {
    const Json* v = member(obj, key);
    if (!v || !v->is_array()) fail(where, std::string("\"") + key + "\" must be an array");
    return *v;
}

// Lowest byte first, whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
void put32(Bytes& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void only(const Json& obj, std::initializer_list<const char*> known, const std::string& where) {
    for (auto& [key, value] : obj.items()) {
        bool found = false;
        for (const char* k : known) found = found || key == k;
        if (!found) fail(where, "unknown member \"" + key + "\"");
    }
}

// The limit counts bytes, not characters, so a letter that takes two bytes in UTF-8 uses up two of
// the 16.
Bytes key_of(const Json& obj, const std::string& where) {
    std::string k = text(obj, "key", where);
    if (k.empty() || k.size() > 16) fail(where, "a key is 1 to 16 bytes of text");
    return Bytes(k.begin(), k.end());
}

namespace {

// "hex" or "text", as bytes.
Bytes data_of(const Json& obj, const std::string& where) {
    // "hex" wins when both members are present, and "text" is then not looked at.
    if (const Json* h = member(obj, "hex")) {
        if (!h->is_string()) fail(where, "\"hex\" must be a string");
        auto b = from_hex(h->get<std::string>());
        if (!b) fail(where, "\"hex\" is not an even number of hex digits");
        return *b;
    }
    if (const Json* t = member(obj, "text")) {
        if (!t->is_string()) fail(where, "\"text\" must be a string");
        const std::string& s = t->get_ref<const std::string&>();
        return Bytes(s.begin(), s.end());
    }
    // With neither member the data is empty, which is not an error.
    return {};
}

// Takes a plain number or a UTC time. Whatever does not fit 32 unsigned bits, such as a time
// before 1970, falls through to the one error at the end.
uint32_t seconds_of(const Json& v, const std::string& where) {
    if (v.is_number_unsigned() && v.get<uint64_t>() <= UINT32_MAX) return v.get<uint32_t>();
    if (v.is_string()) {
        std::tm tm{};
        int y, mo, d, h, mi, s;
        char z = 0;
        if (std::sscanf(v.get_ref<const std::string&>().c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%c", &y,
                        &mo, &d, &h, &mi, &s, &z) == 7 &&
            z == 'Z') {
            // struct tm counts years from 1900 and months from 0, so 2024-05 is stored as 124 and
            // 4.
            tm.tm_year = y - 1900;
            tm.tm_mon = mo - 1;
            tm.tm_mday = d;
            tm.tm_hour = h;
            tm.tm_min = mi;
            tm.tm_sec = s;
            // timegm() reads the fields as UTC, so the result does not depend on the machine's
            // time zone: 1970-01-02T00:00:00Z gives 86400.
            time_t t = timegm(&tm);
            if (t >= 0 && t <= static_cast<time_t>(UINT32_MAX)) return static_cast<uint32_t>(t);
        }
    }
    fail(where, "\"value\" must be seconds since 1970 or a UTC time like 2024-05-01T12:00:00Z");
}

std::array<uint16_t, 4> coords(const Json& r, uint16_t most, const std::string& where) {
    if (!r.is_array() || r.size() != 4) fail(where, "a region is [x, y, x, y]");
    std::array<uint16_t, 4> c{};
    for (std::size_t i = 0; i < 4; ++i) {
        // Checked at full width before the narrowing below; 65536 would otherwise turn into 0.
        // `most` itself is allowed.
        if (!r[i].is_number_unsigned() || r[i].get<uint64_t>() > most)
            fail(where, "region coordinates lie in 0 to " + std::to_string(most));
        c[i] = r[i].get<uint16_t>();
    }
    return c;
}

void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
// One record of a block: its tag and data.
std::pair<uint16_t, Bytes> record_of(const Json& r, const std::string& where) {
    if (!r.is_object()) fail(where, "a record is an object with a \"kind\"");
    std::string name = text(r, "kind", where);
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
            // One above the largest tag, so a missing tag or one of the wrong type ends in the
            // same refusal as one that is too large.
            uint64_t tag = 0x10000;
            if (t && t->is_number_unsigned()) tag = t->get<uint64_t>();
            // Base 0 lets the prefix decide: "0x10" is 16, "10" is 10 and "010" is 8.
            if (t && t->is_string()) tag = std::strtoull(t->get_ref<const std::string&>().c_str(), nullptr, 0);
            if (tag > 0xFFFF) fail(where, "a raw record needs a \"tag\" of 0 to 0xFFFF");
            return {static_cast<uint16_t>(tag), data_of(r, where)};
        }
        case ValueForm::Plates: {
            const Json& plates = array(r, "plates", where);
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
            // Two plates of at most 8 characters get entries of max(13, 16) = 16 bytes. The record
            // is then 4 + 32 - 4 = 32 bytes long, the stride 32 / 2 = 16, and the second plate
            // starts at 4 + 16 = 20.
            put32(d, static_cast<uint32_t>(plates.size()));
            for (auto& p : plates) {
                const std::string& s = p.get_ref<const std::string&>();
                d.insert(d.end(), s.begin(), s.end());
                d.insert(d.end(), entry - s.size(), 0);
            }
            // Without plates the record is just the count field, and the cut would remove it.
            if (!plates.empty()) d.resize(d.size() - 4);
            break;
        }
        case ValueForm::Regions: {
            const Json& regions = array(r, "regions", where);
            // The cast cannot lose a count that gets through: each region takes 16 bytes, so 4096
            // of them already make 65538 and are refused by the size check below.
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
            // This form starts with the size of an entry, not with a count. Each entry is 8 bytes
            // of coordinates and 10 zero bytes, so two regions make 2 + 36 = 38 bytes.
            put16(d, kEntry);
            for (auto& reg : regions) {
                for (uint16_t c : coords(reg, 10000, where)) put16(d, c);
                d.insert(d.end(), kEntry - 8, 0);
            }
            break;
        }
        case ValueForm::Osd: {
            auto osd_kind = static_cast<int32_t>(integer(r, "osd_kind", 7, INT32_MIN, INT32_MAX, where));
            std::string s = member(r, "text") ? text(r, "text", where) : "";
            if (s.size() > 512) fail(where, "an OSD text holds at most 512 bytes");
            // Kind, 24 zero bytes and the text's length come first, so the text starts at byte 32
            // and has no terminator: "ABC" makes a record of 35 bytes.
            put32(d, static_cast<uint32_t>(osd_kind));
            d.insert(d.end(), 24, 0);
            put32(d, static_cast<uint32_t>(s.size()));
            d.insert(d.end(), s.begin(), s.end());
            break;
        }
    }
    if (d.size() > 0xFFFF) fail(where, "a record holds at most 65535 bytes");
    return {kind->tag, std::move(d)};
}

// Records go in as listed, and each gets its index added to `where`, so that a mistake is reported
// as "...records[2]: ...".
fk::Block block_of(const Json& container, const std::string& where) {
    fk::Block b;
    const Json& records = array(container, "records", where);
    for (std::size_t i = 0; i < records.size(); ++i) {
        auto [tag, data] = record_of(records[i], where + ".records[" + std::to_string(i) + "]");
        b.record(tag, data);
    }
    if (b.records_size() > 0xFFFF) fail(where, "the records exceed 65535 bytes");
    return b;
}

}  // namespace

// Works in one of two ways. A "split" container must be the frame's only one and gives one entry
// per fragment; otherwise all containers are joined into a single entry. An empty list still gives
// one entry, with no bytes in it.
std::vector<Bytes> containers_of(const Json& containers, fk::Codec codec, const std::string& where) {
    for (std::size_t i = 0; i < containers.size(); ++i) {
        const Json* split = containers[i].is_object() ? member(containers[i], "split") : nullptr;
        if (!split) continue;
        std::string cw = where + ".containers[" + std::to_string(i) + "]";
        if (containers.size() != 1 || text(containers[i], "type", cw) != "old")
            fail(cw, "\"split\" needs a frame with one old container");
        if (!split->is_array() || split->empty()) fail(cw, "\"split\" lists the sizes of the pieces");
        // The sizes cover every fragment but the last, which takes what remains: 100 record bytes
        // with [40, 40] make 40, 40 and 20, while [50, 50] is refused because nothing is left.
        std::vector<std::size_t> pieces;
        for (auto& p : *split) {
            if (!p.is_number_unsigned()) fail(cw, "\"split\" sizes are positive integers");
            pieces.push_back(p.get<std::size_t>());
        }
        if (pieces.size() > 10) fail(cw, "a block splits into at most 11 fragments");
        fk::Block whole = block_of(containers[i], cw);
        // Every fragment carries at least one byte: a block of its header alone is too
        // short for the library.
        std::size_t taken = 0;
        for (std::size_t p : pieces) {
            if (p == 0) fail(cw, "\"split\" sizes are positive integers");
            taken += p;
        }
        if (taken >= whole.records_size())
            fail(cw, "\"split\" takes " + std::to_string(taken) + " of the " +
                         std::to_string(whole.records_size()) +
                         " record bytes; the last fragment needs at least one");
        std::vector<Bytes> blocks = fk::fragments(whole, pieces);
        std::vector<Bytes> out;
        for (const Bytes& block : blocks) {
            // Only a warning: the oversized fragment is built all the same.
            if (block.size() > USERDATA_FRAG_SLOT_LEN)
                warn(cw, "a fragment of " + std::to_string(block.size()) +
                             " bytes exceeds the library's 1024-byte fragment slots");
            out.push_back(fk::sei(codec, fk::Container::Old, block));
        }
        return out;
    }

    Bytes payload;
    for (std::size_t i = 0; i < containers.size(); ++i) {
        std::string cw = where + ".containers[" + std::to_string(i) + "]";
        if (!containers[i].is_object()) fail(cw, "a container is an object");
        std::string type = text(containers[i], "type", cw);
        if (type != "old" && type != "new") fail(cw, "\"type\" is \"old\" or \"new\"");
        Bytes block = block_of(containers[i], cw).bytes();
        // The two types have different limits. A block above its limit is still added after the
        // warning.
        const std::size_t most = type == "old" ? USERDATA_OLD_BLOCK_MAX : USERDATA_BLOCK_MAX;
        if (block.size() > most)
            warn(cw, "a block of " + std::to_string(block.size()) + " bytes exceeds the " +
                         std::to_string(most) + " the library takes; \"split\" it");
        Bytes c = fk::sei(codec, type == "old" ? fk::Container::Old : fk::Container::New, block);
        payload.insert(payload.end(), c.begin(), c.end());
    }
    return {payload};
}

// Both failures are reported here, so a caller that gets nullopt need not print anything more.
// Only the JSON syntax is checked at this point; the members are checked as they are used.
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

}  // namespace nebrix_tool::forging
