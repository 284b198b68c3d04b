// `forge --index DESCRIPTION.json`: an I-frame index as SA_GetIFrameInfo reads it.
#include <cstddef>

#include "forge.h"
#include "forge_description.h"
#include "messages.h"
#include "nebrix/stream.h"

namespace nebrix_tool {

namespace {

using namespace forging;

constexpr std::size_t kIndexHeadLen = sizeof(TIFrameIndexHead);
constexpr int64_t kMaxItemSize = 4096;
constexpr std::size_t kMaxIndexLen = INT32_MAX;  // the library takes a 32-bit length

// Sign type k sets bit k - 1, so [1, 3] gives 1 | 4 = 5. A repeated type changes nothing, and an
// item with neither member gets mask 0.
int32_t sign_mask_of(const Json& item, const std::string& where) {
    const Json* signs = member(item, "signs");
    if (signs && member(item, "sign_mask")) fail(where, "give \"signs\" or \"sign_mask\", not both");
    if (!signs)
        return static_cast<int32_t>(integer(item, "sign_mask", 0, INT32_MIN, INT32_MAX, where));
    if (!signs->is_array()) fail(where, "\"signs\" is a list of sign types 1 to 5");
    uint32_t mask = 0;
    for (auto& k : *signs) {
        // The range has to hold before the shift below: a 0 would wrap to a shift far beyond 32
        // bits, which is undefined.
        if (!k.is_number_unsigned() || k.get<uint64_t>() < 1 || k.get<uint64_t>() > 5)
            fail(where, "\"signs\" is a list of sign types 1 to 5");
        mask |= uint32_t{1} << (k.get<uint32_t>() - 1);
    }
    return static_cast<int32_t>(mask);
}

// The finished bytes, with the two numbers that the closing message reports.
struct BuiltIndex {
    Bytes file;
    std::size_t items = 0;
    std::size_t item_size = 0;
};

// Lays out the head and then one record of item_size bytes per item, all in memory. Mistakes are
// thrown, so the caller never gets a partial index.
BuiltIndex build_index(const Json& d) {
    if (!d.is_object()) fail("description", "must be an object with \"items\"");
    if (!member(d, "items") && member(d, "frames"))
        fail("description", "no \"items\"; a frame description is forged without --index");
    only(d, {"item_size", "items"}, "description");
    // The structure's own size is both default and minimum; a larger value widens each record with
    // zeros at its end.
    const auto item_size = static_cast<std::size_t>(
        integer(d, "item_size", sizeof(TIFrameIndexItem), sizeof(TIFrameIndexItem), kMaxItemSize,
                "description"));
    const Json& items = array(d, "items", "description");
    // Dividing the room left avoids a product that could overflow. With records of 4096 bytes the
    // limit is (2147483647 - 44) / 4096 = 524287 items.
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
    // Zeros lead up to the count's offset. The item size is written straight after the count, so
    // this relies on the two fields being neighbours in the head.
    b.insert(b.end(), offsetof(TIFrameIndexHead, iItemCount), 0);
    put32(b, static_cast<uint32_t>(items.size()));
    put32(b, static_cast<uint32_t>(item_size));
    // Fills the rest of the head, so that the first record starts at kIndexHeadLen.
    b.insert(b.end(), kIndexHeadLen - b.size(), 0);

    // Orders left out grow by one from the previous item's, so an index stated without
    // them has no breaks.
    int64_t previous_order = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        const std::string where = "items[" + std::to_string(i) + "]";
        const Json& item = items[i];
        if (!item.is_object()) fail(where, "an item is an object");
        only(item, {"data", "order", "signs", "sign_mask"}, where);
        const auto data = static_cast<int32_t>(integer(item, "data", 0, INT32_MIN, INT32_MAX, where));
        if (!member(item, "order") && previous_order == INT32_MAX)
            fail(where, "\"order\" left out would be one more than 2147483647; give it");
        // Counting resumes from whatever was given last: 5, none, 2, none becomes 5, 6, 2, 3. A
        // first item without an order gets 1.
        const auto order = static_cast<int32_t>(
            integer(item, "order", previous_order + 1, INT32_MIN, INT32_MAX, where));
        const int32_t mask = sign_mask_of(item, where);
        put32(b, static_cast<uint32_t>(data));
        put32(b, static_cast<uint32_t>(order));
        put32(b, static_cast<uint32_t>(mask));
        // The padding is counted from the structure's size, so the three values above must add up
        // to exactly that.
        b.insert(b.end(), item_size - sizeof(TIFrameIndexItem), 0);
        previous_order = order;
    }
    return out;
}

}  // namespace

// The output is opened only after the whole index is built, so a refused description does not
// touch it.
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

}  // namespace nebrix_tool
