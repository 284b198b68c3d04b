// AES-128 with the processor's AES instructions, chosen at run time. Besides being faster,
// it does no key- or data-dependent memory lookups, unlike the tables.
#include <atomic>
#include <cstring>

#include "stream/aes.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define NBX_HAVE_AESNI 1
#endif

namespace nbx::stream {

#ifdef NBX_HAVE_AESNI

namespace {

__attribute__((target("aes,sse2"))) inline __m128i next_round_key(__m128i key, __m128i assist) {
    assist = _mm_shuffle_epi32(assist, 0xFF);
    // The running XOR of the four words in two steps rather than three.
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 8));
    return _mm_xor_si128(key, assist);
}

// The ten rounds of a block that has had the key added, with the key schedule interleaved:
// each round key is used as soon as it exists. Inlined, so each caller keeps its registers.
__attribute__((target("aes,sse2"), always_inline)) inline __m128i rounds(__m128i k, __m128i b) {
#define NBX_AES_ROUND(rcon)                                              \
    k = next_round_key(k, _mm_aeskeygenassist_si128(k, rcon));           \
    b = _mm_aesenc_si128(b, k)
    NBX_AES_ROUND(0x01);
    NBX_AES_ROUND(0x02);
    NBX_AES_ROUND(0x04);
    NBX_AES_ROUND(0x08);
    NBX_AES_ROUND(0x10);
    NBX_AES_ROUND(0x20);
    NBX_AES_ROUND(0x40);
    NBX_AES_ROUND(0x80);
    NBX_AES_ROUND(0x1B);
#undef NBX_AES_ROUND
    k = next_round_key(k, _mm_aeskeygenassist_si128(k, 0x36));
    return _mm_aesenclast_si128(b, k);
}

}  // namespace

bool aesni_supported() {
    // The static is initialised once, even with concurrent first calls, so later calls only read
    // the answer.
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
    }();
    return supported;
}

__attribute__((target("aes,sse2"))) void aes128_encrypt_block_aesni(const uint8_t key[16],
                                                                    const uint8_t in[16],
                                                                    uint8_t out[16]) {
    __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), k);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), rounds(k, b));
}

namespace {

inline uint64_t load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
// Shifts that give 0 for a count of 64 (bytes past the key, or no key bytes in a half).
inline uint64_t shl(uint64_t v, unsigned n) { return n >= 64 ? 0 : v << n; }
inline uint64_t shr(uint64_t v, unsigned n) { return n >= 64 ? 0 : v >> n; }

// The key padded with 0xFF to 16 bytes, as two little-endian halves. Overlapping loads
// that stay within the key's bytes: a block assembled in memory from pieces and loaded back
// whole would stall on the store forwarding, longer than the whole key schedule's first
// rounds.
__attribute__((target("aes,sse2"))) inline __m128i key_block(const uint8_t* key, int key_len) {
    const unsigned n = key_len <= 0 ? 0u : key_len >= 16 ? 16u : static_cast<unsigned>(key_len);
    uint64_t lo, hi;
    if (n >= 8) {
        lo = load64(key);
        hi = shr(load64(key + n - 8), 8 * (16 - n)) | shl(~uint64_t{0}, 8 * (n - 8));
    } else {
        if (n >= 4)
            lo = load32(key) | uint64_t{load32(key + n - 4)} << (8 * (n - 4));
        else if (n > 0)
            lo = key[0] | uint64_t{key[n / 2]} << (8 * (n / 2)) | uint64_t{key[n - 1]} << (8 * (n - 1));
        else
            lo = 0;
        lo |= shl(~uint64_t{0}, 8 * n);
        hi = ~uint64_t{0};
    }
    return _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
}

}  // namespace

__attribute__((target("aes,sse2"))) __m128i aes128_keystream_aesni(const uint8_t* key,
                                                                   int key_len,
                                                                   int32_t counter) {
    __m128i k = key_block(key, key_len);
    return rounds(k, _mm_xor_si128(_mm_cvtsi32_si128(counter), k));
}

__attribute__((target("aes,sse2"))) bool aes128_ctr_aesni(const uint8_t* key, int key_len,
                                                          int32_t counter, uint8_t* data,
                                                          std::size_t len,
                                                          bool require_start_code) {
    const __m128i ks = aes128_keystream_aesni(key, key_len, counter);
    if (require_start_code) {
        if (len < 4) return false;
        if ((load32(data) ^ static_cast<uint32_t>(_mm_cvtsi128_si32(ks))) != 0x01000000u)
            return false;
    }
    std::size_t i = 0;
    for (; i + 64 <= len; i += 64) {
        auto* p = reinterpret_cast<__m128i*>(data + i);
        __m128i v0 = _mm_xor_si128(_mm_loadu_si128(p), ks);
        __m128i v1 = _mm_xor_si128(_mm_loadu_si128(p + 1), ks);
        __m128i v2 = _mm_xor_si128(_mm_loadu_si128(p + 2), ks);
        __m128i v3 = _mm_xor_si128(_mm_loadu_si128(p + 3), ks);
        _mm_storeu_si128(p, v0);
        _mm_storeu_si128(p + 1, v1);
        _mm_storeu_si128(p + 2, v2);
        _mm_storeu_si128(p + 3, v3);
    }
    for (; i + 16 <= len; i += 16) {
        auto* p = reinterpret_cast<__m128i*>(data + i);
        _mm_storeu_si128(p, _mm_xor_si128(_mm_loadu_si128(p), ks));
    }
    if (i < len) {
        alignas(16) uint8_t tail[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(tail), ks);
        for (std::size_t j = 0; i < len; ++i, ++j) data[i] ^= tail[j];
    }
    return true;
}

#else

bool aesni_supported() { return false; }

bool aes128_ctr_aesni(const uint8_t*, int, int32_t, uint8_t*, std::size_t, bool) { return false; }

// Keeps the symbol defined on other processors, with the same result from the tables.
void aes128_encrypt_block_aesni(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
    aes128_encrypt_block_table(key, in, out);
}

#endif

namespace detail {
std::atomic<AesPath> g_active_path{AesPath::automatic};
}

namespace {
std::atomic<AesPath> g_forced_path{AesPath::automatic};

AesPath resolve(AesPath p) {
    if (p == AesPath::automatic) return aesni_supported() ? AesPath::aesni : AesPath::table;
    if (p == AesPath::aesni && !aesni_supported()) return AesPath::table;
    return p;
}
}  // namespace

void aes_force_path(AesPath path) {
    g_forced_path.store(path, std::memory_order_relaxed);
    detail::g_active_path.store(resolve(path), std::memory_order_relaxed);
}

AesPath aes_resolve_path() {
    // A path forced meanwhile wins over the one resolved here.
    AesPath p = resolve(g_forced_path.load(std::memory_order_relaxed));
    AesPath expected = AesPath::automatic;
    if (!detail::g_active_path.compare_exchange_strong(expected, p, std::memory_order_relaxed))
        return expected;
    return p;
}

void aes128_encrypt_block(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
    if (aes_active_path() == AesPath::aesni)
        aes128_encrypt_block_aesni(key, in, out);
    else
        aes128_encrypt_block_table(key, in, out);
}

}  // namespace nbx::stream
