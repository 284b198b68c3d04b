/*
 * Checks SA_DecryptOneFrame and SA_DecryptAES against a keystream computed separately with
 * OpenSSL. The helpers build a frame of known bytes and XOR its 64-byte span with that keystream;
 * a test then keeps a copy, works out the expected bytes with the same helper and compares whole
 * buffers, so a stray write shows as well as a wrong result. The fixture forces one AES path
 * before the test body runs, and captures the log, which tells a refusal that reports from a
 * silent one. The two table-driven tests pin the return codes and check that refused calls leave
 * the data alone.
 */
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "nebrix/stream.h"
#include "stream/aes.h"
#include "support/test_support.h"

namespace {

using nbx::stream::AesPath;
using Bytes = std::vector<uint8_t>;

Bytes key_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The keystream block computed with OpenSSL from the key as the frame cipher pads it,
// independently of the library's own key and counter blocks.
std::array<uint8_t, 16> reference_keystream(const Bytes& key, int32_t counter) {
    uint8_t key_block[16], counter_block[16] = {};
    // The padding goes in first and the key over its front, so a five-byte key leaves eleven bytes
    // of FF. The key may have at most 16 bytes, the size of the block.
    std::memset(key_block, 0xFF, 16);
    std::memcpy(key_block, key.data(), key.size());
    // Unsigned, so that a negative counter is split by its two's complement bits: -123456 is
    // FFFE1DC0 and gives the bytes C0 1D FE FF. Bytes 4 to 15 of the block stay 0.
    auto c = static_cast<uint32_t>(counter);
    for (int i = 0; i < 4; ++i) counter_block[i] = static_cast<uint8_t>(c >> (8 * i));
    std::array<uint8_t, 16> ks{};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key_block, nullptr);
    // Encrypting the one counter block in ECB mode gives the keystream block. This call puts out
    // the full block at once; a final call would add just a padding block, which has no use here.
    EVP_EncryptUpdate(ctx, ks.data(), &n, counter_block, 16);
    EVP_CIPHER_CTX_free(ctx);
    return ks;
}

// XOR undoes itself, so the same function encrypts the frames and works out the expected clear
// bytes. The block repeats every 16 bytes and the counter is not raised.
void xor_reference(uint8_t* p, std::size_t n, const Bytes& key, int32_t counter) {
    auto ks = reference_keystream(key, counter);
    for (std::size_t i = 0; i < n; ++i) p[i] ^= ks[i % 16];
}

void put32(Bytes& f, std::size_t at, uint32_t v) { std::memcpy(&f[at], &v, 4); }
uint16_t flags_of(const Bytes& f) { return static_cast<uint16_t>(f[30] | f[31] << 8); }

// A frame of exactly frame_len bytes (so the sanitizers see any read past it) whose span
// starts with a start code, encrypted under key with the frame number as counter.
Bytes encrypted_frame(int frame_len, const Bytes& key, int32_t frame_no = 77,
                      uint16_t flags = 0x0002) {
    Bytes f(static_cast<std::size_t>(frame_len));
    for (int i = 0; i < frame_len; ++i) f[i] = static_cast<uint8_t>(i * 13 + 5);
    // Frame length, frame number and payload length. The payload must be the frame less 32 bytes,
    // or the header counts as invalid.
    put32(f, 4, static_cast<uint32_t>(frame_len));
    put32(f, 12, static_cast<uint32_t>(frame_no));
    put32(f, 20, static_cast<uint32_t>(frame_len - 32));
    f[24] = f[25] = f[26] = f[27] = 0;
    f[30] = static_cast<uint8_t>(flags), f[31] = static_cast<uint8_t>(flags >> 8);
    if (frame_len >= 36) f[32] = 0, f[33] = 0, f[34] = 0, f[35] = 1;
    // The span is the 64 bytes behind the 32-byte header. A shorter frame stays unencrypted even
    // when its flags say otherwise, which is what the length refusals need.
    if (frame_len >= 96) xor_reference(&f[32], 64, key, frame_no);
    return f;
}

// Every case runs with the tables and, where the processor has them, the AES instructions.
class FrameCipher : public ::testing::TestWithParam<AesPath> {
protected:
    void SetUp() override {
        if (GetParam() == AesPath::aesni && !nbx::stream::aesni_supported())
            GTEST_SKIP() << "no AES instructions";
        nbx::stream::aes_force_path(GetParam());
    }
    // The forced path is not part of the fixture object, so it has to be put back for the tests
    // that run next.
    void TearDown() override { nbx::stream::aes_force_path(AesPath::automatic); }
    nbx::test::LogCapture log;
    const Bytes key = key_of("0123456789abcdef");
};

