// Per-frame decryption against OpenSSL's EVP doing the same work and against the same work
// done with the AES instructions and nothing else, the whole-buffer transform against memcpy. Prints the ratios at the end:
//   build-bench/bench/stream_bench
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "nebrix/stream.h"
#include "stream/aes.h"

namespace {

using nbx::stream::AesPath;

constexpr uint8_t kKey[] = "bench-key-5";  // 11 bytes, padded with 0xFF
// The array also holds the string's terminating zero, so sizeof kKey is 12; this length leaves the
// zero out.
constexpr int kKeyLen = 11;
constexpr int32_t kFrameNo = 0x1234;

// Stores the value in the machine's own byte order; memcpy makes that valid whatever the alignment
// of p.
void put_u32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// An encrypted frame of frame_len bytes: header, then a span that decrypts to a start code.
std::vector<uint8_t> encrypted_frame(int frame_len) {
    // frame_len must be at least 96, because the span transformed below covers bytes 32 to 95 and
    // restore() copies the first 96.
    std::vector<uint8_t> f(static_cast<std::size_t>(frame_len), 0);
    put_u32(&f[4], static_cast<uint32_t>(frame_len));
    put_u32(&f[12], static_cast<uint32_t>(kFrameNo));
    put_u32(&f[20], static_cast<uint32_t>(frame_len - 32));
    f[30] = 2;  // encrypted
    // The product is cut to its low byte: i = 32 gives 224, i = 37 gives 259 and so 3.
    for (int i = 32; i < frame_len; ++i) f[i] = static_cast<uint8_t>(i * 7);
    f[32] = 0, f[33] = 0, f[34] = 0, f[35] = 1;
    // The cipher XORs a keystream onto the data, so decrypting the plain span encrypts it, and
    // doing so again with the same key and frame number brings the start code back. This has to
    // come after the start code is written.
    SA_DecryptAES(&f[32], 64, kFrameNo, kKey, kKeyLen);
    return f;
}

// Enough copies of a frame that decrypting them all takes a while; they are restored, with
// the clock stopped, once every copy has been used.
struct FramePool {
    // About 4 MiB of frames, but at least 16 of them: 96-byte frames give 43690 copies, 65536-byte
    // frames give 64.
    explicit FramePool(int frame_len)
        : original(encrypted_frame(frame_len)),
          copies(static_cast<std::size_t>(std::max(16, (4 << 20) / frame_len)), original) {}
    // Only the 32-byte header and the 64-byte span are copied back, so restoring a 64 KiB frame
    // costs no more than restoring a short one.
    void restore() {
        for (auto& c : copies) std::memcpy(c.data(), original.data(), 96);
    }
    // Must stay declared before copies: members are initialized in declaration order, and copies
    // is filled from this one.
    std::vector<uint8_t> original;
    std::vector<std::vector<uint8_t>> copies;
};

// Hands fn a frame it has not yet touched on every iteration, since decrypting changes the frame
// in place. fn runs inside the timed loop, so it should hold nothing but the work to be measured.
template <typename Fn>
void run_pooled(benchmark::State& state, FramePool& pool, Fn&& fn) {
    std::size_t i = 0;
    for (auto _ : state) {
        // Tested before the frame is used, so the index stays in range: with 64 copies, the 65th
        // iteration restores the pool and starts again at copy 0.
        if (i == pool.copies.size()) {
            state.PauseTiming();
            pool.restore();
            i = 0;
            state.ResumeTiming();
        }
        fn(pool.copies[i++]);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DecryptOneFrame(benchmark::State& state, AesPath path) {
    nbx::stream::aes_force_path(path);
    FramePool pool(static_cast<int>(state.range(0)));
    bool ok = true;
    run_pooled(state, pool, [&](std::vector<uint8_t>& f) {
        // One failed frame keeps ok false for the rest of the run; it is reported after the loop,
        // so the timed part has no error branch.
        ok &= SA_DecryptOneFrame(f.data(), static_cast<int32_t>(f.size()), kKey, kKeyLen) == 0;
    });
    // The forced path would otherwise carry over into the benchmarks that follow and into the path
    // main prints at the end.
    nbx::stream::aes_force_path(AesPath::automatic);
    if (!ok) state.SkipWithError("decryption failed");
}

// What the frame cipher costs done with OpenSSL: the key block made and set up, one block
// of the counter encrypted, the keystream combined with the 64-byte span.
void BM_OpenSslFrame(benchmark::State& state) {
    // Fetched once, outside the timed loop, so the cost of looking up the algorithm is not charged
    // to the frames.
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    FramePool pool(static_cast<int>(state.range(0)));
    // Bound to the cipher once; each frame then only sets the key, EVP's cheapest re-key.
    bool ok = EVP_EncryptInit_ex2(ctx, cipher, nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    run_pooled(state, pool, [&](std::vector<uint8_t>& f) {
        uint8_t key_block[16], counter[16] = {}, ks[16];
        // The key block is the 11 key bytes followed by five bytes of 0xFF.
        std::memset(key_block, 0xFF, 16);
        std::memcpy(key_block, kKey, kKeyLen);
        // The frame number from offset 12 fills the first four counter bytes; the other twelve
        // stay zero.
        std::memcpy(counter, &f[12], 4);
        int n = 0;
        ok &= EVP_EncryptInit_ex2(ctx, nullptr, key_block, nullptr, nullptr) == 1;
        ok &= EVP_EncryptUpdate(ctx, ks, &n, counter, 16) == 1;
        uint8_t* span = &f[32];
        // One 16-byte keystream block serves the whole span: i & 15 wraps, so it is applied four
        // times over 64 bytes.
        for (int i = 0; i < 64; ++i) span[i] ^= ks[i & 15];
        // Clears the two low bits, which turns the 2 set by encrypted_frame into 0.
        f[30] &= 0xFC;
    });
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    if (!ok) state.SkipWithError("EVP failed");
}

// The floor for the same work on this processor: the key expanded with the AES instructions
// (the running XOR of each round key in two steps), the counter encrypted, the keystream
// combined with the span in vector registers and the flag cleared; none of the frame
// checks, and the key block made once rather than from the caller's key for each frame.
__attribute__((target("aes,sse2"))) inline __m128i limit_round_key(__m128i key, __m128i assist) {
    assist = _mm_shuffle_epi32(assist, 0xFF);
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 8));
    return _mm_xor_si128(key, assist);
}

__attribute__((target("aes,sse2"))) void aesni_limit_frame(uint8_t* f) {
    static const std::array<uint8_t, 16> key_block = [] {
        std::array<uint8_t, 16> b;
        b.fill(0xFF);
        std::memcpy(b.data(), kKey, kKeyLen);
        return b;
    }();
    // The counter straight into a register: a block assembled in memory and loaded back
    // whole would wait for the store forwarding.
    int32_t counter;
    std::memcpy(&counter, f + 12, 4);
    __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key_block.data()));
    __m128i b = _mm_xor_si128(_mm_cvtsi32_si128(counter), k);
#define LIMIT_ROUND(rcon)                                          \
    k = limit_round_key(k, _mm_aeskeygenassist_si128(k, rcon));     \
    b = _mm_aesenc_si128(b, k)
    LIMIT_ROUND(0x01);
    LIMIT_ROUND(0x02);
    LIMIT_ROUND(0x04);
    LIMIT_ROUND(0x08);
    LIMIT_ROUND(0x10);
    LIMIT_ROUND(0x20);
    LIMIT_ROUND(0x40);
    LIMIT_ROUND(0x80);
    LIMIT_ROUND(0x1B);
#undef LIMIT_ROUND
    k = limit_round_key(k, _mm_aeskeygenassist_si128(k, 0x36));
    b = _mm_aesenclast_si128(b, k);
    auto* span = reinterpret_cast<__m128i*>(f + 32);
    for (int i = 0; i < 4; ++i)
        _mm_storeu_si128(span + i, _mm_xor_si128(_mm_loadu_si128(span + i), b));
    f[30] &= 0xFC;
}

