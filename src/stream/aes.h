// The library's own AES (FIPS-197): key setup for 128-, 192- and 256-bit keys and the
// encryption and decryption of single 16-byte blocks, table-driven.
#pragma once

#include <cstdint>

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

// What the frame cipher uses: the AES instructions when the processor has them, the tables
// otherwise. Tests and benchmarks can pin one of the two.
enum class AesPath { automatic, table, aesni };
void aes_force_path(AesPath path);
AesPath aes_active_path();
void aes128_encrypt_block(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]);

}  // namespace nbx::stream