INSTANTIATE_TEST_SUITE_P(Paths, FrameCipher, ::testing::Values(AesPath::table, AesPath::aesni),
                         [](const auto& info) {
                             return info.param == AesPath::table ? "tables" : "aesni";
                         });

TEST_P(FrameCipher, DecryptsTheSpanAndClearsOnlyTheEncryptionState) {
    for (int len : {96, 97, 1000}) {
        Bytes f = encrypted_frame(len, key, -123456, 0xABCE);
        Bytes want = f;
        xor_reference(&want[32], 64, key, -123456);
        // The flags ABCE are stored low byte first, so byte 30 is CE; without its two low bits it
        // is CC, and byte 31 keeps AB.
        want[30] = 0xCC;  // state 2 -> 0, the other flag bits kept
        ASSERT_EQ(SA_DecryptOneFrame(f.data(), len, key.data(), 16), 0) << len;
        EXPECT_EQ(f, want) << len;
        EXPECT_EQ(f[32], 0);
        EXPECT_EQ(f[35], 1);
        EXPECT_EQ(flags_of(f), 0xABCC);
    }
    EXPECT_TRUE(log.reports().empty());
}

// The first call clears the state bits and the second stops at them. Without that, a second XOR
// would encrypt the span again.
TEST_P(FrameCipher, SecondDecryptionFindsTheFrameClear) {
    Bytes f = encrypted_frame(96, key);
    ASSERT_EQ(SA_DecryptOneFrame(f.data(), 96, key.data(), 16), 0);
    Bytes once = f;
    EXPECT_EQ(SA_DecryptOneFrame(f.data(), 96, key.data(), 16), -3);
    EXPECT_EQ(f, once);
}

// The two keys differ in the case of the last letter. The final call can succeed only if the
// refused one left both the span and the state bits as they were.
TEST_P(FrameCipher, WrongKeyChangesNothingAndTheRightKeyStillWorks) {
    Bytes f = encrypted_frame(128, key);
    const Bytes before = f;
    const Bytes wrong = key_of("0123456789abcdeF");
    EXPECT_EQ(SA_DecryptOneFrame(f.data(), 128, wrong.data(), 16), -4);
    EXPECT_EQ(f, before);
    EXPECT_TRUE(log.has("func:SA_DecryptOneFrame"));
    EXPECT_TRUE(log.has("video_AES_CTR fail!"));
    EXPECT_EQ(SA_DecryptOneFrame(f.data(), 128, key.data(), 16), 0);
}

TEST_P(FrameCipher, ShortKeysArePaddedWithFF) {
    // Encrypted under "k5ey\0" padded to 16 bytes: the zero byte is key material.
    const Bytes five = {'k', '5', 'e', 'y', 0};
    Bytes f = encrypted_frame(96, five);
    Bytes padded = five;
    padded.resize(16, 0xFF);
    Bytes g = f;
    EXPECT_EQ(SA_DecryptOneFrame(f.data(), 96, five.data(), 5), 0);
    EXPECT_EQ(SA_DecryptOneFrame(g.data(), 96, padded.data(), 16), 0);
    EXPECT_EQ(f, g);
    // A fresh frame, as f is clear by now and would give -3. With four key bytes the fifth place
    // holds FF instead of 0, which makes another keystream.
    Bytes h = encrypted_frame(96, five);
    EXPECT_EQ(SA_DecryptOneFrame(h.data(), 96, five.data(), 4), -4) << "the zero byte counts";
}

TEST_P(FrameCipher, EveryKeyLengthIsPaddedAsTheReferenceDoes) {
    // Each key in a vector of exactly its length, so that the sanitizers see any read past
    // it; bytes that differ at every place, so that a byte taken from the wrong place shows.
    for (int n = 1; n <= 16; ++n) {
        Bytes k(static_cast<std::size_t>(n));
        // The first byte is A0 because a key starting with 0 is refused. In a 16-byte key the last
        // byte wraps to 09 and still differs from the others.
        for (int i = 0; i < n; ++i) k[i] = static_cast<uint8_t>(0xA0 + i * 7);
        Bytes f = encrypted_frame(96, k, 1000 + n);
        Bytes want = f;
        xor_reference(&want[32], 64, k, 1000 + n);
        want[30] &= 0xFC;
        ASSERT_EQ(SA_DecryptOneFrame(f.data(), 96, k.data(), n), 0) << n;
        EXPECT_EQ(f, want) << n;
        for (int len : {5, 16, 37}) {
            Bytes buf(static_cast<std::size_t>(len), 0x33), expect = buf;
            xor_reference(expect.data(), expect.size(), k, -n);
            ASSERT_EQ(SA_DecryptAES(buf.data(), len, -n, k.data(), n), 0);
            EXPECT_EQ(buf, expect) << n << " " << len;
        }
    }
    EXPECT_TRUE(log.reports().empty());
}

