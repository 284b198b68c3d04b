// The library's own AES (FIPS-197): key setup for 128-, 192- and 256-bit keys and the
// encryption and decryption of single 16-byte blocks, table-driven.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace nbx::stream {

struct AesContext {
    int32_t nk;         // key length in 32-bit words (4, 6 or 8); nk + 6 rounds
    uint32_t erk[64];   // encryption round keys, 4 * (nk + 7) used
    uint32_t drk[64];   // equivalent-inverse-cipher round keys, in encryption order
};

// Expands the key into ctx. The shared tables are built on the first call in the process,
// once, whichever thread gets there first. Key lengths other than 128, 192 and 256 bits are
// refused: false, and ctx is cleared so that the block functions give an all-zero block.
bool aes_set_key(AesContext* ctx, const uint8_t* key, uint32_t bits);

// One block each way. Each reads its whole input before writing the output.
void aes_encrypt(const AesContext* ctx, const uint8_t in[16], uint8_t out[16]);
void aes_decrypt(const AesContext* ctx, const uint8_t in[16], uint8_t out[16]);

// Encrypts one block under a 128-bit key with the table cipher, expanding only the
// encryption round keys (the frame cipher needs nothing else).
void aes128_encrypt_block_table(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]);

// The same with the processor's AES instructions; constant-time. Call it only when
// aesni_supported() says so.
bool aesni_supported();
void aes128_encrypt_block_aesni(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]);

// The frame cipher's keystream block with the AES instructions, built in registers: the key
// (key_len clamped to 0..16 bytes, padded with 0xFF) and the counter block go in without a
// trip through memory, which would stall on the store forwarding. aes128_ctr_aesni combines
// it with data[0, len); with require_start_code it writes nothing and gives false unless
// the first four bytes (len >= 4) decrypt to 00 00 00 01. Call them only when
// aesni_supported() says so.
#if defined(__x86_64__)
#define NBX_AESNI_KEYSTREAM 1
__m128i aes128_keystream_aesni(const uint8_t* key, int key_len, int32_t counter);
#endif
bool aes128_ctr_aesni(const uint8_t* key, int key_len, int32_t counter, uint8_t* data,
                      std::size_t len, bool require_start_code);

// What the frame cipher uses: the AES instructions when the processor has them, the tables
// otherwise. Tests and benchmarks can pin one of the two.
enum class AesPath { automatic, table, aesni };
void aes_force_path(AesPath path);
AesPath aes_resolve_path();
namespace detail {
// The path in use, automatic until the first call resolves it: one load on the hot path.
extern std::atomic<AesPath> g_active_path;
}  // namespace detail
inline AesPath aes_active_path() {
    AesPath p = detail::g_active_path.load(std::memory_order_relaxed);
    return p != AesPath::automatic ? p : aes_resolve_path();
}
void aes128_encrypt_block(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]);

}  // namespace nbx::stream
