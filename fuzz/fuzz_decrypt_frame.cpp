// SA_DecryptOneFrame and SA_GetStreamInfo on arbitrary frames and keys, and SA_DecryptAES
// on the same bytes as a buffer of any length, with the table cipher and the AES
// instructions side by side.
//
// Input: byte 0 the key length (signed), byte 1 mode bits, byte 2 how many bytes to hide
// from the length passed, byte 3 the stream-info output length (signed); then the key
// bytes, then the frame. Mode bits: 1 make the header's lengths add up, 2 encrypt the span
// properly under the key (so that decryption can succeed), 4 pass a null key, 8 mark the
// frame encrypted, 16 with 1: keep the header's extension units where they fit, 32 pass
// SA_DecryptAES a null buffer, 64 pass SA_DecryptOneFrame a null frame.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "nebrix/log.h"
#include "nebrix/stream.h"
#include "stream/aes.h"
#include "stream/frame_cipher.h"

namespace {

using nbx::stream::AesPath;

void put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
uint32_t get32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Heap copies of exactly the given size: any read or write outside them is a finding.
struct Exact {
    explicit Exact(const std::vector<uint8_t>& v)
        : n(v.size()), p(static_cast<uint8_t*>(std::malloc(n ? n : 1))) {
        if (n) std::memcpy(p, v.data(), n);
    }
    ~Exact() { std::free(p); }
    Exact(const Exact&) = delete;
    Exact& operator=(const Exact&) = delete;
    std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(p, p + n); }
    std::size_t n;
    uint8_t* p;
};

void check_stream_info(const std::vector<uint8_t>& frame, int8_t out_len) {
    if (frame.size() < 32) return;  // the header is read whole; callers pass 32 bytes
    Exact header(std::vector<uint8_t>(frame.begin(), frame.begin() + 32));
    std::vector<uint8_t> desc_bytes(frame.begin(), frame.end());
    desc_bytes.resize(std::min<std::size_t>(desc_bytes.size(), 96));
    Exact desc(desc_bytes);
    uint8_t out[64];
    std::memset(out, 0xC3, sizeof out);
    int rc = SA_GetStreamInfo(desc.p, static_cast<int32_t>(desc.n), header.p, 0, out, out_len);
    if (rc < -5 || rc > 0) std::abort();
    std::size_t written = (rc == 0 && out_len > 0) ? std::min<std::size_t>(out_len, 28) : 0;
    for (std::size_t i = written; i < sizeof out; ++i)
        if (out[i] != 0xC3) std::abort();
}

