// Writes the frame-builder seeds of fuzz_decrypt_frame: frames with extension units (the
// encrypted span running into them when the payload is short), and buffers of the lengths
// that take SA_DecryptAES through each of its steps, with the arguments it refuses.
// Usage: make_decrypt_seeds <directory>
#include <cstdio>
#include <string>

#include "framekit/frame_builder.h"

using namespace nbx::framekit;

namespace {

// The harness's mode bits (fuzz_decrypt_frame.cpp).
enum : uint8_t {
    kFix = 1,
    kEncrypt = 2,
    kNullKey = 4,
    kMarkEncrypted = 8,
    kKeepExt = 16,
    kNullBuffer = 32,
    kNullFrame = 64,
};

Bytes input(int8_t key_len, uint8_t mode, uint8_t hidden, const std::string& key, const Bytes& frame,
            int8_t info_len = 28) {
    Bytes out{static_cast<uint8_t>(key_len), mode, hidden, static_cast<uint8_t>(info_len)};
    out.insert(out.end(), key.begin(), key.end());
    out.insert(out.end(), frame.begin(), frame.end());
    return out;
}

// Bytes that are no frame: 0x5A, 0x5B, ... for n bytes.
Bytes run(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(0x5A + i);
    return b;
}

int write(const std::string& dir, const std::string& name, const Bytes& bytes) {
    std::string path = dir + "/" + name;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 1;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    return std::fclose(f) != 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <directory>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const std::string key = "nebrix-key";
    const auto klen = static_cast<int8_t>(key.size());
    const uint8_t sealed = kFix | kEncrypt | kMarkEncrypted | kKeepExt;
    int bad = 0;
    auto seed = [&](const std::string& name, const Bytes& bytes) { bad += write(dir, name, bytes); };

    // Extension units behind a payload of 80 bytes, and behind one of 10, where the 64-byte
    // span takes 54 bytes of the units.
    seed("ext_units_long_payload",
         input(klen, sealed, 0, key, Frame().frame_no(77).ext_units(1, 2, 8).pad(80, 0x11).build()));
    seed("ext_units_short_payload",
         input(klen, sealed, 0, key, Frame().frame_no(-5).ext_units(0, 3, 30).pad(10, 0x22).build()));
    // Units that do not fit the frame: the harness drops them.
    Bytes crowded = Frame().pad(70, 0x33).build();
    for (int i = 24; i < 28; ++i) crowded[i] = 0xFF;  // 510 units of 65535 bytes
    seed("ext_units_too_many", input(klen, sealed, 0, key, crowded));

    // SA_DecryptAES over lengths around its 16- and 64-byte steps: the bytes after the key,
    // less `hidden`.
    for (std::size_t n : {1, 15, 16, 17, 40, 63, 64, 65, 79, 80, 81, 127, 200})
        seed("aes_len_" + std::to_string(n), input(klen, 0, 0, key, run(n)));
    seed("aes_len_zero", input(klen, 0, 20, key, run(20)));
    seed("aes_len_negative", input(klen, 0, 100, key, run(20)));
    seed("aes_null_buffer", input(klen, kNullBuffer, 0, key, run(40)));
    seed("null_frame", input(klen, sealed | kNullFrame, 0, key, Frame().pad(64).build()));
    seed("aes_null_key", input(klen, kNullKey, 0, key, run(40)));
    seed("aes_key_zero_first", input(3, 0, 0, std::string("\0ab", 3), run(40)));
    seed("aes_key_negative_len", input(-3, 0, 0, "", run(40)));
    seed("aes_key_17", input(17, 0, 0, std::string(17, 'k'), run(40)));
    seed("aes_key_16_zero_inside", input(16, 0, 0, std::string("key\0with\0zeros!!", 16), run(40)));
    return bad ? 1 : 0;
}
