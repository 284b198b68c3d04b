#include "userdata/emulation_prevention.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define NBX_EP_X86 1
#endif

namespace nbx::userdata {

int32_t MemSearch(const uint8_t* bytes, int32_t len, const uint8_t* pattern,
                  int32_t pattern_len) {
    if (!bytes || !pattern || pattern_len <= 0 || len < pattern_len) return -1;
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

// Byte-at-a-time finish shared by the fast scanners. z1/z2: the previous one and two source
// bytes were zeros (and not before the block start).
bool finish_bytes(const uint8_t* src, std::size_t src_len, uint8_t* dst, std::size_t want,
                  std::size_t r, std::size_t w, bool z1, bool z2, int32_t& size) {
    while (w < want) {
        if (r >= src_len) return false;
        uint8_t b = src[r++];
        if (b == 3 && z1 && z2) {
            z1 = z2 = false;
            continue;
        }
        dst[w++] = b;
        z2 = z1;
        z1 = (b == 0);
    }
    size = static_cast<int32_t>(r);
    return true;
}

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

bool has_byte(uint64_t v, uint8_t b) {
    uint64_t x = v ^ (kOnes * b);
    return ((x - kOnes) & ~x & kHighs) != 0;
}

// Eight bytes at a time: a word without any 03 cannot hold an emulation-prevention byte
// and is copied whole; words with a 03 go byte by byte.
bool remove_word(const uint8_t* src, std::size_t src_len, uint8_t* dst, int32_t& size) {
    std::size_t want = static_cast<std::size_t>(size);
    // The first two bytes cannot be emulation-prevention bytes.
    if (want < 2) return finish_bytes(src, src_len, dst, want, 0, 0, false, false, size);
    dst[0] = src[0];
    dst[1] = src[1];
    std::size_t r = 2, w = 2;
    bool z1 = src[1] == 0, z2 = src[0] == 0;
    while (r + 8 <= src_len && w + 8 <= want) {
        uint64_t v;
        std::memcpy(&v, src + r, 8);
        if (!has_byte(v, 3)) {
            std::memcpy(dst + w, &v, 8);
            z1 = src[r + 7] == 0;
            z2 = src[r + 6] == 0;
            r += 8;
            w += 8;
            continue;
        }
        for (std::size_t end = r + 8; r < end; ++r) {
            uint8_t b = src[r];
            if (b == 3 && z1 && z2) {
                z1 = z2 = false;
                continue;
            }
            dst[w++] = b;
            z2 = z1;
            z1 = (b == 0);
        }
    }
    return finish_bytes(src, src_len, dst, want, r, w, z1, z2, size);
}

#ifdef NBX_EP_X86
// The vector scanners take 64 source bytes per step and work on bit masks of them, bit i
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

// The last bytes, after a vector loop has stopped at its margins: the rest of the source
// that can matter goes through buffers on the stack, so the 64-byte steps never touch
// memory past the caller's source or target. r, w: bytes consumed and written so far;
// prev_z: zero mask of the 64 source bytes before r (0 at the block start).
bool finish_steps(const uint8_t* src, std::size_t src_len, uint8_t* dst, std::size_t want,
                  std::size_t r, std::size_t w, uint64_t prev_z, int32_t& size) {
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
    alignas(32) uint8_t in[kIn + 128] = {};
    alignas(32) uint8_t out[kIn + 128];
    std::memcpy(in, src + r, n);
    std::size_t made = 0;
    for (std::size_t c = 0; c < n; c += 64) {
        uint64_t z, t;
        step_masks(in + c, z, t);
        // Past n the buffer holds zeros: no 03, so no escape there.
        uint64_t esc = escapes_in_step(z, t, prev_z);
        prev_z = z;
        std::size_t valid = std::min<std::size_t>(64, n - c);
        uint64_t kept = ~esc & (valid == 64 ? ~uint64_t{0} : (uint64_t{1} << valid) - 1);
        std::size_t count = static_cast<std::size_t>(__builtin_popcountll(kept));
        if (made + count >= need) {
            for (std::size_t k = need - made; k > 1; --k) kept &= kept - 1;
            if (esc) compact_step(in + c, out + made, esc);
            else std::memcpy(out + made, in + c, 64);
            std::memcpy(dst + w, out, need);
            size = static_cast<int32_t>(r + c + static_cast<std::size_t>(__builtin_ctzll(kept)) + 1);
            return true;
        }
        if (esc) compact_step(in + c, out + made, esc);
        else std::memcpy(out + made, in + c, 64);
        made += count;
    }
    return false;
}

// For a step with no escape the step is stored as loaded; with one, the bytes from the
// escape on are taken from loads one byte further on; with more, the runs between them
// are copied one by one. Loads stay within 65 bytes of r and stores within 64 of w except
// for the copies of runs, which need 128 of both.
bool remove_sse2(const uint8_t* src, std::size_t src_len, uint8_t* dst, int32_t& size) {
    const std::size_t want = static_cast<std::size_t>(size);
    std::size_t r = 0, w = 0;
    uint64_t prev_z = 0;
    const __m128i zero = _mm_setzero_si128(), three = _mm_set1_epi8(3);
    const __m128i lane0 = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i sixteen = _mm_set1_epi8(16);
    while (r + 65 <= src_len && w + 64 <= want) {
        const uint8_t* s = src + r;
        uint8_t* d = dst + w;
        __m128i v[4];
        uint64_t z = 0, t = 0;
        for (int i = 0; i < 4; ++i) {
            v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * i));
            z |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v[i], zero))))
                 << (16 * i);
            t |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v[i], three))))
                 << (16 * i);
        }
        uint64_t esc = escapes_in_step(z, t, prev_z);
        if (esc == 0) {
            for (int i = 0; i < 4; ++i)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16 * i), v[i]);
            w += 64;
        } else if ((esc & (esc - 1)) == 0) {
            __m128i lane = lane0;
            __m128i before = _mm_set1_epi8(static_cast<char>(__builtin_ctzll(esc) - 1));
            for (int i = 0; i < 4; ++i) {
                __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16 * i + 1));
                __m128i shift = _mm_cmpgt_epi8(lane, before);
                _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 16 * i),
                                 _mm_or_si128(_mm_and_si128(shift, next),
                                              _mm_andnot_si128(shift, v[i])));
                lane = _mm_add_epi8(lane, sixteen);
            }
            w += 63;
        } else {
            if (r + 128 > src_len || w + 128 > want) break;
            w += compact_step(s, d, esc);
        }
        prev_z = z;
        r += 64;
    }
    return finish_steps(src, src_len, dst, want, r, w, prev_z, size);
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

