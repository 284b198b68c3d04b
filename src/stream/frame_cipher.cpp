#include "stream/frame_cipher.h"

#include <algorithm>
#include <cstring>

#include "base/report.h"
#include "stream/aes.h"
#include "stream/frame_header.h"

namespace nbx::stream {

// A 3-byte key becomes those three bytes and thirteen 0xFF. The min caps the copy at the block
// size, and with no length the key pointer is not read.
Block make_key_block(const uint8_t* key, int key_len) {
    Block b;
    b.fill(0xFF);
    if (key_len > 0) std::memcpy(b.data(), key, static_cast<std::size_t>(std::min(key_len, 16)));
    return b;
}

Block make_counter_block(int32_t counter) {
    Block b{};
    // Shifting the unsigned value gives the two's complement bytes: 258 becomes 02 01 00 00, and
    // -1 becomes FF FF FF FF.
    auto v = static_cast<uint32_t>(counter);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
}

Block make_keystream(const uint8_t* key, int key_len, int32_t counter) {
    Block key_block = make_key_block(key, key_len);
    Block counter_block = make_counter_block(counter);
    Block ks;
    aes128_encrypt_block(key_block.data(), counter_block.data(), ks.data());
    return ks;
}

void apply_keystream(std::span<uint8_t> data, const Block& keystream) {
    // Sixteen bytes at a time through a vector register; the compiler keeps ks in one.
    typedef uint8_t v16 __attribute__((vector_size(16)));
    v16 ks;
    // Loads and stores go through memcpy because the data may start at any address.
    std::memcpy(&ks, keystream.data(), 16);
    uint8_t* p = data.data();
    std::size_t n = data.size();
    std::size_t i = 0;
    // A span of 100 bytes takes one pass here, two of the 16-byte loop and four single bytes. Both
    // block loops advance by multiples of 16, so the tail starts again at keystream[0].
    for (; i + 64 <= n; i += 64) {
        v16 a, b, c, d;
        std::memcpy(&a, p + i, 16);
        std::memcpy(&b, p + i + 16, 16);
        std::memcpy(&c, p + i + 32, 16);
        std::memcpy(&d, p + i + 48, 16);
        a ^= ks, b ^= ks, c ^= ks, d ^= ks;
        std::memcpy(p + i, &a, 16);
        std::memcpy(p + i + 16, &b, 16);
        std::memcpy(p + i + 32, &c, 16);
        std::memcpy(p + i + 48, &d, 16);
    }
    for (; i + 16 <= n; i += 16) {
        v16 a;
        std::memcpy(&a, p + i, 16);
        a ^= ks;
        std::memcpy(p + i, &a, 16);
    }
    for (std::size_t j = 0; i < n; ++i, ++j) p[i] ^= keystream[j];
}

int video_AES_CTR(std::span<uint8_t> span, int32_t counter, const uint8_t* key, int key_len) {
    static constexpr uint8_t kStartCode[4] = {0x00, 0x00, 0x00, 0x01};
    if (span.size() < 4) return -1;
    if (aes_active_path() == AesPath::aesni)
        return aes128_ctr_aesni(key, key_len, counter, span.data(), span.size(), true) ? 0 : -1;
    Block ks = make_keystream(key, key_len, counter);
    for (int i = 0; i < 4; ++i)
        if ((span[i] ^ ks[i]) != kStartCode[i]) return -1;
    apply_keystream(span, ks);
    return 0;
}

void aes_crypt(std::span<uint8_t> data, int32_t counter, const uint8_t* key, int key_len) {
    if (aes_active_path() == AesPath::aesni) {
        aes128_ctr_aesni(key, key_len, counter, data.data(), data.size(), false);
        return;
    }
    apply_keystream(data, make_keystream(key, key_len, counter));
}

namespace {

// An empty key (no length, or a first byte of 0) means "no key" and is refused quietly.
bool empty_key(const uint8_t* key, int32_t key_len) { return key_len <= 0 || key[0] == 0; }

}  // namespace
}  // namespace nbx::stream

using namespace nbx::stream;

