// The kinds of user-data records the tool names: the name used by `forge` descriptions and
// by `inspect` output, the record tag, and the type code the library reports them with.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace nebrix_tool {

enum class ValueForm {
    Time,           // "value": ISO-8601 UTC text (forge also takes seconds)
    Bytes,          // "hex" (forge also takes "text")
    Plates,         // "plates": texts
    Regions,        // "regions": [x, y, x, y] lists, as sent
    ScaledRegions,  // forge: 0..10000; inspect: as stored, on the 176 x 144 grid
    Osd,            // "osd_kind" and "text"
    Raw,            // "tag" and "hex": any record by its tag
};

struct Kind {
    std::string_view name;
    uint16_t tag;
    int32_t type_code;  // -1: never reported by the library
    ValueForm form;
};

std::span<const Kind> kinds();
const Kind* kind_by_name(std::string_view name);
const Kind* kind_by_type_code(int32_t code);
// The kind that `raw` stands for.
const Kind& raw_kind();

}  // namespace nebrix_tool
