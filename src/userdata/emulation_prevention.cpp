#include "userdata/emulation_prevention.h"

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
// 32 source bytes per step, each compared with the two bytes before it through unaligned
// loads at r-1 and r-2. A step without an emulation-prevention byte is a plain copy; each
// one found re-stores the rest of the step one byte earlier. Stores end within 64 bytes of
// w and loads within 64 (SSE2) or 65 (AVX2) bytes of r, hence the margins of the loops.
inline void drop_escapes(uint32_t mask, const uint8_t* src, std::size_t r, uint8_t* dst,
                         std::size_t& w) {
    unsigned a = 0;
    do {
        unsigned p = static_cast<unsigned>(__builtin_ctz(mask));
        mask &= mask - 1;
        w += p - a;
        a = p + 1;
        std::memcpy(dst + w, src + r + a, 32);
    } while (mask);
    w += 32 - a;
}

inline bool vector_finish(const uint8_t* src, std::size_t src_len, uint8_t* dst,
                          std::size_t want, std::size_t r, std::size_t w, int32_t& size) {
    return finish_bytes(src, src_len, dst, want, r, w, src[r - 1] == 0, src[r - 2] == 0, size);
}

bool remove_sse2(const uint8_t* src, std::size_t src_len, uint8_t* dst, int32_t& size) {
    std::size_t want = static_cast<std::size_t>(size);
    if (want < 2) return finish_bytes(src, src_len, dst, want, 0, 0, false, false, size);
    dst[0] = src[0];
    dst[1] = src[1];
    std::size_t r = 2, w = 2;
    const __m128i zero = _mm_setzero_si128(), three = _mm_set1_epi8(3);
    while (r + 64 <= src_len && w + 64 <= want) {
        const uint8_t* s = src + r;
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s - 1));
        __m128i a2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s - 2));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 16));
        __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 15));
        __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 14));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + w), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + w + 16), b);
        __m128i ma = _mm_and_si128(_mm_cmpeq_epi8(a, three),
                                   _mm_cmpeq_epi8(_mm_or_si128(a1, a2), zero));
        __m128i mb = _mm_and_si128(_mm_cmpeq_epi8(b, three),
                                   _mm_cmpeq_epi8(_mm_or_si128(b1, b2), zero));
        uint32_t mask = static_cast<uint32_t>(_mm_movemask_epi8(ma)) |
                        (static_cast<uint32_t>(_mm_movemask_epi8(mb)) << 16);
        if (mask) {
            drop_escapes(mask, src, r, dst, w);
        } else {
            w += 32;
        }
        r += 32;
    }
    return vector_finish(src, src_len, dst, want, r, w, size);
}

// A step holding at most one emulation-prevention byte, the common case, goes without a
// branch and with one store: the lanes from the escape on take the bytes loaded one further
// on (for a step without one, p = 32 selects none of them).
__attribute__((target("avx2"))) bool remove_avx2(const uint8_t* src, std::size_t src_len,
                                                 uint8_t* dst, int32_t& size) {
    std::size_t want = static_cast<std::size_t>(size);
    if (want < 2) return finish_bytes(src, src_len, dst, want, 0, 0, false, false, size);
    dst[0] = src[0];
    dst[1] = src[1];
    std::size_t r = 2, w = 2;
    const __m256i zero = _mm256_setzero_si256(), three = _mm256_set1_epi8(3);
    const __m256i lane = _mm256_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                          16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28,
                                          29, 30, 31);
    while (r + 65 <= src_len && w + 64 <= want) {
        const uint8_t* s = src + r;
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
        __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s - 1));
        __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s - 2));
        __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 1));
        __m256i m = _mm256_and_si256(_mm256_cmpeq_epi8(v, three),
                                     _mm256_cmpeq_epi8(_mm256_or_si256(v1, v2), zero));
        uint64_t mask = static_cast<uint32_t>(_mm256_movemask_epi8(m));
        if (__builtin_expect((mask & (mask - 1)) != 0, 0)) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + w), v);
            drop_escapes(static_cast<uint32_t>(mask), src, r, dst, w);
        } else {
            // Never zero, so no BMI instruction is needed: only AVX2 is checked for.
            int p = __builtin_ctzll(mask | (uint64_t{1} << 32));
            __m256i from_next = _mm256_cmpgt_epi8(lane, _mm256_set1_epi8(static_cast<char>(p - 1)));
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + w),
                                _mm256_blendv_epi8(v, next, from_next));
            w += 32 - (mask != 0);
        }
        r += 32;
    }
    return vector_finish(src, src_len, dst, want, r, w, size);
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
