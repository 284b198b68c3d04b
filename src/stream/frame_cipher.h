// The frame cipher: AES-128 of a counter block under a key block, one keystream block
// combined with every 16 bytes of a span.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace nbx::stream {

inline constexpr int kEncryptedSpanLen = 64;
inline constexpr int kMaxKeyLen = 16;

using Block = std::array<uint8_t, 16>;

// The caller's key bytes (1 to 16 of them, zeros included) padded with 0xFF.
Block make_key_block(const uint8_t* key, int key_len);
// The counter as a little-endian signed 32-bit value, then twelve zero bytes.
Block make_counter_block(int32_t counter);
Block make_keystream(const uint8_t* key, int key_len, int32_t counter);

// data[i] ^= keystream[i % 16] over the whole span.
void apply_keystream(std::span<uint8_t> data, const Block& keystream);

// Decrypts a frame's span when its first four bytes decrypt to the start code 00 00 00 01;
// -1, with the span untouched, when they do not.
int video_AES_CTR(std::span<uint8_t> span, int32_t counter, const uint8_t* key, int key_len);
// The keystream transform without any test; its own inverse.
void aes_crypt(std::span<uint8_t> data, int32_t counter, const uint8_t* key, int key_len);

}  // namespace nbx::stream
