// SA_GetUserDataInfoEx per frame, beside a memcpy of the same stored block bytes:
//   (a) an H.264 old container of about 1 KiB holding one record of each decoded kind,
//   (b) a new container of 10 KiB with an emulation-prevention byte every 64 bytes, its
//       records only reported (parse only), and (b+copy) the same escapes with one of its
//       two 5000-byte records selected by the mask and copied out,
//   (c) a 64 KiB frame without user data,
//   (d) an old container with a 56-byte block, every kind into the combined record.
// The "allocs" counter is the number of heap allocations per call (it must read 0). After
// the table, each query's time is printed against the memcpy of its block. The goals: (b)
// at most 2.5 times its memcpy, (b+copy) 3.0 times, (d) twice its memcpy plus 40 ns. (b),
// (b+copy) and their memcpy are then measured again, one right after the other, in
// --rounds=N rounds (default 7), and the medians of the rounds' ratios are printed, which a
// loaded machine moves far less than any single figure. --scanner=plain|avx2|avx512 pins the
// emulation-prevention scanner the queries use (the fastest the CPU has otherwise):
//   build-bench/bench/userdata_bench --scanner=avx2
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <new>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "framekit/frame_builder.h"
#include "nebrix/userdata.h"
#include "userdata/emulation_prevention.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
std::atomic<long> g_allocations{0};
}

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

using namespace nbx::framekit;

namespace {

int quiet(int32_t, int32_t, const void*, int32_t, const UserDataFrameInfo*, void*) { return 0; }

struct Stored {
    Bytes frame;
    std::size_t block_at = 0;  // payload offset of the stored block
    std::size_t block_len = 0; // stored bytes of the block
};

// (a): one record of each decoded kind, about 1 KiB.
Stored frame_a() {
    Block b;
    b.record(USERDATA_TAG_ABSOLUTE_TIME, le32(1656000003));
    b.record(USERDATA_TAG_USER_DEFINED, Bytes(64, 'u'));
    b.record(USERDATA_TAG_VITAL_SIGNS, Bytes(120, 'v'));
    b.record(USERDATA_TAG_DEMOGRAPHICS, Bytes(100, 'd'));
    b.record(USERDATA_TAG_LPR, concat({le32(2), Bytes(240, 'p')}));
    b.record(USERDATA_TAG_OSD_EX, concat({le32(7), Bytes(24, 1), le32(20), Bytes(40, 't')}));
    b.record(USERDATA_TAG_LDC, Bytes(100, 'l'));
    b.record(USERDATA_TAG_ZF_MARK, Bytes(12, 'z'));
    b.record(USERDATA_TAG_VCA_SRC_VIDEO, Bytes(16, 's'));
    b.record(USERDATA_TAG_VCA_TIMESTAMP, le32(77));
    b.record(USERDATA_TAG_VCA_TARGET_ATTR, Bytes(64, 'a'));
    b.record(USERDATA_TAG_PTZ, Bytes(16, 'z'));
    b.record(USERDATA_TAG_REGION_LIST, concat({le16(4), Bytes(64, 9)}));
    b.record(USERDATA_TAG_SCALED_REGION_LIST, concat({le16(18), Bytes(72, 0x20)}));
    Bytes block = b.bytes();
    Stored s;
    s.frame = Frame().append(sei(Codec::H264, Container::Old, block)).pad(4000, 0x41).build();
    s.block_at = 6 + size_field(block.size()).size();
    s.block_len = escape(block).size();
    return s;
}

// (b): records whose bytes hold 00 00 01 every 64 bytes, stored as 00 00 03 01.
Stored frame_b() {
    std::mt19937 rng(7);
    Bytes data(10240 - 8 - 4 * 2);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0x10 + rng() % 0xE0);
    Block b;
    Bytes first(data.begin(), data.begin() + 5000), second(data.begin() + 5000, data.end());
    b.record(USERDATA_TAG_LAW_CASE, first).record(USERDATA_TAG_LAW_CASE, second);
    Bytes block = b.bytes();
    for (std::size_t i = 61; i + 2 < block.size(); i += 64) {
        block[i] = 0;
        block[i + 1] = 0;
        block[i + 2] = 1;
    }
    Bytes stored = escape(block);
    Stored s;
    s.frame = Frame().append(sei(Codec::H264, Container::New, block)).pad(2000, 0x41).build();
    s.block_at = 6 + size_field(block.size()).size();
    s.block_len = stored.size();
    return s;
}

