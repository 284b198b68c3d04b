// Removing emulation-prevention bytes: every scanner against the plain search-and-copy loop.
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <stdexcept>

#include "support/test_support.h"
#include "userdata/emulation_prevention.h"

using namespace nbx::userdata;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr EpScan kScans[] = {EpScan::Plain, EpScan::Avx2, EpScan::Avx512};

const char* name(EpScan s) {
    switch (s) {
        case EpScan::Plain: return "plain";
        case EpScan::Avx2: return "avx2";
        case EpScan::Avx512: return "avx512";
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

// Byte by byte, written apart from the scanners: an 03 after two kept zeros is dropped and
// does not count as a zero itself.
Result reference(const Bytes& stored, int32_t size) {
    Bytes out;
    std::size_t r = 0;
    bool z1 = false, z2 = false;
    while (out.size() < static_cast<std::size_t>(size)) {
        if (r >= stored.size()) return {false, size, {}};
        uint8_t b = stored[r++];
        if (b == 3 && z1 && z2) {
            z1 = z2 = false;
            continue;
        }
        out.push_back(b);
        z2 = z1;
        z1 = b == 0;
    }
    return {true, static_cast<int32_t>(r), out};
}

int32_t unescaped_length(const Bytes& stored) {
    int32_t n = 0;
    bool z1 = false, z2 = false;
    for (uint8_t b : stored) {
        if (b == 3 && z1 && z2) {
            z1 = z2 = false;
            continue;
        }
        ++n;
        z2 = z1;
        z1 = b == 0;
    }
    return n;
}

// Bytes that end right before an inaccessible page, so that any read or write past their end
// faults in every build, not only under AddressSanitizer.
class Guarded {
public:
    explicit Guarded(std::size_t max) {
        long page = sysconf(_SC_PAGESIZE);
        room_ = (max + static_cast<std::size_t>(page) - 1) / static_cast<std::size_t>(page) *
                static_cast<std::size_t>(page);
        map_ = mmap(nullptr, room_ + static_cast<std::size_t>(page), PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map_ == MAP_FAILED) throw std::runtime_error("mmap");
        if (mprotect(static_cast<uint8_t*>(map_) + room_, static_cast<std::size_t>(page),
                     PROT_NONE) != 0)
            throw std::runtime_error("mprotect");
        total_ = room_ + static_cast<std::size_t>(page);
    }
    ~Guarded() { munmap(map_, total_); }
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;
    // The last n bytes before the guard page.
    uint8_t* tail(std::size_t n) { return static_cast<uint8_t*>(map_) + room_ - n; }

private:
    void* map_ = nullptr;
    std::size_t room_ = 0, total_ = 0;
};

Result run_guarded(EpScan scan, const Bytes& stored, int32_t size, Guarded& src, Guarded& dst) {
    uint8_t* in = src.tail(stored.size());
    if (!stored.empty()) std::memcpy(in, stored.data(), stored.size());
    uint8_t* out = dst.tail(static_cast<std::size_t>(size));
    int32_t span = size;
    bool ok = RemoveEmulationPreventionWith(scan, in, stored.size(), out, span, size);
    if (!ok) return {false, size, {}};
    return {true, span, Bytes(out, out + size)};
}

// Stored blocks with 00 00 03 placed at every position (alone, in pairs at distances that put
// both in one 32-byte step or across steps, and densely), for lengths around the steps and
// loop margins of the vector scanners. The source ends at the end of its readable bytes and
// the target holds exactly the bytes asked for, so an access past either one faults.
TEST(EmulationPrevention, EscapesAtEveryPositionAgreeWithByteByByte) {
    constexpr std::size_t kMax = 1100;
    Guarded src(kMax), dst(kMax);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 200; ++n) lengths.push_back(n);
    for (std::size_t n : {255, 256, 257, 258, 511, 512, 513, 514, 1023, 1024, 1025, 1026})
        lengths.push_back(n);

    struct Layout {
        const char* name;
        std::vector<std::size_t> gaps;  // escape positions after the first: distances to it
        std::size_t repeat;             // 0, or a period that repeats the escape to the end
    };
    const Layout layouts[] = {
        {"one", {}, 0},          {"two 3 apart", {3}, 0},   {"two 4 apart", {4}, 0},
        {"two 31 apart", {31}, 0}, {"two 32 apart", {32}, 0}, {"two 33 apart", {33}, 0},
        {"three in a step", {3, 9}, 0}, {"every 3", {}, 3},  {"every 5", {}, 5},
        {"every 64", {}, 64},
    };
    std::mt19937 rng(99);
    long checked = 0;
    for (std::size_t len : lengths) {
        for (const Layout& lay : layouts) {
            // Positions of the first 03 (it needs two zeros before it); in the long blocks,
            // only the first and last steps and the loop's margins.
            for (std::size_t first = 2; first < std::max<std::size_t>(len, 3); ++first) {
                if (len > 200 && first > 100 && first + 100 < len) first = len - 100;
                Bytes stored(len);
                for (auto& b : stored) b = static_cast<uint8_t>(0x10 + rng() % 0xE0);
                auto put = [&](std::size_t at) {
                    if (at < 2 || at >= len) return;
                    stored[at - 2] = 0;
                    stored[at - 1] = 0;
                    stored[at] = 3;
                };
                put(first);
                for (std::size_t g : lay.gaps) put(first + g);
                if (lay.repeat)
                    for (std::size_t at = first + lay.repeat; at < len; at += lay.repeat) put(at);
                int32_t out_len = unescaped_length(stored);
                // The whole block, one byte less, a third of it, and one byte too many.
                for (int32_t size : {out_len, out_len - 1, out_len / 3, out_len + 1}) {
                    if (size < 0) continue;
                    Result want = reference(stored, size);
                    for (EpScan s : kScans) {
                        if (!EpScanAvailable(s)) continue;
                        Result got = run_guarded(s, stored, size, src, dst);
                        ASSERT_EQ(got, want) << name(s) << " " << lay.name << " length " << len
                                             << " first escape " << first << " size " << size;
                        ++checked;
                    }
                }
            }
        }
    }
    EXPECT_GT(checked, 100000);
}

// Readable bytes that start right after an inaccessible page, at an offset into the page
// behind it, so that a read before the first byte faults (offset 0) or meets the zeros the
// page holds before it.
class GuardedFront {
public:
    explicit GuardedFront(std::size_t max) {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        total_ = page_ + (max + 2 * page_ - 1) / page_ * page_;
        map_ = mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map_ == MAP_FAILED) throw std::runtime_error("mmap");
        if (mprotect(map_, page_, PROT_NONE) != 0) throw std::runtime_error("mprotect");
    }
    ~GuardedFront() { munmap(map_, total_); }
    GuardedFront(const GuardedFront&) = delete;
    GuardedFront& operator=(const GuardedFront&) = delete;
    uint8_t* at(std::size_t offset) {
        uint8_t* p = static_cast<uint8_t*>(map_) + page_;
        std::memset(p, 0, total_ - page_);
        return p + offset;
    }

private:
    void* map_ = nullptr;
    std::size_t page_ = 0, total_ = 0;
};