// A step whose 64 stored bytes hold no 03, or a single 03 and none right after them: 03 is rare in a block, so the bytes are searched for 03 alone, and a single 03 is
// checked against the two bytes before it in the source (r >= 2: there are two). With it an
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

__attribute__((target("avx2"))) bool remove_avx2(const uint8_t* src, std::size_t src_len,
                                                 uint8_t* dst, int32_t& size) {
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
    // Two steps per check of the margins.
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
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

}  // namespace

bool EpScanAvailable(EpScan scan) {
    switch (scan) {
        case EpScan::Plain:
        case EpScan::Word: return true;
#ifdef NBX_EP_X86
        case EpScan::Sse2: return true;
        case EpScan::Avx2: return cpu_has_avx2();
#else
        case EpScan::Sse2:
        case EpScan::Avx2: return false;
#endif
    }
    return false;
}

bool RemoveEmulationPreventionWith(EpScan scan, const uint8_t* src, std::size_t src_len,
                                   uint8_t* dst, int32_t& size, int32_t capacity) {
    if (size < 0 || size > capacity) return false;
    if (static_cast<std::size_t>(size) > src_len) return false;
    switch (scan) {
        case EpScan::Plain: return remove_plain(src, src_len, dst, size, capacity);
#ifdef NBX_EP_X86
        case EpScan::Sse2: return remove_sse2(src, src_len, dst, size);
        case EpScan::Avx2:
            if (cpu_has_avx2()) return remove_avx2(src, src_len, dst, size);
            return remove_sse2(src, src_len, dst, size);
#else
        case EpScan::Sse2:
        case EpScan::Avx2:
#endif
        case EpScan::Word: break;
    }
    return remove_word(src, src_len, dst, size);
}

bool RemoveEmulationPrevention(const uint8_t* src, std::size_t src_len, uint8_t* dst,
                               int32_t& size, int32_t capacity) {
#ifdef NBX_EP_X86
    return RemoveEmulationPreventionWith(cpu_has_avx2() ? EpScan::Avx2 : EpScan::Sse2, src,
                                         src_len, dst, size, capacity);
#else
    return RemoveEmulationPreventionWith(EpScan::Word, src, src_len, dst, size, capacity);
#endif
}

}  // namespace nbx::userdata