// (b+copy): the escapes of (b), the second record a watermark that the mask copies out.
Stored frame_b_copy() {
    std::mt19937 rng(7);
    Bytes data(10240 - 8 - 4 * 2);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(0x10 + rng() % 0xE0);
    Block b;
    Bytes first(data.begin(), data.begin() + 5000), second(data.begin() + 5000, data.end());
    b.record(USERDATA_TAG_LAW_CASE, first).record(USERDATA_TAG_WATERMARK_VIDEO, second);
    Bytes block = b.bytes();
    for (std::size_t i = 61; i + 2 < block.size(); i += 64) {
        block[i] = 0;
        block[i + 1] = 0;
        block[i + 2] = 1;
    }
    Stored s;
    s.frame = Frame().append(sei(Codec::H264, Container::New, block)).pad(2000, 0x41).build();
    s.block_at = 6 + size_field(block.size()).size();
    s.block_len = escape(block).size();
    return s;
}

// (d): a 56-byte block, as most frames carry: the time and a short user-defined record.
Stored frame_d() {
    Block b;
    b.record(USERDATA_TAG_ABSOLUTE_TIME, le32(1656000003));
    b.record(USERDATA_TAG_USER_DEFINED, Bytes(36, 'u'));
    Bytes block = b.bytes();
    Stored s;
    s.frame = Frame().append(sei(Codec::H264, Container::Old, block)).pad(4000, 0x41).build();
    s.block_at = 6 + size_field(block.size()).size();
    s.block_len = escape(block).size();
    return s;
}

Stored frame_c() {
    Stored s;
    s.frame = Frame().pad(65536 - 32, 0x41).build();
    s.block_at = 0;
    s.block_len = s.frame.size() - 32;
    return s;
}

struct Outputs {
    UserDataOutTable table{};
    std::unique_ptr<UserDataAllInfo> all = std::make_unique<UserDataAllInfo>();
    std::unique_ptr<UserDataRegionList> regions = std::make_unique<UserDataRegionList>();
    std::unique_ptr<UserDataLprInfo> lpr = std::make_unique<UserDataLprInfo>();
    std::unique_ptr<UserDataOsdEx> osd = std::make_unique<UserDataOsdEx>();
    UserDataAbsTime abs_time{};
    UserDataUserDefine user{};
    std::unique_ptr<uint8_t[]> watermark = std::make_unique<uint8_t[]>(USERDATA_BLOCK_MAX);
    uint8_t vital[USERDATA_VITAL_SIGNS_LEN], demo[USERDATA_DEMOGRAPHICS_LEN], ldc[USERDATA_LDC_LEN],
        zf[USERDATA_ZF_MARK_LEN], ts[4], attr[256];
    Outputs() {
        std::memset(all.get(), 0, sizeof *all);
        all->tLpr.iEntryLimit = 120;
        std::memset(lpr.get(), 0, sizeof *lpr);
        lpr->iEntryLimit = 120;
        table.tOsdEx.pvBuf = osd.get();
        table.tRegionList = {sizeof(UserDataRegionList), 0, regions.get()};
        table.tAbsTime.pvBuf = &abs_time;
        table.tLpr.pvBuf = lpr.get();
        table.tDemographics.pvBuf = demo;
        table.tVitalSigns.pvBuf = vital;
        table.tLdc.pvBuf = ldc;
        table.tZFMark.pvBuf = zf;
        table.tVcaTimestampOld = {4, 0, ts};
        table.tUserDefine.pvBuf = &user;
        table.tVcaTargetAttrOld = {256, 0, attr};
        table.tWaterMarkVideo = {USERDATA_BLOCK_MAX, 0, watermark.get()};
    }
    void reset() {
        // The scaled region lists accumulate; keep every call doing the same work.
        regions->usCount1 = 0;
        table.tVcaTargetAttrOld.iLen = 256;
        table.tWaterMarkVideo.iLen = USERDATA_BLOCK_MAX;
    }
};

UserDataInParam request(const Bytes& frame, int32_t type, int32_t mask) {
    UserDataInParam in{};
    in.iSize = sizeof in;
    in.iType = type;
    in.pFrmHeader = frame.data();
    in.iFrameLen = static_cast<int32_t>(frame.size());
    in.iEncode = USERDATA_ENCODE_H264;
    in.pfnCallback = &quiet;
    in.iTypeMask = mask;
    return in;
}

