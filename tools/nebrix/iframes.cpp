#include "iframes.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include <nlohmann/json.hpp>

#include "bytes.h"
#include "messages.h"
#include "nebrix/stream.h"

namespace nebrix_tool {

namespace {

constexpr std::size_t kMaxIndex = 0x7FFFFFFF;  // the library takes a 32-bit length

// The sign types 1 to 5 of a sign mask, as "1,3".
std::string signs_text(int32_t mask) {
    std::string s;
    for (int k = 1; k <= 5; ++k) {
        if (!(mask & (1 << (k - 1)))) continue;
        if (!s.empty()) s += ',';
        s += static_cast<char>('0' + k);
    }
    return s.empty() ? "none" : s;
}

// Why the library refused the index as too short, from its head: the whole message after
// the file's name.
std::string refusal(const std::vector<char>& bytes) {
    const std::string size = std::to_string(bytes.size()) + " bytes";
    constexpr std::size_t head = sizeof(TIFrameIndexHead);
    const std::string not_index = "not an I-frame index: ";
    if (bytes.size() < head) return not_index + size + ", shorter than its 44-byte head";
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    // Read as signed, so a field of 0xFFFFFFFF becomes -1 and is reported as a negative
    // announcement rather than a huge one.
    const auto count = static_cast<int32_t>(le32(p + offsetof(TIFrameIndexHead, iItemCount)));
    const auto item = static_cast<int32_t>(le32(p + offsetof(TIFrameIndexHead, iItemSize)));
    const std::string announced =
        std::to_string(count) + " items of " + std::to_string(item) + " bytes";
    if (count < 0 || item < 0) return not_index + size + ", its head announces " + announced;
    // A head that announces no item bytes describes a well-formed index that holds nothing;
    // the library takes no index of its head alone.
    if (bytes.size() == head && (count == 0 || item == 0))
        return "the index holds no items: its 44-byte head announces " +
               (count == 0 ? std::string("0 items") : announced) + " and nothing follows it";
    return not_index + size + ", too few for the " + announced + " its head announces";
}

// For a count of 7, sign 0 gives "7 items" and sign 2 gives "7 items carry sign 2".
std::string count_text(int32_t count, int sign) {
    return std::to_string(count) +
           (sign ? " items carry sign " + std::to_string(sign) : std::string(" items"));
}

}  // namespace

int iframes(const IframesOptions& o) {
    std::ifstream in(o.index, std::ios::binary);
    if (!in) {
        message(o.index + ": cannot open: " + std::strerror(errno));
        return kExitUsage;
    }
    std::vector<char> bytes;
    in.seekg(0, std::ios::end);
    auto size = in.tellg();
    in.seekg(0);
    if (size < 0 || static_cast<uint64_t>(size) > kMaxIndex) {
        message(o.index + ": too large for an I-frame index");
        return kExitUsage;
    }
    bytes.resize(static_cast<std::size_t>(size));
    if (!in.read(bytes.data(), size)) {
        message(o.index + ": read error");
        return kExitUsage;
    }
    // An empty vector has no storage to point at: the library would see a null index.
    if (bytes.empty()) {
        message(o.index + ": empty file, not an I-frame index");
        return kExitInvalid;
    }
    const auto len = static_cast<int32_t>(bytes.size());

    TIFrameInfo info{};
    int32_t out_len = sizeof info;
    int32_t r = SA_GetIFrameInfo(SA_IFRAME_COUNT_MODE + o.sign, bytes.data(), len, &info, &out_len);
    if (r != 0) {
        if (r == -104)
            message(o.index + ": " + refusal(bytes));
        else
            message(o.index + ": refused by SA_GetIFrameInfo (" + std::to_string(r) + ")");
        return kExitInvalid;
    }
    const int32_t count = info.iCount;
    nlohmann::ordered_json j;
    j["index"] = o.index;
    j["sign"] = o.sign;
    j["count"] = count;
    if (!o.nth) {
        if (o.json)
            std::printf("%s\n", j.dump().c_str());
        else if (o.sign == 0)
            std::printf("%d items\n", count);
        else
            std::printf("%d items carry sign %d\n", count, o.sign);
        return kExitOk;
    }

    const int k = *o.nth;
    // Items are numbered from 1; the library would take -1 as a count and 0 as no item.
    if (k <= 0) {
        message("--nth " + std::to_string(k) + ": not an item number; items are numbered from 1" +
                (count > 0 ? " to " + std::to_string(count) : std::string()) + " (" + o.index +
                ": " + count_text(count, o.sign) + ")");
        return kExitUsage;
    }
    if (k > count) {
        message(o.index + ": no item " + std::to_string(k) + ": " + count_text(count, o.sign));
        return kExitInvalid;
    }
    TIFrameInfo item{};
    item.iIndex = k;
    out_len = sizeof item;
    r = SA_GetIFrameInfo(o.sign, bytes.data(), len, &item, &out_len);
    if (r != 0) {
        message(o.index + ": refused by SA_GetIFrameInfo (" + std::to_string(r) + ")");
        return kExitInvalid;
    }
    if (o.json) {
        j["nth"] = k;
        j["data"] = item.stItem.iItemData;
        j["order"] = item.stItem.iOrderValue;
        j["sign_mask"] = item.stItem.iSignMask;
        j["breaks"] = item.iBreakCount;
        std::printf("%s\n", j.dump().c_str());
    } else {
        std::string with_sign;
        if (o.sign) with_sign = " with sign " + std::to_string(o.sign);
        std::printf("item %d of %d%s: data %d (0x%08x), order %d, signs %s, breaks %d\n", k, count,
                    with_sign.c_str(),
                    item.stItem.iItemData, static_cast<uint32_t>(item.stItem.iItemData),
                    item.stItem.iOrderValue, signs_text(item.stItem.iSignMask).c_str(),
                    item.iBreakCount);
    }
    return kExitOk;
}

}  // namespace nebrix_tool
