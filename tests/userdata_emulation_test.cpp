// Removing emulation-prevention bytes: every scanner against the plain search-and-copy loop.
#include <random>

#include "support/test_support.h"
#include "userdata/emulation_prevention.h"

using namespace nbx::userdata;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr EpScan kScans[] = {EpScan::Plain, EpScan::Word, EpScan::Sse2, EpScan::Avx2};

const char* name(EpScan s) {
    switch (s) {
        case EpScan::Plain: return "plain";
        case EpScan::Word: return "word";
        case EpScan::Sse2: return "sse2";
        case EpScan::Avx2: return "avx2";
    }
    return "?";
}

struct Result {
    bool ok;
    int32_t span;
    Bytes out;
    bool operator==(const Result&) const = default;
};

Result run(EpScan scan, const Bytes& stored, int32_t size) {
    Bytes out(static_cast<std::size_t>(size) + 1, 0xEE);
    int32_t span = size;
    bool ok = RemoveEmulationPreventionWith(scan, stored.data(), stored.size(), out.data(), span,
                                            static_cast<int32_t>(out.size()));
    if (ok) out.resize(static_cast<std::size_t>(size));
    return {ok, ok ? span : size, ok ? out : Bytes{}};
}

TEST(EmulationPrevention, Cases) {
    struct Case {
        const char* name;
        Bytes stored;
        int32_t size;
        bool ok;
        int32_t span;
        Bytes out;
    } cases[] = {
        {"00 00 03 01", {0, 0, 3, 1}, 3, true, 4, {0, 0, 1}},
        {"no escapes", {1, 2, 3, 4}, 4, true, 4, {1, 2, 3, 4}},
        {"03 after one zero stays", {5, 0, 3, 1}, 4, true, 4, {5, 0, 3, 1}},
        {"back to back", {0, 0, 3, 0, 0, 3, 0}, 5, true, 7, {0, 0, 0, 0, 0}},
        {"03 03", {0, 0, 3, 3, 7}, 4, true, 5, {0, 0, 3, 7}},
        {"a removed 03 is no zero", {0, 0, 3, 0, 3, 9}, 5, true, 6, {0, 0, 0, 3, 9}},
        {"three zeros", {0, 0, 0, 3, 1}, 4, true, 5, {0, 0, 0, 1}},
        {"escape just past the size is not counted", {0, 0, 3}, 2, true, 2, {0, 0}},
        {"the span grows into the escape", {9, 0, 0, 3, 4}, 4, true, 5, {9, 0, 0, 4}},
        {"stored span past the source", {0, 0, 3}, 3, false, 3, {}},
        {"size past the source", {1, 2}, 3, false, 3, {}},
        {"empty", {}, 0, true, 0, {}},
    };
    for (const auto& c : cases) {
        for (EpScan s : kScans) {
            if (!EpScanAvailable(s)) continue;
            Result r = run(s, c.stored, c.size);
            EXPECT_EQ(r.ok, c.ok) << c.name << " " << name(s);
            EXPECT_EQ(r.span, c.span) << c.name << " " << name(s);
            EXPECT_EQ(r.out, c.out) << c.name << " " << name(s);
        }
    }
}

// Blocks dense in zeros and threes, of lengths around the scanners' step sizes.
TEST(EmulationPrevention, ScannersAgreeWithThePlainLoop) {
    std::mt19937 rng(12345);
    for (int iter = 0; iter < 3000; ++iter) {
        std::size_t len = rng() % 300;
        Bytes stored(len);
        int style = iter % 3;
        for (auto& b : stored) {
            uint32_t r = rng() % 16;
            b = style == 0 ? static_cast<uint8_t>(r < 6 ? 0 : r < 10 ? 3 : rng())
                : style == 1 ? static_cast<uint8_t>(r < 2 ? 0 : r < 3 ? 3 : rng())
                             : static_cast<uint8_t>(rng());
        }
        int32_t size = len ? static_cast<int32_t>(rng() % (len + 1)) : 0;
        Result want = run(EpScan::Plain, stored, size);
        for (EpScan s : kScans) {
            if (!EpScanAvailable(s)) continue;
            EXPECT_EQ(run(s, stored, size), want) << name(s) << " iteration " << iter;
        }
    }
}

TEST(EmulationPrevention, RefusesSizesAboveTheCapacity) {
    Bytes stored(100, 1), out(100);
    int32_t size = 60;
    EXPECT_FALSE(RemoveEmulationPrevention(stored.data(), stored.size(), out.data(), size, 50));
    EXPECT_EQ(size, 60);
    size = -1;
    EXPECT_FALSE(RemoveEmulationPrevention(stored.data(), stored.size(), out.data(), size, 50));
}

}  // namespace