void run_query(benchmark::State& state, const Stored& s, int32_t type, int32_t mask, int32_t expect) {
    Outputs out;
    UserDataInParam in = request(s.frame, type, mask);
    void* buf = mask > 0 ? static_cast<void*>(&out.table) : static_cast<void*>(out.all.get());
    int32_t len = mask > 0 ? static_cast<int32_t>(sizeof out.table) : static_cast<int32_t>(sizeof *out.all);
    if (SA_GetUserDataInfoEx(&in, sizeof in, buf, len) != expect) {
        state.SkipWithError("unexpected result");
        return;
    }
    long before = g_allocations.load();
    for (auto _ : state) {
        out.reset();
        benchmark::DoNotOptimize(SA_GetUserDataInfoEx(&in, sizeof in, buf, len));
        benchmark::ClobberMemory();
    }
    state.counters["allocs"] = benchmark::Counter(static_cast<double>(g_allocations.load() - before),
                                                  benchmark::Counter::kAvgIterations);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.block_len));
}

void run_memcpy(benchmark::State& state, const Stored& s) {
    const uint8_t* src = s.frame.data() + 32 + s.block_at;
    auto dst = std::make_unique<uint8_t[]>(s.block_len + 64);
    for (auto _ : state) {
        std::memcpy(dst.get(), src, s.block_len);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.block_len));
}

const Stored& b_frame() {
    static const Stored s = frame_b();
    return s;
}

// The emulation-prevention removal of (b) alone, by scanner. The argument places the target
// relative to the source modulo 4 KiB: 256 puts it a little ahead, where stores stall the
// loads that follow them at the same low address bits; the query's working block sits 2048
// away (the 2048 rows).
void run_scan(benchmark::State& state, nbx::userdata::EpScan scan) {
    const Stored& s = b_frame();
    if (!nbx::userdata::EpScanAvailable(scan)) {
        state.SkipWithError("scanner not available on this machine");
        return;
    }
    const uint8_t* src = s.frame.data() + 32 + s.block_at;
    auto buf = std::make_unique<uint8_t[]>(USERDATA_BLOCK_MAX + 8192);
    // The target's place relative to the source, modulo the 4 KiB the CPU compares when it
    // checks loads against earlier stores.
    uint8_t* dst = buf.get() + ((reinterpret_cast<uintptr_t>(src) - reinterpret_cast<uintptr_t>(buf.get()) + static_cast<uintptr_t>(state.range(0))) & 4095);
    int32_t want = 10240;
    for (auto _ : state) {
        int32_t size = want;
        benchmark::DoNotOptimize(nbx::userdata::RemoveEmulationPreventionWith(
            scan, src, s.block_len, dst, size, USERDATA_BLOCK_MAX));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.block_len));
}

const Stored& a() { static const Stored s = frame_a(); return s; }
const Stored& b() { return b_frame(); }
const Stored& c() { static const Stored s = frame_c(); return s; }
const Stored& b_copy() { static const Stored s = frame_b_copy(); return s; }
const Stored& d() { static const Stored s = frame_d(); return s; }

void BM_a_OldContainerEveryKind_Mask(benchmark::State& st) { run_query(st, a(), 0, 0x7FFFFFFF, 0); }
void BM_a_OldContainerEveryKind_Combined(benchmark::State& st) { run_query(st, a(), 255, 0, 0); }
void BM_a_memcpy(benchmark::State& st) { run_memcpy(st, a()); }
void BM_b_NewContainer10KiBEscapes_Mask(benchmark::State& st) { run_query(st, b(), 0, 1 << 28, 0); }
void BM_b_memcpy(benchmark::State& st) { run_memcpy(st, b()); }
void BM_bcopy_NewContainer10KiBEscapes_CopyOut(benchmark::State& st) {
    run_query(st, b_copy(), 0, 1 << USERDATA_KIND_WATERMARK_VIDEO, 0);
}
void BM_bcopy_memcpy(benchmark::State& st) { run_memcpy(st, b_copy()); }
void BM_d_OldContainer56Bytes_Combined(benchmark::State& st) { run_query(st, d(), 255, 0, 0); }
void BM_d_memcpy(benchmark::State& st) { run_memcpy(st, d()); }
void BM_b_RemoveEscapes_Plain(benchmark::State& st) { run_scan(st, nbx::userdata::EpScan::Plain); }
void BM_b_RemoveEscapes_Avx2(benchmark::State& st) { run_scan(st, nbx::userdata::EpScan::Avx2); }
void BM_b_RemoveEscapes_Avx512(benchmark::State& st) { run_scan(st, nbx::userdata::EpScan::Avx512); }
void BM_c_Frame64KiBNoUserData_Type(benchmark::State& st) { run_query(st, c(), 255, 0, 0); }
void BM_c_Frame64KiBNoUserData_Mask(benchmark::State& st) { run_query(st, c(), 0, 1, SA_USERDATA_UNUSABLE); }
void BM_c_memcpy(benchmark::State& st) { run_memcpy(st, c()); }

