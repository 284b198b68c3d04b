// Runs the link's packet scanner over arbitrary bytes and checks what it answers: the offset
// lies in the bytes (and leaves the last four when nothing was found), a packet lies inside
// them and has the length its header gives, the exported scanner agrees with the counting
// one, and scanning again from the answer gives the same answer.
#include <cstdint>
#include <cstring>
#include <vector>

#include "link/link_impl.h"
#include "nebrix/log.h"

namespace {

std::uint32_t word(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
std::uint16_t half(const char* p) {
    std::uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void check_packet(const char* p, int32_t len) {
    const int32_t kind = nbx::link::packet_kind(p, len);
    switch (kind) {
    case LINK_PACK_CMD:
        if (len < 20 || len > LINK_MAX_PACKET || word(p) != LINK_CMD_MAGIC) __builtin_trap();
        if (half(p + 6) != len || half(p + 18) > len - 20) __builtin_trap();
        break;
    case LINK_PACK_DATA:
        if (len < 20 || len > LINK_MAX_PACKET || half(p + 14) != len) __builtin_trap();
        break;
    case LINK_PACK_ODNS: {
        int32_t total;
        std::memcpy(&total, p + 4, sizeof total);
        if (len < 8 || len > LINK_BUF_SIZE || total != len) __builtin_trap();
        break;
    }
    case LINK_PACK_MOBILE:
        if (len < 20 || std::memcmp(p, LINK_MOBILE_MARKER, 20) != 0) __builtin_trap();
        break;
    default:
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sdk_log_set_level(0, 0, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An exact-size copy, so that a read past the end is caught.
    std::vector<char> bytes(data, data + size);
    bytes.shrink_to_fit();
    char none = 0;
    const char* p = bytes.empty() ? &none : bytes.data();
    const auto len = static_cast<int32_t>(size > 1 << 20 ? 1 << 20 : size);

    int32_t package_len = 0;
    int invalid = 0;
    const int32_t off = nbx::link::scan(p, len, &package_len, &invalid);
    int32_t exported_len = 0;
    if (protocol_parase_net_data(p, len, &exported_len) != off || exported_len != package_len)
        __builtin_trap();
    if (invalid < 0) __builtin_trap();
    if (len <= 4) {
        if (off != 0 || package_len != 0) __builtin_trap();
        return 0;
    }
    if (off < 0 || off > len - 4 || package_len < 0) __builtin_trap();
    if (package_len > 0) {
        if (package_len > len - off) __builtin_trap();
        check_packet(p + off, package_len);
    }
    // Scanning from the answer finds the same thing at once.
    int32_t again_len = 0;
    int again_invalid = 0;
    const int32_t again = nbx::link::scan(p + off, len - off, &again_len, &again_invalid);
    if (again != 0 || again_len != package_len) __builtin_trap();
    return 0;
}
