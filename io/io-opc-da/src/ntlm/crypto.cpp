/*
 * Computes MD4, MD5, HMAC-MD5 and the RC4 key stream, and draws random bytes. MD4 and RC4 are
 * written out here, while MD5 and the random bytes come from OpenSSL. The hashes carry no result
 * from one call to the next, but an Rc4 object keeps its place in the key stream, so calls on it
 * must follow the order in which the peer processes the same bytes.
 */
#include "wirebench/io/opc_da/ntlm/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace wb::io::opc_da {
namespace {

std::uint32_t rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

void md4_block(std::uint32_t st[4], const std::uint8_t* block) {
    std::uint32_t x[16];
    // MD4 reads its words little-endian. Assembling them from bytes keeps the result independent
    // of host byte order and of the block's alignment.
    for (int i = 0; i < 16; ++i)
        x[i] = static_cast<std::uint32_t>(block[4 * i]) | static_cast<std::uint32_t>(block[4 * i + 1]) << 8 |
               static_cast<std::uint32_t>(block[4 * i + 2]) << 16 | static_cast<std::uint32_t>(block[4 * i + 3]) << 24;
    std::uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
    auto f = [](std::uint32_t x1, std::uint32_t y, std::uint32_t z) { return (x1 & y) | (~x1 & z); };
    auto g = [](std::uint32_t x1, std::uint32_t y, std::uint32_t z) { return (x1 & y) | (x1 & z) | (y & z); };
    auto h = [](std::uint32_t x1, std::uint32_t y, std::uint32_t z) { return x1 ^ y ^ z; };
    static constexpr int kR1[4] = {3, 7, 11, 19};
    for (int i = 0; i < 16; ++i) {
        const std::uint32_t t = rotl(a + f(b, c, d) + x[i], kR1[i % 4]);
        // The four registers rotate roles after each step, so one formula serves all sixteen steps
        // of a round; after four steps each register has been replaced once.
        a = d; d = c; c = b; b = t;
    }
    static constexpr int kR2[4] = {3, 5, 9, 13};
    for (int i = 0; i < 16; ++i) {
        // Round two walks the 4x4 word grid by columns: i = 0, 1, 2, 3 picks words 0, 4, 8, 12,
        // and i = 4 goes on with word 1.
        const int k = (i % 4) * 4 + i / 4;
        const std::uint32_t t = rotl(a + g(b, c, d) + x[k] + 0x5A827999u, kR2[i % 4]);
        a = d; d = c; c = b; b = t;
    }
    static constexpr int kR3[4] = {3, 9, 11, 15};
    static constexpr int kOrder3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    for (int i = 0; i < 16; ++i) {
        const std::uint32_t t = rotl(a + h(b, c, d) + x[kOrder3[i]] + 0x6ED9EBA1u, kR3[i % 4]);
        a = d; d = c; c = b; b = t;
    }
    st[0] += a; st[1] += b; st[2] += c; st[3] += d;
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

}  // namespace

Digest16 md4(Bytes data) {
    std::uint32_t st[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
    std::size_t full = data.size() / 64 * 64;
    for (std::size_t off = 0; off < full; off += 64) md4_block(st, data.data() + off);
    std::uint8_t tail[128] = {};
    const std::size_t rest = data.size() - full;
    if (rest) std::memcpy(tail, data.data() + full, rest);
    tail[rest] = 0x80;
    // The 0x80 marker and the 8-byte bit length must both fit behind the remaining bytes. With 55
    // left, the marker takes byte 55 and the length bytes 56 to 63; with 56 left, a second block
    // is needed.
    const std::size_t tail_len = rest < 56 ? 64 : 128;
    const std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
    for (int i = 0; i < 8; ++i) tail[tail_len - 8 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
    for (std::size_t off = 0; off < tail_len; off += 64) md4_block(st, tail + off);
    Digest16 out{};
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<std::uint8_t>(st[i] >> (8 * k));
    return out;
}

Digest16 md5(std::initializer_list<Bytes> parts) {
    // One context per thread: MD5 runs for every signed fragment, and fetching the digest each
    // time would cost more than the hash of a small call.
    thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    thread_local EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    Digest16 out{};
    EVP_DigestInit_ex(ctx.get(), md, nullptr);
    for (Bytes p : parts) EVP_DigestUpdate(ctx.get(), p.data(), p.size());
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx.get(), out.data(), &n);
    return out;
}

// The parts are hashed as one run of bytes, so the caller need not join them in a buffer, and how
// the data is split does not affect the result.
Digest16 hmac_md5(Bytes key, std::span<const Bytes> parts) {
    std::array<std::uint8_t, 64> k{};
    // HMAC brings the key to exactly one 64-byte block: a longer key is replaced by its 16-byte
    // digest, a shorter one is padded with zeros.
    if (key.size() > 64) {
        const auto d = md5({key});
        std::memcpy(k.data(), d.data(), d.size());
    } else if (!key.empty()) {
        std::memcpy(k.data(), key.data(), key.size());
    }
    std::array<std::uint8_t, 64> ipad{}, opad{};
    for (int i = 0; i < 64; ++i) {
        ipad[i] = static_cast<std::uint8_t>(k[i] ^ 0x36);
        opad[i] = static_cast<std::uint8_t>(k[i] ^ 0x5C);
    }
    thread_local std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    thread_local EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
    Digest16 inner_digest{};
    EVP_DigestInit_ex(ctx.get(), md, nullptr);
    EVP_DigestUpdate(ctx.get(), ipad.data(), ipad.size());
    for (Bytes p : parts) EVP_DigestUpdate(ctx.get(), p.data(), p.size());
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx.get(), inner_digest.data(), &n);
    return md5({opad, inner_digest});
}

Rc4::Rc4(Bytes key) {
    for (int i = 0; i < 256; ++i) s_[i] = static_cast<std::uint8_t>(i);
    // An empty key leaves the identity permutation in place. The early return also keeps the
    // modulo below from dividing by zero.
    if (key.empty()) return;
    std::uint8_t j = 0;
    for (int i = 0; i < 256; ++i) {
        j = static_cast<std::uint8_t>(j + s_[i] + key[i % key.size()]);
        std::swap(s_[i], s_[j]);
    }
}

// Works in place, and the same operation encrypts and decrypts. Two calls of 8 bytes give the same
// output as one call of 16, because i_, j_ and the permutation persist.
void Rc4::apply(std::span<std::uint8_t> data) {
    for (auto& byte : data) {
        i_ = static_cast<std::uint8_t>(i_ + 1);
        j_ = static_cast<std::uint8_t>(j_ + s_[i_]);
        std::swap(s_[i_], s_[j_]);
        byte ^= s_[static_cast<std::uint8_t>(s_[i_] + s_[j_])];
    }
}

OpcDaResult<void> os_random(std::span<std::uint8_t> out) {
    if (out.empty()) return {};
    if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
        return std::unexpected(OpcDaError::plain("OS RNG unavailable"));
    return {};
}

}  // namespace wb::io::opc_da