BENCHMARK(BM_a_OldContainerEveryKind_Mask);
BENCHMARK(BM_a_OldContainerEveryKind_Combined);
BENCHMARK(BM_a_memcpy);
BENCHMARK(BM_b_NewContainer10KiBEscapes_Mask);
BENCHMARK(BM_b_memcpy);
BENCHMARK(BM_bcopy_NewContainer10KiBEscapes_CopyOut);
BENCHMARK(BM_bcopy_memcpy);
BENCHMARK(BM_b_RemoveEscapes_Plain)->Arg(0)->Arg(64)->Arg(256)->Arg(1024)->Arg(2048)->Arg(4000);
BENCHMARK(BM_b_RemoveEscapes_Avx2)->Arg(0)->Arg(64)->Arg(256)->Arg(1024)->Arg(2048)->Arg(4000);
BENCHMARK(BM_b_RemoveEscapes_Avx512)->Arg(0)->Arg(64)->Arg(256)->Arg(1024)->Arg(2048)->Arg(4000);
BENCHMARK(BM_c_Frame64KiBNoUserData_Type);
BENCHMARK(BM_c_Frame64KiBNoUserData_Mask);
BENCHMARK(BM_c_memcpy);
BENCHMARK(BM_d_OldContainer56Bytes_Combined);
BENCHMARK(BM_d_memcpy);

// Keeps each run's time per iteration so that the ratios can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    explicit RatioReporter(bool print = true) : print_(print) {}
    bool ReportContext(const Context& context) override {
        return print_ ? ConsoleReporter::ReportContext(context) : true;
    }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs)
            if (!r.error_occurred && r.run_type == Run::RT_Iteration)
                ns_[r.benchmark_name()] = r.GetAdjustedRealTime() *
                                          benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
                                          benchmark::GetTimeUnitMultiplier(r.time_unit);
        if (print_) ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        if (print_) ConsoleReporter::Finalize();
    }
    bool has(const std::string& name) const { return ns_.count(name) != 0; }
    double ns(const std::string& name) const {
        auto it = ns_.find(name);
        return it == ns_.end() ? 0 : it->second;
    }
    void ratio(const char* what, const std::string& num, const std::string& den) const {
        auto n = ns_.find(num), d = ns_.find(den);
        if (n == ns_.end() || d == ns_.end() || d->second <= 0) return;
        std::printf("%-44s %9.1f ns / %8.1f ns memcpy = %5.2fx\n", what, n->second, d->second,
                    n->second / d->second);
    }

private:
    bool print_;
    std::map<std::string, double> ns_;
};

const char* scan_name(nbx::userdata::EpScan scan) {
    using nbx::userdata::EpScan;
    return scan == EpScan::Avx512 ? "Avx512" : scan == EpScan::Avx2 ? "Avx2" : "Plain";
}

const char* best_scan_name() {
    using nbx::userdata::EpScan;
    using nbx::userdata::EpScanAvailable;
    return scan_name(EpScanAvailable(EpScan::Avx512) ? EpScan::Avx512
                     : EpScanAvailable(EpScan::Avx2) ? EpScan::Avx2
                                                     : EpScan::Plain);
}

std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("model name", 0) == 0) {
            auto colon = line.find(':');
            if (colon != std::string::npos) return line.substr(colon + 2);
        }
    return "unknown";
}

