/*
 * Encrypts and decrypts single 16-byte blocks with AES, using tables that merge the S-box and
 * column mixing of a round into four lookups per column. The tables are shared and built on first
 * use, so code that needs them fetches them through tables(). A context must be filled by
 * aes_set_key before blocks are processed; it holds one key schedule for encryption and a
 * transformed one for decryption. The 128-bit single-block function needs no context and derives
 * its round keys as it goes.
 */
#include "stream/aes.h"

#include <atomic>
#include <cstring>
#include <mutex>

namespace nbx::stream {
namespace {

// Computed once from the exponent and logarithm tables of GF(2^8); read-only afterwards.
struct AesTables {
    uint8_t sbox[256];
    uint8_t inv_sbox[256];
    uint32_t fwd[4][256];      // 2S, S, S, 3S from the low byte up, rotated by 8k bits
    uint32_t inv[4][256];      // 14Si, 9Si, 13Si, 11Si, rotated the same way
    uint32_t fwd_sbox[4][256]; // S widened and shifted left by 8k bits (last round, key schedule)
    uint32_t inv_sbox32[4][256];
    uint32_t rcon[10];
};

AesTables g_tables;
std::once_flag g_tables_once;
// Lets the hot path skip std::call_once, which costs a library call and thread-local
// bookkeeping each time even when the tables are long built.
std::atomic<bool> g_tables_built{false};

constexpr uint8_t xtime(uint8_t x) {
    return static_cast<uint8_t>((x << 1) ^ ((x & 0x80) ? 0x1B : 0x00));
}
// The zero case is needed because build_tables rotates by 8 * k starting at k = 0, and shifting by
// 32 bits is undefined.
constexpr uint32_t rotl(uint32_t x, int n) { return n == 0 ? x : (x << n) | (x >> (32 - n)); }
constexpr uint8_t rotl8(uint8_t x, int n) {
    return static_cast<uint8_t>((x << n) | (x >> (8 - n)));
}

void build_tables() {
    uint8_t pow[256];
    uint8_t log[256] = {};
    uint8_t x = 1;
    // The powers 0 to 254 of 3 visit each nonzero byte once, which fills log for all of them. Zero
    // has no logarithm, so the code below tests for it before using log.
    for (int i = 0; i < 255; ++i) {
        pow[i] = x;
        log[x] = static_cast<uint8_t>(i);
        x = static_cast<uint8_t>(x ^ xtime(x));  // times the generator 3
    }
    pow[255] = 1;
    auto mul = [&](uint8_t a, uint8_t b) -> uint8_t {
        return (a && b) ? pow[(log[a] + log[b]) % 255] : 0;
    };

    x = 1;
    for (uint32_t& rc : g_tables.rcon) {
        rc = x;
        x = xtime(x);
    }

    for (int i = 0; i < 256; ++i) {
        // The inverse of 3^n is 3^(255-n); the modulo brings input 1, whose log is 0, back to
        // pow[0] = 1. Zero maps to itself, so its S-box entry is the bare constant 0x63.
        uint8_t y = i ? pow[(255 - log[i]) % 255] : 0;
        uint8_t s = static_cast<uint8_t>(y ^ rotl8(y, 1) ^ rotl8(y, 2) ^ rotl8(y, 3) ^
                                         rotl8(y, 4) ^ 0x63);
        g_tables.sbox[i] = s;
        g_tables.inv_sbox[s] = static_cast<uint8_t>(i);
    }

    for (int i = 0; i < 256; ++i) {
        uint8_t s = g_tables.sbox[i];
        uint8_t si = g_tables.inv_sbox[i];
        // One entry holds a byte's contribution to a whole mixed column. For i = 0, S is 0x63, 2S
        // is 0xC6 and 3S is 0xA5, so f is 0xA56363C6.
        uint32_t f = uint32_t{mul(2, s)} | uint32_t{s} << 8 | uint32_t{s} << 16 |
                     uint32_t{mul(3, s)} << 24;
        uint32_t r = uint32_t{mul(14, si)} | uint32_t{mul(9, si)} << 8 |
                     uint32_t{mul(13, si)} << 16 | uint32_t{mul(11, si)} << 24;
        for (int k = 0; k < 4; ++k) {
            g_tables.fwd[k][i] = rotl(f, 8 * k);
            g_tables.inv[k][i] = rotl(r, 8 * k);
            g_tables.fwd_sbox[k][i] = uint32_t{s} << (8 * k);
            g_tables.inv_sbox32[k][i] = uint32_t{si} << (8 * k);
        }
    }
}

const AesTables& tables() {
    // The acquire load pairs with the release store made after build_tables returns, so a thread
    // that sees true also sees complete tables.
    if (!g_tables_built.load(std::memory_order_acquire)) {
        std::call_once(g_tables_once, [] {
            build_tables();
            g_tables_built.store(true, std::memory_order_release);
        });
    }
    return g_tables;
}

inline uint32_t load_le(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
inline void store_le(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint8_t b0(uint32_t v) { return static_cast<uint8_t>(v); }
inline uint8_t b1(uint32_t v) { return static_cast<uint8_t>(v >> 8); }
inline uint8_t b2(uint32_t v) { return static_cast<uint8_t>(v >> 16); }
inline uint8_t b3(uint32_t v) { return static_cast<uint8_t>(v >> 24); }

// SubWord(RotWord(w)) for words held little-endian.
inline uint32_t sub_rot(const AesTables& t, uint32_t w) {
    return t.fwd_sbox[0][b1(w)] ^ t.fwd_sbox[1][b2(w)] ^ t.fwd_sbox[2][b3(w)] ^
           t.fwd_sbox[3][b0(w)];
}
inline uint32_t sub(const AesTables& t, uint32_t w) {
    return t.fwd_sbox[0][b0(w)] ^ t.fwd_sbox[1][b1(w)] ^ t.fwd_sbox[2][b2(w)] ^
           t.fwd_sbox[3][b3(w)];
}

// Writes 4 * (nk + 7) words to rk: 44, 52 or 60 for nk of 4, 6 or 8.
void expand_encrypt_key(const AesTables& t, uint32_t* rk, const uint8_t* key, int nk) {
    for (int i = 0; i < nk; ++i) rk[i] = load_le(key + 4 * i);
    const int words = 4 * (nk + 7);
    for (int i = nk; i < words; ++i) {
        uint32_t w = rk[i - 1];
        if (i % nk == 0)
            w = sub_rot(t, w) ^ t.rcon[i / nk - 1];
        else if (nk > 6 && i % nk == 4)
            w = sub(t, w);
        rk[i] = rk[i - nk] ^ w;
    }
}

// InvMixColumns of one packed column, doubling all four bytes at once.
inline uint32_t xtime4(uint32_t w) {
    // The top bit of each byte is masked off before the shift so it can't spill into the next
    // byte. Each one taken out becomes its own 0x1B, which fits in a byte and carries nowhere.
    return ((w & 0x7F7F7F7Fu) << 1) ^ (((w >> 7) & 0x01010101u) * 0x1Bu);
}
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
// The factors are XOR sums of doublings: 9 = 8+1, 11 = 8+2+1, 13 = 8+4+1, 14 = 8+4+2. The
// rotations line up each product with the row it feeds.
inline uint32_t inv_mix_column(uint32_t w) {
    uint32_t w2 = xtime4(w);
    uint32_t w4 = xtime4(w2);
    uint32_t w8 = xtime4(w4);
    uint32_t w9 = w8 ^ w;
    uint32_t w11 = w8 ^ w2 ^ w;
    uint32_t w13 = w8 ^ w4 ^ w;
    uint32_t w14 = w8 ^ w4 ^ w2;
    return w14 ^ rotr(w11, 8) ^ rotr(w13, 16) ^ rotr(w9, 24);
}

// The whole block is loaded before the first store, so in and out may be the same buffer.
void encrypt_rounds(const AesTables& t, const uint32_t* rk, int rounds, const uint8_t* in,
                    uint8_t* out) {
    uint32_t x0 = load_le(in) ^ rk[0];
    uint32_t x1 = load_le(in + 4) ^ rk[1];
    uint32_t x2 = load_le(in + 8) ^ rk[2];
    uint32_t x3 = load_le(in + 12) ^ rk[3];
    for (int r = 1; r < rounds; ++r) {
        rk += 4;
        // Taking byte k from column i + k, wrapping after 3, performs ShiftRows within the
        // lookups. All four results need the old state, so x0 to x3 are replaced only afterwards.
        uint32_t y0 = rk[0] ^ t.fwd[0][b0(x0)] ^ t.fwd[1][b1(x1)] ^ t.fwd[2][b2(x2)] ^
                      t.fwd[3][b3(x3)];
        uint32_t y1 = rk[1] ^ t.fwd[0][b0(x1)] ^ t.fwd[1][b1(x2)] ^ t.fwd[2][b2(x3)] ^
                      t.fwd[3][b3(x0)];
        uint32_t y2 = rk[2] ^ t.fwd[0][b0(x2)] ^ t.fwd[1][b1(x3)] ^ t.fwd[2][b2(x0)] ^
                      t.fwd[3][b3(x1)];
        uint32_t y3 = rk[3] ^ t.fwd[0][b0(x3)] ^ t.fwd[1][b1(x0)] ^ t.fwd[2][b2(x1)] ^
                      t.fwd[3][b3(x2)];
        x0 = y0, x1 = y1, x2 = y2, x3 = y3;
    }
    // The last AES round has no MixColumns, so it uses the plain S-box words.
    rk += 4;
    const auto& s = t.fwd_sbox;
    store_le(out, rk[0] ^ s[0][b0(x0)] ^ s[1][b1(x1)] ^ s[2][b2(x2)] ^ s[3][b3(x3)]);
    store_le(out + 4, rk[1] ^ s[0][b0(x1)] ^ s[1][b1(x2)] ^ s[2][b2(x3)] ^ s[3][b3(x0)]);
    store_le(out + 8, rk[2] ^ s[0][b0(x2)] ^ s[1][b1(x3)] ^ s[2][b2(x0)] ^ s[3][b3(x1)]);
    store_le(out + 12, rk[3] ^ s[0][b0(x3)] ^ s[1][b1(x0)] ^ s[2][b2(x1)] ^ s[3][b3(x2)]);
}

bool served(int nk) { return nk == 4 || nk == 6 || nk == 8; }

}  // namespace

// An unsupported size leaves a zeroed context, whose nk of 0 makes aes_encrypt and aes_decrypt
// output sixteen zero bytes.
bool aes_set_key(AesContext* ctx, const uint8_t* key, uint32_t bits) {
    const AesTables& t = tables();
    if (bits != 128 && bits != 192 && bits != 256) {
        std::memset(ctx, 0, sizeof *ctx);
        return false;
    }
    const int nk = static_cast<int>((bits + 31) / 32);
    const int rounds = nk + 6;
    ctx->nk = nk;
    expand_encrypt_key(t, ctx->erk, key, nk);
    // The first and last round keys are added outside any column mixing, so they are copied
    // unchanged.
    for (int i = 0; i < 4; ++i) {
        ctx->drk[i] = ctx->erk[i];
        ctx->drk[4 * rounds + i] = ctx->erk[4 * rounds + i];
    }
    // The decryption tables apply InvMixColumns before the round key is added, so the inner round
    // keys must go through the same transform.
    for (int i = 4; i < 4 * rounds; ++i) ctx->drk[i] = inv_mix_column(ctx->erk[i]);
    return true;
}

void aes_encrypt(const AesContext* ctx, const uint8_t in[16], uint8_t out[16]) {
    if (!served(ctx->nk)) {
        std::memset(out, 0, 16);
        return;
    }
    encrypt_rounds(tables(), ctx->erk, ctx->nk + 6, in, out);
}

void aes_decrypt(const AesContext* ctx, const uint8_t in[16], uint8_t out[16]) {
    if (!served(ctx->nk)) {
        std::memset(out, 0, 16);
        return;
    }
    const AesTables& t = tables();
    const int rounds = ctx->nk + 6;
    const uint32_t* last = ctx->erk + 4 * rounds;
    uint32_t x0 = load_le(in) ^ last[0];
    uint32_t x1 = load_le(in + 4) ^ last[1];
    uint32_t x2 = load_le(in + 8) ^ last[2];
    uint32_t x3 = load_le(in + 12) ^ last[3];
    for (int r = rounds - 1; r >= 1; --r) {
        const uint32_t* rk = ctx->drk + 4 * r;
        // Byte k comes from column i - k, undoing the encryption shift: y0 draws on x0, x3, x2 and
        // x1.
        uint32_t y0 = rk[0] ^ t.inv[0][b0(x0)] ^ t.inv[1][b1(x3)] ^ t.inv[2][b2(x2)] ^
                      t.inv[3][b3(x1)];
        uint32_t y1 = rk[1] ^ t.inv[0][b0(x1)] ^ t.inv[1][b1(x0)] ^ t.inv[2][b2(x3)] ^
                      t.inv[3][b3(x2)];
        uint32_t y2 = rk[2] ^ t.inv[0][b0(x2)] ^ t.inv[1][b1(x1)] ^ t.inv[2][b2(x0)] ^
                      t.inv[3][b3(x3)];
        uint32_t y3 = rk[3] ^ t.inv[0][b0(x3)] ^ t.inv[1][b1(x2)] ^ t.inv[2][b2(x1)] ^
                      t.inv[3][b3(x0)];
        x0 = y0, x1 = y1, x2 = y2, x3 = y3;
    }
    const uint32_t* rk = ctx->drk;
    const auto& s = t.inv_sbox32;
    store_le(out, rk[0] ^ s[0][b0(x0)] ^ s[1][b1(x3)] ^ s[2][b2(x2)] ^ s[3][b3(x1)]);
    store_le(out + 4, rk[1] ^ s[0][b0(x1)] ^ s[1][b1(x0)] ^ s[2][b2(x3)] ^ s[3][b3(x2)]);
    store_le(out + 8, rk[2] ^ s[0][b0(x2)] ^ s[1][b1(x1)] ^ s[2][b2(x0)] ^ s[3][b3(x3)]);
    store_le(out + 12, rk[3] ^ s[0][b0(x3)] ^ s[1][b1(x2)] ^ s[2][b2(x1)] ^ s[3][b3(x0)]);
}

// Each round key is made just before its round and kept in registers: the frame cipher
// sets up a key for every block it encrypts, so the schedule costs as much as the rounds.
void aes128_encrypt_block_table(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
    const AesTables& t = tables();
    uint32_t k0 = load_le(key), k1 = load_le(key + 4), k2 = load_le(key + 8),
             k3 = load_le(key + 12);
    uint32_t x0 = load_le(in) ^ k0, x1 = load_le(in + 4) ^ k1, x2 = load_le(in + 8) ^ k2,
             x3 = load_le(in + 12) ^ k3;
    auto next_key = [&](int r) {
        // Same recurrence as expand_encrypt_key with nk = 4, done in place: k0 needs the old k3,
        // and each later word needs the one just updated, so the order matters.
        k0 ^= sub_rot(t, k3) ^ t.rcon[r];
        k1 ^= k0;
        k2 ^= k1;
        k3 ^= k2;
    };
    for (int r = 0; r < 9; ++r) {
        next_key(r);
        uint32_t y0 = k0 ^ t.fwd[0][b0(x0)] ^ t.fwd[1][b1(x1)] ^ t.fwd[2][b2(x2)] ^
                      t.fwd[3][b3(x3)];
        uint32_t y1 = k1 ^ t.fwd[0][b0(x1)] ^ t.fwd[1][b1(x2)] ^ t.fwd[2][b2(x3)] ^
                      t.fwd[3][b3(x0)];
        uint32_t y2 = k2 ^ t.fwd[0][b0(x2)] ^ t.fwd[1][b1(x3)] ^ t.fwd[2][b2(x0)] ^
                      t.fwd[3][b3(x1)];
        uint32_t y3 = k3 ^ t.fwd[0][b0(x3)] ^ t.fwd[1][b1(x0)] ^ t.fwd[2][b2(x1)] ^
                      t.fwd[3][b3(x2)];
        x0 = y0, x1 = y1, x2 = y2, x3 = y3;
    }
    next_key(9);
    const auto& s = t.fwd_sbox;
    // key and in have been read completely by now, so out may overlap either.
    store_le(out, k0 ^ s[0][b0(x0)] ^ s[1][b1(x1)] ^ s[2][b2(x2)] ^ s[3][b3(x3)]);
    store_le(out + 4, k1 ^ s[0][b0(x1)] ^ s[1][b1(x2)] ^ s[2][b2(x3)] ^ s[3][b3(x0)]);
    store_le(out + 8, k2 ^ s[0][b0(x2)] ^ s[1][b1(x3)] ^ s[2][b2(x0)] ^ s[3][b3(x1)]);
    store_le(out + 12, k3 ^ s[0][b0(x3)] ^ s[1][b1(x0)] ^ s[2][b2(x1)] ^ s[3][b3(x2)]);
}

}  // namespace nbx::stream
