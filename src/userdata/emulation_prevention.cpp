#include "userdata/emulation_prevention.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define NBX_EP_X86 1
#endif

namespace nbx::userdata {

int32_t MemSearch(const uint8_t* bytes, int32_t len, const uint8_t* pattern,
                  int32_t pattern_len) {
    if (!bytes || !pattern || pattern_len <= 0 || len < pattern_len) return -1;
    // A few dozen bytes (the container patterns are looked for at a payload's start) are
    // searched in place: two library calls cost more than the search.
    if (len <= 96) {
        for (int32_t at = 0; at <= len - pattern_len; ++at) {
            if (bytes[at] != pattern[0]) continue;
            int32_t i = 1;
            while (i < pattern_len && bytes[at + i] == pattern[i]) ++i;
            if (i == pattern_len) return at;
        }
        return -1;
    }
    const uint8_t* p = bytes;
    const uint8_t* last = bytes + (len - pattern_len);
    while (p <= last) {
        const void* hit = std::memchr(p, pattern[0], static_cast<std::size_t>(last - p) + 1);
        if (!hit) return -1;
        p = static_cast<const uint8_t*>(hit);
        if (std::memcmp(p, pattern, static_cast<std::size_t>(pattern_len)) == 0)
            return static_cast<int32_t>(p - bytes);
        ++p;
    }
    return -1;
}

namespace {

constexpr uint8_t kEscape[3] = {0, 0, 3};

// The search-and-copy loop: find 00 00 03 within the stored span known so far, keep the
// two zeros, skip the 03, and let the span grow by one for each byte skipped.
bool remove_plain(const uint8_t* src, std::size_t src_len, uint8_t* dst, int32_t& size,
                  int32_t capacity) {
    int64_t span = size;
    int64_t r = 0, w = 0;
    if (span > static_cast<int64_t>(src_len)) return false;
    while (r + 3 <= span) {
        int32_t off = MemSearch(src + r, static_cast<int32_t>(span - r), kEscape, 3);
        if (off < 0 || w + off > capacity) break;
        ++span;
        if (span > static_cast<int64_t>(src_len)) return false;
        std::memcpy(dst + w, src + r, static_cast<std::size_t>(off) + 2);
        w += off + 2;
        r += off + 3;
    }
    if (span > r) std::memcpy(dst + w, src + r, static_cast<std::size_t>(span - r));
    size = static_cast<int32_t>(span);
    return true;
}

#ifdef NBX_EP_X86
// The AVX2 scanner's general step and its finish work on bit masks of 64 source bytes, bit i
// for byte i: z marks the zeros, t the 03s. A byte at p is an emulation-prevention byte
// exactly when it is 03 and the two source bytes before it are zeros: those zeros are kept
// (only 03s are dropped) and a dropped 03 is no zero, so the stored bytes alone decide,
// without regard to earlier escapes. The two zero bits before a step come from the step
// before (none before the block start).
inline uint64_t escapes_in_step(uint64_t z, uint64_t t, uint64_t prev_z) {
    return t & (z << 1 | prev_z >> 63) & (z << 2 | prev_z >> 62);
}

// Zero and 03 masks of the 64 bytes at s.
inline void step_masks(const uint8_t* s, uint64_t& z, uint64_t& t) {
    const __m128i zero = _mm_setzero_si128(), three = _mm_set1_epi8(3);
    z = t = 0;
    for (int i = 0; i < 4; ++i) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * i));
        z |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, zero))))
             << (16 * i);
        t |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, three))))
             << (16 * i);
    }
}

// Writes the 64 bytes at s less those at the bits of `escapes` to d and returns how many
// that are. Each run between escapes is copied as 64 bytes, so loads reach up to 128 bytes
// past s and stores up to 128 bytes past d; the bytes past the returned count are garbage.
inline std::size_t compact_step(const uint8_t* s, uint8_t* d, uint64_t escapes) {
    std::memcpy(d, s, 64);
    uint8_t* o = d;
    const uint8_t* from = s;
    do {
        const uint8_t* at = s + __builtin_ctzll(escapes);
        escapes &= escapes - 1;
        o += at - from;
        from = at + 1;
        std::memcpy(o, from, 64);
    } while (escapes);
    return static_cast<std::size_t>(o - d) + static_cast<std::size_t>(s + 64 - from);
}

