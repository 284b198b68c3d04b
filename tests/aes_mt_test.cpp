// The cipher's tables are built on the first key setup in the process; threads that get
// there together must all see complete tables.
#include <array>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include "stream/aes.h"
#include "support/test_support.h"

namespace {

constexpr uint8_t kKey[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                              0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
constexpr uint8_t kPlain[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
constexpr uint8_t kCipher[16] = {0x69, 0xc4, 0xe0, 0xd8, 0x6a, 0x7b, 0x04, 0x30,
                                 0xd8, 0xcd, 0xb7, 0x80, 0x70, 0xb4, 0xc5, 0x5a};

// Needs a process in which no key setup has run yet; an earlier one would have built the tables
// and left nothing to race for.
TEST(AesThreads, FirstKeySetupsRacingSeeCompleteTables) {
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    // Sized before the threads start, and each thread writes only its own element, so no lock is
    // needed.
    std::vector<std::array<uint8_t, 16>> enc(kThreads), dec(kThreads), single(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Holds every thread until the eighth arrives; without it the first could finish
            // before the last is created.
            start.arrive_and_wait();
            // Odd threads enter through the single-block helper, so both entry points race. Even
            // threads store the expected result, which lets the final loop check every element
            // alike.
            if (t % 2) {
                nbx::stream::aes128_encrypt_block_table(kKey, kPlain, single[t].data());
            } else {
                std::memcpy(single[t].data(), kCipher, 16);
            }
            nbx::stream::AesContext ctx{};
            nbx::stream::aes_set_key(&ctx, kKey, 128);
            nbx::stream::aes_encrypt(&ctx, kPlain, enc[t].data());
            nbx::stream::aes_decrypt(&ctx, kCipher, dec[t].data());
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(0, std::memcmp(enc[t].data(), kCipher, 16)) << t;
        EXPECT_EQ(0, std::memcmp(dec[t].data(), kPlain, 16)) << t;
        EXPECT_EQ(0, std::memcmp(single[t].data(), kCipher, 16)) << t;
    }
}

}  // namespace