extern "C" NBX_API int32_t SA_DecryptOneFrame(uint8_t* _pucFrameBuf, int32_t _iFrameLen,
                                              const uint8_t* _pucDecryptKey, int32_t _iKeyLen) {
    if (!_pucFrameBuf) {
        NBX_REPORT("_pucFrameBuf == NULL");
        return -101;
    }
    if (_iFrameLen <= 0) {
        NBX_REPORT("_iFrameLen <= 0");
        return -104;
    }
    // The header is read in place; a buffer shorter than it has no header to read.
    if (_iFrameLen < SA_FRAME_HEADER_LEN) {
        NBX_REPORT("_iFrameLen(%d) < %d", _iFrameLen, SA_FRAME_HEADER_LEN);
        return -104;
    }
#ifdef NBX_AESNI_KEYSTREAM
    // With the AES instructions the keystream is started before the checks that follow,
    // which the processor then works through while the rounds run; nothing is written
    // until they have all passed.
    __m128i ks = _mm_setzero_si128();
    const bool early = _pucDecryptKey && _iKeyLen > 0 && _iKeyLen <= kMaxKeyLen &&
                       aes_active_path() == AesPath::aesni;
    if (early)
        ks = aes128_keystream_aesni(_pucDecryptKey, _iKeyLen, HeaderView{_pucFrameBuf}.frame_no());
#endif
    if (!IsValidFrameHeader(_pucFrameBuf)) {
        NBX_REPORT("!IsValidFrameHeader");
        return -102;
    }
    if (!IsEncryptFrameHeader(_pucFrameBuf)) return -3;
    if (!_pucDecryptKey) {
        NBX_REPORT("_pucDecryptKey == NULL");
        return -2;
    }
    if (_iFrameLen < SA_FRAME_HEADER_LEN + kEncryptedSpanLen) {
        NBX_REPORT("SA_DecryptOneFrame,IsEncryptFrameHeader, but _iFrameLen(%d)<= 64+32 ",
                   _iFrameLen);
        return -104;
    }
    if (empty_key(_pucDecryptKey, _iKeyLen)) return -2;
    // Refused rather than replaced by an all-zero key block, which would decrypt nothing
    // and encrypt under a key anybody knows.
    if (_iKeyLen > kMaxKeyLen) {
        NBX_REPORT("key length %d above %d", _iKeyLen, kMaxKeyLen);
        return -2;
    }

    uint8_t* span = _pucFrameBuf + SA_FRAME_HEADER_LEN;
    bool decrypted;
#ifdef NBX_AESNI_KEYSTREAM
    if (early) {
        uint32_t head;
        std::memcpy(&head, span, 4);
        decrypted = (head ^ static_cast<uint32_t>(_mm_cvtsi128_si32(ks))) == 0x01000000u;
        if (decrypted) {
            auto* v = reinterpret_cast<__m128i*>(span);
            static_assert(kEncryptedSpanLen == 64);
            const __m128i a = _mm_xor_si128(_mm_loadu_si128(v), ks);
            const __m128i b = _mm_xor_si128(_mm_loadu_si128(v + 1), ks);
            const __m128i c = _mm_xor_si128(_mm_loadu_si128(v + 2), ks);
            const __m128i d = _mm_xor_si128(_mm_loadu_si128(v + 3), ks);
            _mm_storeu_si128(v, a);
            _mm_storeu_si128(v + 1, b);
            _mm_storeu_si128(v + 2, c);
            _mm_storeu_si128(v + 3, d);
        }
    } else
#endif
    {
        HeaderView h{_pucFrameBuf};
        decrypted = video_AES_CTR(std::span<uint8_t>(span, kEncryptedSpanLen), h.frame_no(),
                                  _pucDecryptKey, _iKeyLen) == 0;
    }
    if (!decrypted) {
        NBX_REPORT("video_AES_CTR fail!");
        return -4;
    }
    ClearEncryptFrameHeader(_pucFrameBuf);
    return 0;
}

extern "C" NBX_API int32_t SA_DecryptAES(uint8_t* _pucBuf, int32_t _iBufLen, int32_t _iCounter,
                                         const uint8_t* _pucDecryptKey, int32_t _iKeyLen) {
    if (!_pucBuf) {
        NBX_REPORT("_pucBuf == NULL");
        return -101;
    }
    if (_iBufLen <= 0) {
        NBX_REPORT("_iBufLen <= 0");
        return -104;
    }
    if (!_pucDecryptKey) {
        NBX_REPORT("_pucDecryptKey == NULL");
        return -2;
    }
    if (empty_key(_pucDecryptKey, _iKeyLen)) return -2;
    if (_iKeyLen > kMaxKeyLen) {
        NBX_REPORT("key length %d above %d", _iKeyLen, kMaxKeyLen);
        return -2;
    }
    // The length was found positive above, so the cast cannot turn a negative value into a huge
    // span.
    aes_crypt(std::span<uint8_t>(_pucBuf, static_cast<std::size_t>(_iBufLen)), _iCounter,
              _pucDecryptKey, _iKeyLen);
    return 0;
}