// n bytes (at most 256) with overlapping loads and stores that stay within [0, n) of both.
__attribute__((target("avx2"))) inline void copy_short(uint8_t* d, const uint8_t* s,
                                                       std::size_t n) {
    if (n >= 32) {
        // The empty asm keeps the compiler from turning the loop back into a string copy.
        for (std::size_t i = 0; i + 32 < n; i += 32) {
            asm("" : "+r"(i));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + i),
                                _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i)));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + n - 32),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + n - 32)));
    } else if (n >= 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - 16));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n - 16), b);
    } else if (n >= 8) {
        uint64_t a, b;
        std::memcpy(&a, s, 8);
        std::memcpy(&b, s + n - 8, 8);
        std::memcpy(d, &a, 8);
        std::memcpy(d + n - 8, &b, 8);
    } else if (n >= 4) {
        uint32_t a, b;
        std::memcpy(&a, s, 4);
        std::memcpy(&b, s + n - 4, 4);
        std::memcpy(d, &a, 4);
        std::memcpy(d + n - 4, &b, 4);
    } else {
        for (std::size_t i = 0; i < n; ++i) d[i] = s[i];
    }
}

// The last bytes, after a vector loop has stopped at its margins: the rest of the source
// that can matter goes through buffers on the stack, so the 64-byte steps never touch
// memory past the caller's source or target. r, w: bytes consumed and written so far;
// prev_z: zero mask of the 64 source bytes before r (0 at the block start). Only the AVX2
// scanner calls it, on processors that all have POPCNT. A small block goes through here
// whole: the copies are made without string instructions, whose start-up costs more than
// such a block.
__attribute__((target("avx2,popcnt"))) bool finish_steps(const uint8_t* src, std::size_t src_len,
                                                         uint8_t* dst, std::size_t want, std::size_t r,
                                                         std::size_t w, uint64_t prev_z,
                                                         int32_t& size) {
    std::size_t need = want - w;
    if (need == 0) {
        size = static_cast<int32_t>(r);
        return true;
    }
    // An escape needs two zeros of its own before it, so at most one byte in three is
    // dropped: 3/2 of `need` stored bytes give `need` bytes whatever they hold.
    constexpr std::size_t kMaxNeed = 127;  // the vector loops stop within this of `want`
    constexpr std::size_t kIn = 256;
    std::size_t n = src_len - r;
    if (need <= kMaxNeed) n = std::min(n, need + need / 2 + 1);
    if (n > kIn - 64) return false;  // cannot happen: the loops stop within 128 of src_len
    // The steps read up to 128 bytes from the start of the last, which starts before n, and
    // write up to 128 bytes past the bytes made. Where the caller's source reaches that far
    // (a small block in a frame, most of all) it is read in place, otherwise from a copy on
    // the stack padded with zeros; the bytes made go through a buffer on the stack, unless
    // the first step alone makes them without an escape. Staging what needs none would cost
    // more than a small block: loads that span several of the stores just made wait for
    // them to reach the cache.
    const std::size_t looked_at = (n + 63) / 64 * 64 + 64;
    alignas(32) uint8_t in_buf[kIn + 128];
    alignas(32) uint8_t out_buf[kIn + 128];
    const uint8_t* in = src + r;
    if (src_len - r < looked_at) {
        for (std::size_t i = 0; i < kIn + 64; i += 32) {
            asm("" : "+r"(i));  // vector stores, not a string store
            _mm256_store_si256(reinterpret_cast<__m256i*>(in_buf + i), _mm256_setzero_si256());
        }
        copy_short(in_buf, src + r, n);
        in = in_buf;
    }
    uint8_t* const out = out_buf;
    std::size_t made = 0;
    for (std::size_t c = 0; c < n; c += 64) {
        uint64_t z, t;
        step_masks(in + c, z, t);
        // Bytes past n (zeros, or the caller's bytes beyond those that can matter) only
        // decide bytes after the last one taken.
        uint64_t esc = escapes_in_step(z, t, prev_z);
        prev_z = z;
        std::size_t valid = std::min<std::size_t>(64, n - c);
        uint64_t kept = ~esc & (valid == 64 ? ~uint64_t{0} : (uint64_t{1} << valid) - 1);
        std::size_t count = static_cast<std::size_t>(__builtin_popcountll(kept));
        if (made + count >= need) {
            // Down to the (need - made)-th kept byte: whole bytes of the mask first.
            std::size_t k = need - made;
            unsigned base = 0;
            for (;;) {
                const auto in_byte = static_cast<std::size_t>(__builtin_popcountll(kept & 0xFF));
                if (in_byte >= k) break;
                k -= in_byte;
                kept >>= 8;
                base += 8;
            }
            for (; k > 1; --k) kept &= kept - 1;
            if (made == 0 && !esc) {
                copy_short(dst + w, in + c, need);
            } else {
                if (esc) compact_step(in + c, out + made, esc);
                else std::memcpy(out + made, in + c, 64);
                copy_short(dst + w, out, need);
            }
            size = static_cast<int32_t>(r + c + base +
                                        static_cast<std::size_t>(__builtin_ctzll(kept)) + 1);
            return true;
        }
        if (esc) compact_step(in + c, out + made, esc);
        else std::memcpy(out + made, in + c, 64);
        made += count;
    }
    return false;
}