// Blocks at every alignment of the source, up to the working block's size with an escape
// every 65 stored bytes: bytes before the block start are zeros in the caller's memory, yet
// a 03 among the first two bytes is no escape; a read before the source faults.
TEST(EmulationPrevention, EveryAlignmentOfTheSourceAndNothingReadBeforeIt) {
    constexpr std::size_t kMax = 10240 + 10240 / 64 + 64;
    GuardedFront front(kMax + 128);
    Guarded dst(kMax);
    std::mt19937 rng(2024);
    long checked = 0;
    for (std::size_t len : {1, 2, 3, 5, 63, 64, 65, 66, 127, 128, 129, 130, 131, 200, 1030, 10400}) {
        Bytes stored(len);
        for (auto& b : stored) b = static_cast<uint8_t>(0x10 + rng() % 0xE0);
        for (std::size_t at = 63; at < len; at += 65) {
            stored[at - 2] = 0;
            stored[at - 1] = 0;
            stored[at] = 3;
        }
        stored[0] = 3;
        if (len > 1) stored[1] = 3;
        if (len > 3) stored[2] = stored[3] = 0;  // an escape at 4, with zeros from the block
        if (len > 4) stored[4] = 3;
        int32_t out_len = unescaped_length(stored);
        for (std::size_t offset = 0; offset < 128; ++offset) {
            for (int32_t size : {out_len, out_len - 1, std::min(out_len, 70)}) {
                if (size < 0 || size > 10240) continue;
                Result want = reference(stored, size);
                for (EpScan s : kScans) {
                    if (!EpScanAvailable(s)) continue;
                    uint8_t* in = front.at(offset);
                    std::memcpy(in, stored.data(), stored.size());
                    uint8_t* out = dst.tail(static_cast<std::size_t>(size));
                    int32_t span = size;
                    bool ok = RemoveEmulationPreventionWith(s, in, stored.size(), out, span, 10240);
                    Result got = ok ? Result{true, span, Bytes(out, out + size)} : Result{false, size, {}};
                    ASSERT_EQ(got, want) << name(s) << " length " << len << " offset " << offset
                                         << " size " << size;
                    ++checked;
                }
            }
        }
    }
    EXPECT_GT(checked, 5000);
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

TEST(EmulationPrevention, APinnedScannerIsTheOneThatRunsAndGivesTheSameBytes) {
    // Escapes every 64 bytes through 4 KiB, as the densest encoders write them.
    Bytes plain(4096, 0x41);
    for (std::size_t i = 61; i + 2 < plain.size(); i += 64) plain[i] = plain[i + 1] = 0, plain[i + 2] = 1;
    Bytes stored;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        const std::size_t n = stored.size();
        if (n >= 2 && stored[n - 1] == 0 && stored[n - 2] == 0 && plain[i] <= 3) stored.push_back(3);
        stored.push_back(plain[i]);
    }
    const Result want = run(EpScan::Plain, stored, static_cast<int32_t>(plain.size()));
    ASSERT_TRUE(want.ok);
    ASSERT_EQ(want.out, plain);
    const EpScan best = EpScanInUse();
    for (EpScan scan : kScans) {
        EpScanPin(scan);
        EXPECT_EQ(EpScanInUse(), EpScanAvailable(scan) ? scan : EpScan::Plain) << name(scan);
        Bytes out(plain.size());
        int32_t span = static_cast<int32_t>(plain.size());
        ASSERT_TRUE(RemoveEmulationPrevention(stored.data(), stored.size(), out.data(), span,
                                              static_cast<int32_t>(out.size())));
        EXPECT_EQ(span, want.span) << name(scan);
        EXPECT_EQ(out, plain) << name(scan);
    }
    EpScanUnpin();
    EXPECT_EQ(EpScanInUse(), best);
}