TEST_P(FrameCipher, LengthTestUsesTheCallersLengthNotTheHeaders) {
    // A header that claims 1000 bytes on a 96-byte buffer: only the 64-byte span is touched.
    Bytes f = encrypted_frame(96, key);
    put32(f, 4, 1000);
    // 968 is 1000 less 32, so the header still agrees with itself.
    put32(f, 20, 968);
    EXPECT_EQ(SA_DecryptOneFrame(f.data(), 96, key.data(), 16), 0);
    // And a frame whose header says 32 bytes but whose buffer holds the span.
    Bytes g = encrypted_frame(96, key);
    put32(g, 4, 32);
    put32(g, 20, 0);
    EXPECT_EQ(SA_DecryptOneFrame(g.data(), 96, key.data(), 16), 0);
}

struct RefusedCase {
    const char* name;
    int len;                  // the frame's length, also passed as _iFrameLen unless below
    std::optional<int> passed_len;
    uint16_t flags;
    bool corrupt_header;
    bool null_frame;
    std::optional<std::string> key;  // nullopt: null key
    int key_len;
    int want;
    const char* report;  // nullptr: no report at all
};

// The table also fixes the order of the tests: the state comes before the key pointer, the pointer
// before the room for the span, and that room before the key's length. A case that breaks two of
// these rules gets the code of the earlier one.
TEST_P(FrameCipher, RefusalsChangeNothing) {
    const std::string k = "0123456789abcdef";
    const std::string k17 = k + "X";
    // The explicit length is needed: without it, a literal starting with a zero byte would give an
    // empty string.
    const std::string zero_first("\0abc", 4);
    const RefusedCase cases[] = {
        {"null frame", 96, {}, 2, false, true, k, 16, -101, "_pucFrameBuf == NULL"},
        {"zero length", 96, 0, 2, false, false, k, 16, -104, "_iFrameLen <= 0"},
        {"negative length", 96, -96, 2, false, false, k, 16, -104, "_iFrameLen <= 0"},
        {"shorter than a header", 32, 31, 2, false, false, k, 16, -104, "_iFrameLen(31) < 32"},
        {"invalid header", 96, {}, 2, true, false, k, 16, -102, "!IsValidFrameHeader"},
        {"state 0", 96, {}, 0, false, false, k, 16, -3, nullptr},
        {"state 1", 96, {}, 1, false, false, k, 16, -3, nullptr},
        {"state 3", 96, {}, 0xFFFF, false, false, k, 16, -3, nullptr},
        {"clear frame, null key", 96, {}, 0, false, false, std::nullopt, 16, -3, nullptr},
        {"null key", 96, {}, 2, false, false, std::nullopt, 16, -2, "_pucDecryptKey == NULL"},
        {"null key before length", 95, {}, 2, false, false, std::nullopt, 16, -2,
         "_pucDecryptKey == NULL"},
        {"95 bytes", 95, {}, 2, false, false, k, 16, -104,
         "SA_DecryptOneFrame,IsEncryptFrameHeader, but _iFrameLen(95)<= 64+32 "},
        {"length before empty key", 95, {}, 2, false, false, k, 0, -104, "_iFrameLen(95)"},
        {"32 bytes", 32, {}, 2, false, false, k, 16, -104, "_iFrameLen(32)<= 64+32 "},
        {"key length 0", 96, {}, 2, false, false, k, 0, -2, nullptr},
        {"key length negative", 96, {}, 2, false, false, k, -1, -2, nullptr},
        {"key starting with 0", 96, {}, 2, false, false, zero_first, 4, -2, nullptr},
        {"key of 17 bytes", 96, {}, 2, false, false, k17, 17, -2, "key length 17 above 16"},
    };
    for (const auto& c : cases) {
        log.clear();
        Bytes f = encrypted_frame(c.len, key, 5, c.flags);
        // A 96-byte frame has 64 bytes of payload, so 65 contradicts the frame length.
        if (c.corrupt_header) put32(f, 20, 65);
        const Bytes before = f;
        Bytes kb = c.key ? key_of(*c.key) : Bytes{};
        int rc = SA_DecryptOneFrame(c.null_frame ? nullptr : f.data(), c.passed_len.value_or(c.len),
                                    c.key ? kb.data() : nullptr, c.key_len);
        EXPECT_EQ(rc, c.want) << c.name;
        EXPECT_EQ(f, before) << c.name;
        auto reports = log.reports();
        if (c.report) {
            // Fatal on failure, since the next lines read reports[0].
            ASSERT_EQ(reports.size(), 1u) << c.name;
            EXPECT_NE(reports[0].find(c.report), std::string::npos) << c.name << ": " << reports[0];
            EXPECT_NE(reports[0].find("func:SA_DecryptOneFrame"), std::string::npos) << c.name;
        } else {
            // The message is built just on failure, so reports[0] is not touched while the list is
            // empty.
            EXPECT_TRUE(reports.empty()) << c.name << ": " << reports[0];
        }
    }
}