// The AVX2 scanner works in steps of 64 target bytes rather than 64 stored ones, so that
// with the target 32-byte aligned no store splits a cache line; the loads from the source
// are unaligned instead, which costs far less. r, w: stored bytes consumed and target bytes
// written; each step needs 128 stored bytes from r.

// 64 clear bytes, then 64 set: the 64 bytes from kFrom + 64 - i select the lanes from i on.
alignas(64) constexpr uint8_t kFrom[128] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
};

// A step whose 64 stored bytes hold no 03, or a single 03 and none right after them: 03 is
// rare in a block, so the bytes are searched for 03 alone, and a single 03 is checked
// against the two bytes before it in the source (r >= 2: there are two). With it an
// escape, the step takes 65 stored bytes, those from the escape on from loads one byte
// further on. Returns the stored bytes taken, or 0, with nothing written, for any other
// step.
__attribute__((target("avx2"), always_inline)) inline std::size_t avx2_simple_step(
    const uint8_t* s, uint8_t* d, __m256i three) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32));
    uint64_t t = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, three))) |
                 static_cast<uint64_t>(static_cast<uint32_t>(
                     _mm256_movemask_epi8(_mm256_cmpeq_epi8(b, three))))
                     << 32;
    std::size_t took = 64;
    if (t) {
        if ((t & (t - 1)) != 0 || s[64] == 3) return 0;
        // t is not zero where ctz is taken, so no BMI instruction is needed: only AVX2 is
        // checked for.
        unsigned p = static_cast<unsigned>(__builtin_ctzll(t));
        uint16_t before2;
        std::memcpy(&before2, s + p - 2, 2);
        if (before2 == 0) {
            const uint8_t* from = kFrom + 64 - p;
            __m256i na = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 1));
            __m256i nb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 33));
            a = _mm256_blendv_epi8(a, na,
                                   _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)));
            b = _mm256_blendv_epi8(
                b, nb, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 32)));
            took = 65;
        }
    }
    _mm256_store_si256(reinterpret_cast<__m256i*>(d), a);
    _mm256_store_si256(reinterpret_cast<__m256i*>(d + 32), b);
    return took;
}

