// AES-128 with the processor's AES instructions, chosen at run time. Besides being faster,
// it does no key- or data-dependent memory lookups, unlike the tables.
#include <atomic>

#include "stream/aes.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define NBX_HAVE_AESNI 1
#endif

namespace nbx::stream {

#ifdef NBX_HAVE_AESNI

namespace {

// Keygenassist leaves the rotated, substituted last key word, already combined with rcon, in the
// top lane; shuffle 0xFF copies it to all four. The three shift-and-xor steps turn words a, b, c,
// d into a, a^b, a^b^c, a^b^c^d, the running xor that the key schedule asks for.
__attribute__((target("aes,sse2"))) inline __m128i next_round_key(__m128i key, __m128i assist) {
    assist = _mm_shuffle_epi32(assist, 0xFF);
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    return _mm_xor_si128(key, assist);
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

// The key schedule is interleaved with the rounds: each round key is used as soon as it exists.
__attribute__((target("aes,sse2"))) void aes128_encrypt_block_aesni(const uint8_t key[16],
                                                                    const uint8_t in[16],
                                                                    uint8_t out[16]) {
    // Unaligned loads and store, so the three arrays need no alignment; out is written last and
    // may overlap in or key.
    __m128i k = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    __m128i b = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), k);
#define NBX_AES_ROUND(rcon)                                              \
    k = next_round_key(k, _mm_aeskeygenassist_si128(k, rcon));           \
    b = _mm_aesenc_si128(b, k)
    // The constants double each time in the AES field, so 0x80 is followed by 0x1B and then 0x36.
    // The intrinsic takes rcon as an immediate, hence a macro instead of a loop.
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
    // The tenth round has no MixColumns step, so it stands outside the macro.
    k = next_round_key(k, _mm_aeskeygenassist_si128(k, 0x36));
    b = _mm_aesenclast_si128(b, k);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), b);
}

#else

bool aesni_supported() { return false; }

// Keeps the symbol defined on other processors, with the same result from the tables.
void aes128_encrypt_block_aesni(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
    aes128_encrypt_block_table(key, in, out);
}

#endif

namespace {
std::atomic<AesPath> g_forced_path{AesPath::automatic};
}

// Relaxed order is enough because the flag publishes no other data.
void aes_force_path(AesPath path) { g_forced_path.store(path, std::memory_order_relaxed); }

// Resolves to table or aesni, never automatic; a pinned aesni falls back to the tables where the
// instructions are absent.
AesPath aes_active_path() {
    AesPath p = g_forced_path.load(std::memory_order_relaxed);
    if (p == AesPath::automatic) return aesni_supported() ? AesPath::aesni : AesPath::table;
    if (p == AesPath::aesni && !aesni_supported()) return AesPath::table;
    return p;
}

void aes128_encrypt_block(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
    if (aes_active_path() == AesPath::aesni)
        aes128_encrypt_block_aesni(key, in, out);
    else
        aes128_encrypt_block_table(key, in, out);
}

}  // namespace nbx::stream
