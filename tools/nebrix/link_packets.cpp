#include "link_packets.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <span>

#include <nlohmann/json.hpp>

#include "bytes.h"
#include "nebrix/link.h"

namespace nebrix_tool::link_tool {

using Json = nlohmann::ordered_json;

// ---- addresses ----------------------------------------------------------------------------

bool family_of(const std::string& text, Family* f) {
    in_addr a{};
    in6_addr b{};
    if (::inet_pton(AF_INET, text.c_str(), &a) == 1) {
        *f = Family::v4;
        return true;
    }
    if (::inet_pton(AF_INET6, text.c_str(), &b) == 1) {
        *f = Family::v6;
        return true;
    }
    return false;
}

namespace {

// The address of a LINK_CMD_HEAD field: a host-order number, so 192.168.1.2 is 0xC0A80102.
std::string dotted_number(uint32_t v) {
    return fmt("%u.%u.%u.%u", v >> 24, (v >> 16) & 255, (v >> 8) & 255, v & 255);
}

// The address of the LINK_DATA_HEAD field: four bytes in network order.
std::string dotted_bytes(const uint8_t* p) { return fmt("%u.%u.%u.%u", p[0], p[1], p[2], p[3]); }

}  // namespace

// ---- how a packet is shown ----------------------------------------------------------------

const char* kind_name(int32_t kind) {
    switch (kind) {
    case LINK_PACK_CMD: return "cmd";
    case LINK_PACK_DATA: return "data";
    case LINK_PACK_ODNS: return "odns";
    case LINK_PACK_MOBILE: return "mobile";
    default: return "unknown";
    }
}

namespace {

std::string printable(std::span<const uint8_t> bytes) {
    std::string s;
    s.reserve(bytes.size());
    for (uint8_t b : bytes) s.push_back(b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '.');
    return s;
}

// The fields a packet's header carries, for both forms of output. Lengths below a header's
// size are never delivered by the link; they are shown without their fields all the same.
struct Fields {
    bool cmd = false, data = false, odns = false;
    uint32_t seq = 0;
    std::string remote, local;
    uint32_t payload = 0;
    int32_t odns_length = 0;
};

Fields fields_of(int32_t kind, const uint8_t* p, int32_t len) {
    Fields f;
    if (kind == LINK_PACK_CMD && len >= kHead) {
        f.cmd = true;
        f.seq = le16(p + 4);
        f.remote = dotted_number(le32(p + 8));
        f.local = dotted_number(le32(p + 12));
        f.payload = le16(p + 18);
    } else if (kind == LINK_PACK_DATA && len >= kHead) {
        f.data = true;
        f.seq = le32(p + 4);
        f.local = dotted_bytes(p + 8);
        f.payload = static_cast<uint32_t>(len - kHead);
    } else if (kind == LINK_PACK_ODNS && len >= 8) {
        f.odns = true;
        f.odns_length = static_cast<int32_t>(le32(p + 4));
    }
    return f;
}

}  // namespace

// A head line, then hexdump -C lines: offset, 16 bytes in two groups, the printable text.
std::string packet_text(int conn, int32_t kind, const uint8_t* p, int32_t len) {
    const Fields f = fields_of(kind, p, len);
    std::string s = fmt("conn %d  %s  %d bytes", conn, kind_name(kind), len);
    if (f.cmd)
        s += fmt("  seq %u  remote %s  local %s  payload %u", f.seq, f.remote.c_str(),
                 f.local.c_str(), f.payload);
    else if (f.data)
        s += fmt("  seq %u  local %s  payload %u", f.seq, f.local.c_str(), f.payload);
    else if (f.odns)
        s += fmt("  length %d", f.odns_length);
    s += '\n';
    for (int32_t off = 0; off < len; off += 16) {
        const int32_t n = std::min<int32_t>(16, len - off);
        s += fmt("  %04x ", static_cast<unsigned>(off));
        for (int i = 0; i < 16; ++i) {
            if (i == 8) s += ' ';
            s += i < n ? fmt(" %02x", p[off + i]) : std::string("   ");
        }
        s += "  |" + printable({p + off, static_cast<std::size_t>(n)}) + "|\n";
    }
    return s;
}

std::string packet_json(int conn, int32_t kind, const uint8_t* p, int32_t len) {
    const Fields f = fields_of(kind, p, len);
    Json j;
    j["type"] = "packet";
    j["conn"] = conn;
    j["kind"] = kind_name(kind);
    j["len"] = len;
    if (f.cmd || f.data) j["seq"] = f.seq;
    if (f.cmd) j["remote"] = f.remote;
    if (f.cmd || f.data) {
        j["local"] = f.local;
        j["payload_len"] = f.payload;
    }
    if (f.odns) j["length"] = f.odns_length;
    const std::span<const uint8_t> bytes(p, static_cast<std::size_t>(len));
    j["hex"] = to_hex(bytes);
    j["text"] = printable(bytes);
    return j.dump() + "\n";
}

void emit(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    // Someone watches the packets as they come, often through a pipe.
    std::fflush(stdout);
}

}  // namespace nebrix_tool::link_tool