// Any step: the escapes among the 128 stored bytes from r, then for each in turn the target
// bytes from its place on are taken from one stored byte further on. j escapes dropped so
// far: the next one at stored offset e lands on target byte e - j. At most 33 escapes fit
// before the 64th target byte (each follows two kept zeros), so the 128 bytes cover it.
// r: the stored bytes before s. Returns the stored bytes taken.
__attribute__((target("avx2"), noinline)) std::size_t avx2_step(const uint8_t* s,
                                                                std::size_t r, uint8_t* d) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 32));
    uint64_t z0, t0, z1, t1;
    step_masks(s, z0, t0);
    step_masks(s + 64, z1, t1);
    uint64_t prev_z = (r >= 1 ? uint64_t{s[-1] == 0} << 63 : 0) |
                      (r >= 2 ? uint64_t{s[-2] == 0} << 62 : 0);
    uint64_t esc[2] = {escapes_in_step(z0, t0, prev_z), escapes_in_step(z1, t1, z0)};
    std::size_t j = 0;
    for (int half = 0; half < 2; ++half) {
        for (uint64_t m = esc[half]; m; m &= m - 1) {
            std::size_t lane = 64 * static_cast<std::size_t>(half) +
                               static_cast<std::size_t>(__builtin_ctzll(m)) - j;
            if (lane >= 64) break;
            const uint8_t* from = kFrom + 64 - lane;
            ++j;
            __m256i na = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + j));
            __m256i nb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + j + 32));
            a = _mm256_blendv_epi8(a, na,
                                   _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from)));
            b = _mm256_blendv_epi8(
                b, nb, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 32)));
        }
    }
    _mm256_store_si256(reinterpret_cast<__m256i*>(d), a);
    _mm256_store_si256(reinterpret_cast<__m256i*>(d + 32), b);
    return 64 + j;
}

__attribute__((target("avx2"), always_inline)) inline void avx2_any_step(
    const uint8_t* src, std::size_t& r, uint8_t* dst, std::size_t& w, __m256i three) {
    std::size_t took = avx2_simple_step(src + r, dst + w, three);
    if (__builtin_expect(took == 0, 0)) took = avx2_step(src + r, r, dst + w);
    r += took;
    w += 64;
}

// The capacity is checked by the caller: the target holds `size` bytes.
__attribute__((target("avx2"))) bool remove_avx2(const uint8_t* src, std::size_t src_len,
                                                 uint8_t* dst, int32_t& size, int32_t) {
    const std::size_t want = static_cast<std::size_t>(size);
    std::size_t r = 0, w = 0;
    // Byte by byte up to a 32-byte boundary of the target.
    {
        std::size_t head = std::min<std::size_t>(
            want, (32 - (reinterpret_cast<uintptr_t>(dst) & 31)) & 31);
        while (w < head && r < src_len) {
            uint8_t b = src[r];
            if (!(b == 3 && r >= 2 && (src[r - 1] | src[r - 2]) == 0)) dst[w++] = b;
            ++r;
        }
    }
    const __m256i three = _mm256_set1_epi8(3);
    constexpr std::size_t kStepIn = 128, kStepMax = 64 + 33;  // stored bytes needed, taken
    // The simple steps look two bytes back.
    if (r < 2 && r + kStepIn <= src_len && w + 64 <= want) {
        r += avx2_step(src + r, r, dst + w);
        w += 64;
    }
    // Four steps per check of the margins, then one.
    while (r + 3 * kStepMax + kStepIn <= src_len && w + 256 <= want) {
        avx2_any_step(src, r, dst, w, three);
        avx2_any_step(src, r, dst, w, three);
        avx2_any_step(src, r, dst, w, three);
        avx2_any_step(src, r, dst, w, three);
    }
    while (r + kStepIn <= src_len && w + 64 <= want) avx2_any_step(src, r, dst, w, three);
    // The head may have stopped one byte into the source.
    const uint64_t prev_z = (r >= 1 ? uint64_t{src[r - 1] == 0} << 63 : 0) |
                            (r >= 2 ? uint64_t{src[r - 2] == 0} << 62 : 0);
    return finish_steps(src, src_len, dst, want, r, w, prev_z, size);
}

bool cpu_has_avx2() {
    static const bool has = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
    return has;
}

// The AVX-512 scanner takes 64 stored bytes a step and drops the escapes among them with
// VPCOMPRESSB: no branch depends on the bytes, so dense escapes cost what none do. A byte
// is kept unless it is 03 with zeros one and two stored bytes back. The bytes one and two
// back come from the step's own bytes and the step before by two permutes, not from loads
// at odd offsets, which would split cache lines and read before the block. The last steps
// go through masked loads and stores, which touch no byte outside the lanes they name.
#define NBX_EP_AVX512 \
    __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt")))