double median_of(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A query and its memcpy, one right after the other, `rounds` times; prints each round and
// the median of the ratios.
void rounds_of(const char* what, const std::string& query, const std::string& copy, int rounds,
               double goal) {
    std::vector<double> ratios;
    std::printf("\n%s in rounds, each the query and then its memcpy:\n", what);
    for (int i = 0; i < rounds; ++i) {
        RatioReporter quiet(false);
        benchmark::RunSpecifiedBenchmarks(&quiet, "^(" + query + "|" + copy + ")$");
        double q = quiet.ns(query), m = quiet.ns(copy);
        if (q <= 0 || m <= 0) return;
        ratios.push_back(q / m);
        std::printf("  round %d: %9.1f ns / %8.1f ns memcpy = %5.2fx\n", i + 1, q, m, q / m);
    }
    if (ratios.empty()) return;
    std::printf("%s: median of %zu rounds = %.2fx memcpy (goal <= %.1fx)\n", what,
                ratios.size(), median_of(ratios), goal);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    int rounds = 7;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--rounds=", 9) == 0) {
            rounds = std::atoi(argv[i] + 9);
        } else if (std::strncmp(argv[i], "--scanner=", 10) == 0) {
            using nbx::userdata::EpScan;
            const std::string want = argv[i] + 10;
            const EpScan scan = want == "avx512" ? EpScan::Avx512
                                : want == "avx2" ? EpScan::Avx2
                                                 : EpScan::Plain;
            if (want != "avx512" && want != "avx2" && want != "plain") {
                std::fprintf(stderr, "--scanner: plain, avx2 or avx512\n");
                return 1;
            }
            if (!nbx::userdata::EpScanAvailable(scan)) {
                std::fprintf(stderr, "--scanner=%s: this CPU does not run it\n", want.c_str());
                return 1;
            }
            nbx::userdata::EpScanPin(scan);
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    const char* scanner = scan_name(nbx::userdata::EpScanInUse());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nCPU: %s; the queries' scanner: %s (best here: %s)\n", cpu_model().c_str(),
                scanner, best_scan_name());
    std::printf("per frame against a memcpy of the same stored block bytes:\n");
    reporter.ratio("(a) old container, every kind, mask", "BM_a_OldContainerEveryKind_Mask",
                   "BM_a_memcpy");
    reporter.ratio("(a) old container, every kind, combined", "BM_a_OldContainerEveryKind_Combined",
                   "BM_a_memcpy");
    reporter.ratio("(b) 10 KiB, escapes, parse only (goal <= 2.5x)",
                   "BM_b_NewContainer10KiBEscapes_Mask", "BM_b_memcpy");
    reporter.ratio("(b+copy) 10 KiB, escapes, copy out (goal <= 3x)",
                   "BM_bcopy_NewContainer10KiBEscapes_CopyOut", "BM_bcopy_memcpy");
    const std::string removal = std::string("BM_b_RemoveEscapes_") + scanner + "/2048";
    reporter.ratio(("(b) escape removal alone, " + std::string(scanner)).c_str(), removal,
                   "BM_b_memcpy");
    reporter.ratio("(c) 64 KiB without user data, type", "BM_c_Frame64KiBNoUserData_Type",
                   "BM_c_memcpy");
    if (reporter.has("BM_d_OldContainer56Bytes_Combined") && reporter.has("BM_d_memcpy")) {
        const double q = reporter.ns("BM_d_OldContainer56Bytes_Combined");
        const double m = reporter.ns("BM_d_memcpy");
        std::printf("%-44s %9.1f ns against 2 x %.1f ns memcpy + 40 ns = %.1f ns: %s\n",
                    "(d) 56-byte block, combined", q, m, 2 * m + 40,
                    q <= 2 * m + 40 ? "within" : "over");
    }
    if (rounds > 0 && reporter.has("BM_b_NewContainer10KiBEscapes_Mask"))
        rounds_of("(b) 10 KiB, escapes, parse only", "BM_b_NewContainer10KiBEscapes_Mask",
                  "BM_b_memcpy", rounds, 2.5);
    if (rounds > 0 && reporter.has("BM_bcopy_NewContainer10KiBEscapes_CopyOut"))
        rounds_of("(b+copy) 10 KiB, escapes, copy out", "BM_bcopy_NewContainer10KiBEscapes_CopyOut",
                  "BM_bcopy_memcpy", rounds, 3.0);
    benchmark::Shutdown();
    return 0;
}