TEST_P(FrameCipher, BufferTransformMatchesTheReferenceAtEveryLength) {
    std::mt19937 rng(99);
    for (int len : {1, 4, 15, 16, 17, 40, 63, 64, 65, 127, 128, 129, 1000, 4099}) {
        // The counters include both ends of the signed range, and 256, which moves the 1 into the
        // second byte.
        for (int32_t counter : {0, 1, 256, -1, -2, 0x7FFFFFFF, static_cast<int32_t>(0x80000000)}) {
            Bytes buf(static_cast<std::size_t>(len));
            for (auto& b : buf) b = static_cast<uint8_t>(rng());
            const Bytes original = buf;
            Bytes want = buf;
            xor_reference(want.data(), want.size(), key, counter);
            ASSERT_EQ(SA_DecryptAES(buf.data(), len, counter, key.data(), 16), 0);
            ASSERT_EQ(buf, want) << len << " " << counter;
            ASSERT_EQ(SA_DecryptAES(buf.data(), len, counter, key.data(), 16), 0);
            ASSERT_EQ(buf, original) << "applied twice " << len << " " << counter;
        }
    }
    EXPECT_TRUE(log.reports().empty());
}

// Zero bytes come out as the keystream itself. Standard counter mode would raise the counter for
// bytes 16 to 31; here they must repeat bytes 0 to 15, and the last eight bytes take half a block.
TEST_P(FrameCipher, OneKeystreamBlockServesTheWholeBuffer) {
    Bytes buf(40, 0);
    ASSERT_EQ(SA_DecryptAES(buf.data(), 40, 9, key.data(), 16), 0);
    auto ks = reference_keystream(key, 9);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(buf[i], ks[i % 16]) << i;
}

TEST_P(FrameCipher, CountersDifferInTheirLittleEndianBytes) {
    Bytes a(16, 0), b(16, 0), c(16, 0);
    SA_DecryptAES(a.data(), 16, 1, key.data(), 16);
    SA_DecryptAES(b.data(), 16, 256, key.data(), 16);
    SA_DecryptAES(c.data(), 16, -2, key.data(), 16);
    EXPECT_NE(a, b);
    auto ks = reference_keystream(key, -2);  // FE FF FF FF then zeros
    EXPECT_EQ(c, Bytes(ks.begin(), ks.end()));
}

TEST_P(FrameCipher, BufferRefusals) {
    const Bytes k17 = key_of("0123456789abcdefX");
    const Bytes zero_first = {0, 'a', 'b'};
    struct Case {
        const char* name;
        bool null_buf;
        int len;
        // A pointer, so that a null key can be told from a key of length 0.
        const Bytes* k;
        int key_len;
        int want;
        const char* report;
    } const cases[] = {
        {"null buffer", true, 16, &key, 16, -101, "_pucBuf == NULL"},
        {"zero length", false, 0, &key, 16, -104, "_iBufLen <= 0"},
        {"negative length", false, -1, &key, 16, -104, "_iBufLen <= 0"},
        {"null key", false, 16, nullptr, 16, -2, "_pucDecryptKey == NULL"},
        {"key length 0", false, 16, &key, 0, -2, nullptr},
        {"key starting with 0", false, 16, &zero_first, 3, -2, nullptr},
        {"key of 17 bytes", false, 16, &k17, 17, -2, "key length 17 above 16"},
    };
    for (const auto& c : cases) {
        log.clear();
        // The buffer has 16 bytes whatever length the case passes, so comparing it afterwards
        // shows whether a refused call wrote to it.
        Bytes buf(16, 0x42);
        int rc = SA_DecryptAES(c.null_buf ? nullptr : buf.data(), c.len, 1,
                               c.k ? c.k->data() : nullptr, c.key_len);
        EXPECT_EQ(rc, c.want) << c.name;
        EXPECT_EQ(buf, Bytes(16, 0x42)) << c.name;
        auto reports = log.reports();
        if (c.report) {
            ASSERT_EQ(reports.size(), 1u) << c.name;
            EXPECT_NE(reports[0].find(c.report), std::string::npos) << c.name;
            EXPECT_NE(reports[0].find("func:SA_DecryptAES"), std::string::npos) << c.name;
        } else {
            EXPECT_TRUE(reports.empty()) << c.name;
        }
    }
}

}  // namespace