// Set for the lanes of the 64 stored bytes in v that are kept; back1 and back2 hold the
// bytes one and two places before them.
NBX_EP_AVX512 inline uint64_t kept_lanes(__m512i v, __m512i back1, __m512i back2) {
    // Zero exactly at an escape: 03 there, zeros one and two back (0xFE: a | b | c).
    __m512i x = _mm512_ternarylogic_epi32(back1, back2, _mm512_xor_si512(v, _mm512_set1_epi8(3)),
                                          0xFE);
    return _mm512_test_epi8_mask(x, x);
}

// Lanes 0 to n - 1 (all for n >= 64).
NBX_EP_AVX512 inline uint64_t lanes_below(std::size_t n) {
    return _bzhi_u64(~uint64_t{0}, static_cast<unsigned>(std::min<std::size_t>(n, 64)));
}

// Permute indices over (the step before : the step): lane i takes byte i - back of the step,
// which for i < back is byte 64 + i - back of the step before.
struct BackIndex {
    uint8_t one[64], two[64];
    constexpr BackIndex() : one(), two() {
        for (int i = 0; i < 64; ++i) {
            one[i] = static_cast<uint8_t>(i >= 1 ? 64 + i - 1 : 63);
            two[i] = static_cast<uint8_t>(i >= 2 ? 64 + i - 2 : 62 + i);
        }
    }
};
alignas(64) constexpr BackIndex kBack{};

// One step of the n <= 64 stored bytes from r, which all lie within the source; `before`
// holds the 64 stored bytes before r (0xFF before the block start, no zero) and becomes this
// step's. r, w: stored bytes consumed and target bytes written. The loads and stores of the
// whole steps cover all 64 lanes, those of the last steps only the lanes that are the
// caller's. True when the target's `want` bytes are complete, with `size` set to the span.
template <bool kWhole>
NBX_EP_AVX512 inline __attribute__((always_inline)) bool avx512_step(
    const uint8_t* src, uint8_t* dst, std::size_t want, std::size_t n, std::size_t& r,
    std::size_t& w, __m512i& before, int32_t& size) {
    const __m512i one = _mm512_load_si512(kBack.one), two = _mm512_load_si512(kBack.two);
    const uint64_t valid = kWhole ? ~uint64_t{0} : lanes_below(n);
    const __m512i v =
        kWhole ? _mm512_loadu_si512(src + r) : _mm512_maskz_loadu_epi8(valid, src + r);
    const uint64_t kept = kept_lanes(v, _mm512_permutex2var_epi8(before, one, v),
                                     _mm512_permutex2var_epi8(before, two, v)) &
                          valid;
    before = v;
    const __m512i packed = _mm512_maskz_compress_epi8(kept, v);
    const std::size_t count = static_cast<std::size_t>(_mm_popcnt_u64(kept));
    if (kWhole) {
        _mm512_storeu_si512(dst + w, packed);
    } else {
        const std::size_t need = want - w;
        if (count >= need) {
            // The span ends right after the last byte needed: an escape behind it does not
            // count.
            const uint64_t last = _pdep_u64(uint64_t{1} << (need - 1), kept);
            _mm512_mask_storeu_epi8(dst + w, lanes_below(need), packed);
            size = static_cast<int32_t>(r + _tzcnt_u64(last) + 1);
            return true;
        }
        _mm512_mask_storeu_epi8(dst + w, lanes_below(count), packed);
    }
    r += n;
    w += count;
    return false;
}

