/*
 * Checks the AES code in three ways: against published vectors, against OpenSSL on random input,
 * and the table path against the instruction path. Further tests cover reused contexts, refused
 * key lengths and the choice of path. The tests share only constants and the two helpers, hex and
 * openssl_block; the one process-wide setting they change, the forced path, is put back to
 * automatic by the test that changes it.
 */
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "stream/aes.h"
#include "support/test_support.h"

namespace {

using nbx::stream::AesContext;

// Reads two digits at a time. An odd last digit is dropped, so "0a1" gives the single byte 0a, and
// std::stoi throws on a pair that does not start as a number.
std::vector<uint8_t> hex(const std::string& s) {
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
}

// One block through OpenSSL's ECB mode, the reference the table cipher is held to.
std::array<uint8_t, 16> openssl_block(const uint8_t* key, int bits, const uint8_t* in,
                                      bool encrypt) {
    const EVP_CIPHER* c = bits == 128 ? EVP_aes_128_ecb()
                          : bits == 192 ? EVP_aes_192_ecb()
                                        : EVP_aes_256_ecb();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::array<uint8_t, 16> out{};
    int n = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx, c, nullptr, key, nullptr, encrypt ? 1 : 0), 1);
    // With padding on, OpenSSL holds back the last block when decrypting, and the update below
    // would report 0 bytes instead of 16. With it off, one update yields the whole block and no
    // final call is needed.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n, in, 16), 1);
    EXPECT_EQ(n, 16);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

struct Vector {
    int bits;
    const char* key;
    const char* cipher;
};

const Vector kAppendixC[] = {
    {128, "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {192, "000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {256, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "8ea2b7ca516745bfeafc49904b496089"},
};
// The one plaintext that the three vectors share.
const char* kPlain = "00112233445566778899aabbccddeeff";

TEST(Aes, PublishedVectorsEncryptAndDecrypt) {
    for (const auto& v : kAppendixC) {
        auto key = hex(v.key), plain = hex(kPlain), cipher = hex(v.cipher);
        AesContext ctx{};
        ASSERT_TRUE(nbx::stream::aes_set_key(&ctx, key.data(), v.bits));
        // nk is the key length in 32-bit words: 4, 6 or 8.
        EXPECT_EQ(ctx.nk, v.bits / 32);
        std::vector<uint8_t> out(16), back(16);
        nbx::stream::aes_encrypt(&ctx, plain.data(), out.data());
        EXPECT_EQ(out, cipher) << v.bits;
        nbx::stream::aes_decrypt(&ctx, cipher.data(), back.data());
        EXPECT_EQ(back, plain) << v.bits;
    }
}

TEST(Aes, SingleBlockHelpersGiveThePublishedVector) {
    auto key = hex(kAppendixC[0].key), plain = hex(kPlain), cipher = hex(kAppendixC[0].cipher);
    std::vector<uint8_t> out(16);
    nbx::stream::aes128_encrypt_block_table(key.data(), plain.data(), out.data());
    EXPECT_EQ(out, cipher);
    // Skipping leaves the test here, after the table result has been checked, so that part runs on
    // every CPU.
    if (!nbx::stream::aesni_supported()) GTEST_SKIP() << "no AES instructions";
    // Cleared so that the table result cannot pass for the output of the next call.
    std::fill(out.begin(), out.end(), 0);
    nbx::stream::aes128_encrypt_block_aesni(key.data(), plain.data(), out.data());
    EXPECT_EQ(out, cipher);
}

TEST(Aes, MatchesOpenSslOnRandomKeysAndBlocks) {
    // A fixed seed gives the same keys and blocks on each run, so a reported case number can be
    // reproduced.
    std::mt19937 rng(12345);
    for (int bits : {128, 192, 256}) {
        for (int n = 0; n < 300; ++n) {
            uint8_t key[32], in[16], out[16], back[16];
            for (auto& b : key) b = static_cast<uint8_t>(rng());
            for (auto& b : in) b = static_cast<uint8_t>(rng());
            AesContext ctx{};
            ASSERT_TRUE(nbx::stream::aes_set_key(&ctx, key, bits));
            nbx::stream::aes_encrypt(&ctx, in, out);
            auto ref = openssl_block(key, bits, in, true);
            ASSERT_EQ(0, std::memcmp(out, ref.data(), 16)) << bits << " #" << n;
            // Decrypts the random block itself, not the ciphertext just made. A round trip could
            // hide an error that both directions share; OpenSSL's answer cannot.
            nbx::stream::aes_decrypt(&ctx, in, back);
            auto ref_dec = openssl_block(key, bits, in, false);
            ASSERT_EQ(0, std::memcmp(back, ref_dec.data(), 16)) << bits << " #" << n;
        }
    }
}

TEST(Aes, ReusedContextBehavesLikeAFreshOne) {
    auto k1 = hex(kAppendixC[2].key);
    std::vector<uint8_t> k2(32, 0x5A);
    auto plain = hex(kPlain);
    AesContext fresh{}, reused{};
    ASSERT_TRUE(nbx::stream::aes_set_key(&fresh, k2.data(), 128));
    // The 256-bit key comes first because its schedule is longer, 14 rounds against 10, so
    // anything left over from it would show once the 128-bit key is set. Setting that key twice
    // also covers a repeated setup with the same key.
    ASSERT_TRUE(nbx::stream::aes_set_key(&reused, k1.data(), 256));
    ASSERT_TRUE(nbx::stream::aes_set_key(&reused, k2.data(), 128));
    ASSERT_TRUE(nbx::stream::aes_set_key(&reused, k2.data(), 128));
    uint8_t a[16], b[16];
    nbx::stream::aes_encrypt(&fresh, plain.data(), a);
    nbx::stream::aes_encrypt(&reused, plain.data(), b);
    EXPECT_EQ(0, std::memcmp(a, b, 16));
    nbx::stream::aes_decrypt(&fresh, plain.data(), a);
    nbx::stream::aes_decrypt(&reused, plain.data(), b);
    EXPECT_EQ(0, std::memcmp(a, b, 16));
}

TEST(Aes, UnservedKeyLengthsAreRefused) {
    // 64 bytes cover even the 512-bit request in the list.
    uint8_t key[64];
    std::memset(key, 0x11, sizeof key);
    auto plain = hex(kPlain);
    for (uint32_t bits : {0u, 64u, 127u, 129u, 160u, 512u, 0xFFFFFFFFu}) {
        AesContext ctx;
        // The filler makes the nk check meaningful: the 0 must have been written by the refused
        // setup.
        std::memset(&ctx, 0xEE, sizeof ctx);
        EXPECT_FALSE(nbx::stream::aes_set_key(&ctx, key, bits)) << bits;
        EXPECT_EQ(ctx.nk, 0);
        uint8_t out[16];
        std::memset(out, 0xAA, sizeof out);
        // Encrypting with a refused context must write 16 zero bytes; a call that returned without
        // writing would leave the AA filler.
        nbx::stream::aes_encrypt(&ctx, plain.data(), out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 16), std::vector<uint8_t>(16, 0)) << bits;
        nbx::stream::aes_decrypt(&ctx, plain.data(), out);
        EXPECT_EQ(std::vector<uint8_t>(out, out + 16), std::vector<uint8_t>(16, 0)) << bits;
    }
}