void BM_AesNiLimitFrame(benchmark::State& state) {
    if (!nbx::stream::aesni_supported()) {
        state.SkipWithError("no AES instructions on this processor");
        return;
    }
    FramePool pool(static_cast<int>(state.range(0)));
    run_pooled(state, pool, [&](std::vector<uint8_t>& f) {
        aesni_limit_frame(f.data());
        benchmark::ClobberMemory();
    });
}

void BM_MemcpySpan(benchmark::State& state) {
    FramePool pool(static_cast<int>(state.range(0)));
    uint8_t out[64];
    run_pooled(state, pool, [&](std::vector<uint8_t>& f) {
        std::memcpy(out, &f[32], 64);
        // Nothing reads out afterwards, so without this the compiler could drop the copy.
        benchmark::DoNotOptimize(out);
    });
}

void BM_DecryptAES(benchmark::State& state, AesPath path) {
    nbx::stream::aes_force_path(path);
    std::vector<uint8_t> buf(static_cast<std::size_t>(state.range(0)), 0x5C);
    for (auto _ : state) {
        SA_DecryptAES(buf.data(), static_cast<int32_t>(buf.size()), kFrameNo, kKey, kKeyLen);
        benchmark::ClobberMemory();
    }
    nbx::stream::aes_force_path(AesPath::automatic);
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_MemcpyBuffer(benchmark::State& state) {
    std::vector<uint8_t> src(static_cast<std::size_t>(state.range(0)), 0x5C), dst(src.size());
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), src.size());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