// The capacity is checked by the caller: the target holds `size` bytes.
NBX_EP_AVX512 bool remove_avx512(const uint8_t* src, std::size_t src_len, uint8_t* dst,
                                 int32_t& size, int32_t) {
    const std::size_t want = static_cast<std::size_t>(size);
    if (want == 0) return true;  // size 0: the span is 0 as well
    std::size_t r = 0, w = 0;
    __m512i before = _mm512_set1_epi8(-1);
    // Whole steps: the load lies within [r, r + 64) of the source, the store within
    // [w, w + 64) of the target, and no step completes the target. A step writes at most 64
    // bytes, so the first (want - 1) / 64 steps (as far as the source goes) need no check
    // of w, which is worth a tenth of the time.
    const std::size_t unchecked = std::min((want - 1) / 64, src_len / 64) * 64;
    while (r < unchecked) avx512_step<true>(src, dst, want, 64, r, w, before, size);
    while (r + 64 <= src_len && w + 64 < want)
        avx512_step<true>(src, dst, want, 64, r, w, before, size);
    for (;;) {
        std::size_t n = std::min<std::size_t>(64, src_len - r);
        if (n == 0) return false;
        if (avx512_step<false>(src, dst, want, n, r, w, before, size)) return true;
    }
}

bool cpu_has_avx512() {
    static const bool has = __builtin_cpu_supports("avx512bw") &&
                            __builtin_cpu_supports("avx512vbmi") &&
                            __builtin_cpu_supports("avx512vbmi2") &&
                            __builtin_cpu_supports("bmi2");
    return has;
}
#endif

}  // namespace

bool EpScanAvailable(EpScan scan) {
    switch (scan) {
        case EpScan::Plain: return true;
#ifdef NBX_EP_X86
        case EpScan::Avx2: return cpu_has_avx2();
        case EpScan::Avx512: return cpu_has_avx512();
#else
        case EpScan::Avx2:
        case EpScan::Avx512: return false;
#endif
    }
    return false;
}

namespace {

using Remove = bool (*)(const uint8_t* src, std::size_t src_len, uint8_t* dst, int32_t& size,
                        int32_t capacity);

Remove remover(EpScan scan) {
    if (!EpScanAvailable(scan)) return remove_plain;
    switch (scan) {
#ifdef NBX_EP_X86
        case EpScan::Avx512: return remove_avx512;
        case EpScan::Avx2: return remove_avx2;
#else
        case EpScan::Avx512:
        case EpScan::Avx2:
#endif
        case EpScan::Plain: break;
    }
    return remove_plain;
}

bool checked(Remove remove, const uint8_t* src, std::size_t src_len, uint8_t* dst, int32_t& size,
             int32_t capacity) {
    if (size < 0 || size > capacity) return false;
    if (static_cast<std::size_t>(size) > src_len) return false;
    return remove(src, src_len, dst, size, capacity);
}

}  // namespace

bool RemoveEmulationPreventionWith(EpScan scan, const uint8_t* src, std::size_t src_len,
                                   uint8_t* dst, int32_t& size, int32_t capacity) {
    return checked(remover(scan), src, src_len, dst, size, capacity);
}

namespace {

EpScan best_scan() {
    return EpScanAvailable(EpScan::Avx512) ? EpScan::Avx512
           : EpScanAvailable(EpScan::Avx2) ? EpScan::Avx2
                                           : EpScan::Plain;
}

// The pinned scanner; null: the fastest this CPU runs.
std::atomic<Remove> g_pinned{nullptr};
std::atomic<EpScan> g_pinned_scan{EpScan::Plain};

}  // namespace

void EpScanPin(EpScan scan) {
    g_pinned_scan.store(EpScanAvailable(scan) ? scan : EpScan::Plain, std::memory_order_relaxed);
    g_pinned.store(remover(scan), std::memory_order_relaxed);
}

void EpScanUnpin() { g_pinned.store(nullptr, std::memory_order_relaxed); }

EpScan EpScanInUse() {
    return g_pinned.load(std::memory_order_relaxed) ? g_pinned_scan.load(std::memory_order_relaxed)
                                                    : best_scan();
}

bool RemoveEmulationPrevention(const uint8_t* src, std::size_t src_len, uint8_t* dst,
                               int32_t& size, int32_t capacity) {
    // The fastest scanner this CPU runs, chosen once, unless one is pinned.
    static const Remove best = remover(best_scan());
    const Remove pinned = g_pinned.load(std::memory_order_relaxed);
    return checked(pinned ? pinned : best, src, src_len, dst, size, capacity);
}

}  // namespace nbx::userdata