// Covers 128-bit encryption, the operation for which both single-block helpers exist.
TEST(Aes, InstructionPathIsByteIdenticalToTables) {
    if (!nbx::stream::aesni_supported()) GTEST_SKIP() << "no AES instructions";
    std::mt19937_64 rng(777);
    for (int n = 0; n < 20000; ++n) {
        uint8_t key[16], in[16], a[16], b[16];
        for (auto& x : key) x = static_cast<uint8_t>(rng());
        for (auto& x : in) x = static_cast<uint8_t>(rng());
        nbx::stream::aes128_encrypt_block_table(key, in, a);
        nbx::stream::aes128_encrypt_block_aesni(key, in, b);
        ASSERT_EQ(0, std::memcmp(a, b, 16)) << "#" << n;
    }
}

TEST(Aes, DispatchFollowsTheForcedPath) {
    using nbx::stream::AesPath;
    // What automatic choice must give on this CPU. The first check relies on no earlier test
    // having left a path forced.
    const AesPath native = nbx::stream::aesni_supported() ? AesPath::aesni : AesPath::table;
    EXPECT_EQ(nbx::stream::aes_active_path(), native);
    nbx::stream::aes_force_path(AesPath::table);
    EXPECT_EQ(nbx::stream::aes_active_path(), AesPath::table);
    nbx::stream::aes_force_path(AesPath::aesni);
    // Forcing the instruction path on a CPU without it must leave the table path active, which is
    // why the expected value is native and not aesni.
    EXPECT_EQ(nbx::stream::aes_active_path(), native);
    nbx::stream::aes_force_path(AesPath::automatic);
    EXPECT_EQ(nbx::stream::aes_active_path(), native);
}

}  // namespace