// Keeps each benchmark's time per iteration (ns) so the ratios can be printed afterwards.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    RatioReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& r : runs) {
            if (r.error_occurred) continue;
            // The reported time is in the benchmark's own unit and the multiplier is units per
            // second: 2 µs becomes 2 * 1e9 / 1e6 = 2000 ns.
            double ns =
                r.GetAdjustedRealTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
            // With --benchmark_repetitions the median of the repetitions is the figure.
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
                medians_[r.run_name.str()] = ns;
            else if (r.run_type == Run::RT_Iteration)
                times_[r.run_name.str()].push_back(ns);
        }
    }
    // Prefers the median the benchmark library computed and otherwise sorts the single runs,
    // taking the upper middle of an even count (the third of four). Returns 0 for a name with no
    // result, which print_ratio shows as n/a.
    double median(const std::string& name) const {
        if (auto m = medians_.find(name); m != medians_.end()) return m->second;
        auto it = times_.find(name);
        if (it == times_.end() || it->second.empty()) return 0;
        auto v = it->second;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    // A ratio below 1 means that ours took less time than the reference.
    void print_ratio(const char* label, const std::string& ours, const std::string& ref) const {
        double a = median(ours), b = median(ref);
        if (a > 0 && b > 0)
            std::printf("%-52s %6.3f  (%.1f ns / %.1f ns)\n", label, a / b, a, b);
        else
            std::printf("%-52s n/a (run both %s and %s)\n", label, ours.c_str(), ref.c_str());
    }

private:
    std::map<std::string, std::vector<double>> times_;
    std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
    for (int len : {96, 65536}) {
        benchmark::RegisterBenchmark("SA_DecryptOneFrame", BM_DecryptOneFrame, AesPath::automatic)
            ->Arg(len);
        benchmark::RegisterBenchmark("SA_DecryptOneFrame_tables", BM_DecryptOneFrame,
                                     AesPath::table)
            ->Arg(len);
        benchmark::RegisterBenchmark("OpenSSL_EVP_frame", BM_OpenSslFrame)->Arg(len);
        benchmark::RegisterBenchmark("AES_NI_limit_frame", BM_AesNiLimitFrame)->Arg(len);
        benchmark::RegisterBenchmark("memcpy_span", BM_MemcpySpan)->Arg(len);
    }
    benchmark::RegisterBenchmark("SA_DecryptAES", BM_DecryptAES, AesPath::automatic)->Arg(1 << 20);
    benchmark::RegisterBenchmark("SA_DecryptAES_tables", BM_DecryptAES, AesPath::table)
        ->Arg(1 << 20);
    benchmark::RegisterBenchmark("memcpy_buffer", BM_MemcpyBuffer)->Arg(1 << 20);

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    std::printf("\nAES path in use: %s\n",
                nbx::stream::aes_active_path() == AesPath::aesni ? "AES instructions" : "tables");
    reporter.print_ratio("ratio ours/AES-NI limit, per frame, 96 bytes (goal <= 1.1):",
                         "SA_DecryptOneFrame/96", "AES_NI_limit_frame/96");
    reporter.print_ratio("ratio ours/OpenSSL, per frame, 96 bytes (goal <= 0.3):",
                         "SA_DecryptOneFrame/96", "OpenSSL_EVP_frame/96");
    reporter.print_ratio("ratio ours/OpenSSL, per frame, 64 KiB:", "SA_DecryptOneFrame/65536",
                         "OpenSSL_EVP_frame/65536");
    reporter.print_ratio("ratio tables only/OpenSSL, per frame, 96 bytes:",
                         "SA_DecryptOneFrame_tables/96", "OpenSSL_EVP_frame/96");
    reporter.print_ratio("ratio tables only/OpenSSL, per frame, 64 KiB:",
                         "SA_DecryptOneFrame_tables/65536", "OpenSSL_EVP_frame/65536");
    reporter.print_ratio("ratio SA_DecryptAES/memcpy, 1 MiB:", "SA_DecryptAES/1048576",
                         "memcpy_buffer/1048576");
    return 0;
}