// SA_DecryptAES over the bytes as they are, `len` of them passed: the result each argument
// calls for, and on success every byte passed combined with keystream byte i mod 16 of the
// key and counter (whatever the length, through the cipher's 64- and 16-byte steps and its
// tail) and every byte past them untouched; on a refusal nothing changes.
void check_decrypt_aes(const std::vector<uint8_t>& bytes, int32_t len, int32_t counter,
                       const std::vector<uint8_t>& key, int32_t key_len, bool null_buf,
                       bool null_key) {
    int want = 0;
    if (null_buf) want = -101;
    else if (len <= 0) want = -104;
    else if (null_key) want = -2;
    else if (key_len <= 0 || key[0] == 0 || key_len > nbx::stream::kMaxKeyLen) want = -2;
    std::vector<uint8_t> expect = bytes;
    if (want == 0) {
        nbx::stream::Block ks = nbx::stream::make_keystream(key.data(), key_len, counter);
        for (int32_t i = 0; i < len; ++i) expect[static_cast<std::size_t>(i)] ^= ks[i % 16];
    }
    for (AesPath path : {AesPath::table, AesPath::aesni}) {
        nbx::stream::aes_force_path(path);
        Exact b(bytes);
        Exact k(key);
        int rc = SA_DecryptAES(null_buf ? nullptr : b.p, len, counter, null_key ? nullptr : k.p, key_len);
        if (rc != want || b.bytes() != expect) std::abort();
    }
    nbx::stream::aes_force_path(AesPath::automatic);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (sdk_log_set_level(0, 0, 0), true);
    (void)quiet;
    if (size < 4) return 0;
    const int key_len = static_cast<int8_t>(data[0]);
    const uint8_t mode = data[1];
    const std::size_t hidden = data[2];
    const auto info_len = static_cast<int8_t>(data[3]);
    data += 4, size -= 4;
    const std::size_t key_bytes = key_len > 0 ? std::min<std::size_t>(key_len, size) : 0;
    std::vector<uint8_t> key(data, data + key_bytes);
    std::vector<uint8_t> frame(data + key_bytes, data + size);
    const int32_t passed_key_len = key_len > 0 ? static_cast<int32_t>(key_bytes) : key_len;

    if (frame.size() >= 32) {
        if (mode & 1) {
            // Extension units follow the payload; they stay when the frame holds them.
            uint64_t ext = (uint64_t{frame[24]} + frame[25]) * (frame[26] | (frame[27] << 8));
            if (!(mode & 16) || ext > frame.size() - 32) {
                frame[24] = frame[25] = 0;
                ext = 0;
            }
            put32(&frame[4], static_cast<uint32_t>(frame.size()));
            put32(&frame[20], static_cast<uint32_t>(frame.size() - 32 - ext));
        }
        if (mode & 8) frame[30] = static_cast<uint8_t>((frame[30] & 0xFC) | 2);
        if ((mode & 2) && frame.size() >= 96 && !key.empty()) {
            frame[32] = frame[33] = frame[34] = 0, frame[35] = 1;
            SA_DecryptAES(&frame[32], 64, static_cast<int32_t>(get32(&frame[12])), key.data(),
                          passed_key_len);
        }
    }
    check_stream_info(frame, info_len);

    const int32_t passed_len =
        static_cast<int32_t>(frame.size()) - static_cast<int32_t>(hidden % 128);
    const int32_t counter = frame.size() >= 16 ? static_cast<int32_t>(get32(&frame[12]))
                                               : static_cast<int32_t>(hidden) - 128;
    check_decrypt_aes(frame, passed_len, counter, key, passed_key_len, mode & 32, mode & 4);
    const std::vector<uint8_t> before = frame;
    int rc_path[2];
    std::vector<uint8_t> after_path[2];
    const AesPath paths[2] = {AesPath::table, AesPath::aesni};
    for (int i = 0; i < 2; ++i) {
        nbx::stream::aes_force_path(paths[i]);
        Exact f(frame);
        Exact k(key);
        rc_path[i] = SA_DecryptOneFrame((mode & 64) ? nullptr : f.p, passed_len,
                                        (mode & 4) ? nullptr : k.p, passed_key_len);
        after_path[i] = f.bytes();
    }
    nbx::stream::aes_force_path(AesPath::automatic);

    // Both ciphers agree, byte for byte.
    if (rc_path[0] != rc_path[1] || after_path[0] != after_path[1]) std::abort();
    const int rc = rc_path[0];
    if ((mode & 64) && rc != -101) std::abort();
    const std::vector<uint8_t>& after = after_path[0];
    switch (rc) {
    case 0: case -2: case -3: case -4: case -101: case -102: case -104: break;
    default: std::abort();
    }
    if (rc != 0) {
        if (after != before) std::abort();  // nothing changes unless 0 is returned
        return 0;
    }
    // Success: the header keeps everything but the encryption state, the span starts with a
    // start code and encrypts back to what it was, nothing past it is touched.
    if (std::memcmp(after.data(), before.data(), 30) != 0 || after[31] != before[31] ||
        after[30] != (before[30] & 0xFC) || (before[30] & 3) != 2)
        std::abort();
    if (after[32] != 0 || after[33] != 0 || after[34] != 0 || after[35] != 1) std::abort();
    if (!std::equal(after.begin() + 96, after.end(), before.begin() + 96)) std::abort();
    std::vector<uint8_t> span(after.begin() + 32, after.begin() + 96);
    if (SA_DecryptAES(span.data(), 64, static_cast<int32_t>(get32(&after[12])), key.data(),
                      passed_key_len) != 0 ||
        !std::equal(span.begin(), span.end(), before.begin() + 32))
        std::abort();
    return 0;
}
