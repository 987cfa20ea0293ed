// Chunk protection and the secured OpenSecureChannel, one run:
//  - protect + unprotect of one chunk with 8 KiB and 64 KiB of service bytes, per policy and
//    mode, through the channel's buffers as a request and its response use them, in MB/s of
//    service bytes, beside bare OpenSSL AES-CBC + HMAC-SHA256 (sign then encrypt, decrypt then
//    verify) on the same number of bytes;
//  - secured OpenSecureChannel handshakes per second per policy, both ends in this process
//    (our request built, opened by a mirror context, its response built and opened by us: every
//    RSA operation of a real handshake, no network).
//
// Each figure is the median of five runs of at least the given time.
//
// Usage: wb_bench_opcua_security [seconds per run, default 0.5]

#include "wirebench/io/opcua/security.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <vector>

using namespace wb::io::opcua;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_per_run = 0.5;

// Operations per second: median of five runs.
double rate(const std::function<bool()>& op) {
    std::vector<double> runs;
    for (int r = 0; r < 5; ++r) {
        long n = 0;
        const auto start = Clock::now();
        double elapsed = 0;
        do {
            if (!op()) return -1;
            ++n;
            elapsed = std::chrono::duration<double>(Clock::now() - start).count();
        } while (elapsed < seconds_per_run);
        runs.push_back(static_cast<double>(n) / elapsed);
    }
    std::sort(runs.begin(), runs.end());
    return runs[2];
}

// The bare primitives: HMAC then AES-CBC over the same bytes, and back.
bool bare_round_trip(const SymmetricKeys& k, const Bytes& plain, Bytes& cipher, Bytes& back) {
    std::array<std::uint8_t, 32> mac{};
    unsigned int mac_len = 0;
    HMAC(EVP_sha256(), k.signing_key.data(), 32, plain.data(), plain.size(), mac.data(), &mac_len);
    const EVP_CIPHER* c = k.encryption_key.size() == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    EVP_EncryptInit_ex(ctx, c, nullptr, k.encryption_key.data(), k.iv.data());
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, cipher.data(), &len, plain.data(), static_cast<int>(plain.size()));
    EVP_DecryptInit_ex(ctx, c, nullptr, k.encryption_key.data(), k.iv.data());
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, back.data(), &len, cipher.data(), static_cast<int>(cipher.size()));
    EVP_CIPHER_CTX_free(ctx);
    std::array<std::uint8_t, 32> check{};
    HMAC(EVP_sha256(), k.signing_key.data(), 32, back.data(), back.size(), check.data(), &mac_len);
    return CRYPTO_memcmp(mac.data(), check.data(), 32) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) seconds_per_run = std::atof(argv[1]);
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("wb_opcua_security_bench_{}", ::getpid());
    auto client = opcua_generate_client_cert(kClientApplicationUri);
    auto server = opcua_generate_client_cert("urn:bench:server");
    if (!client || !server) {
        std::fprintf(stderr, "could not make the identities\n");
        return 1;
    }
    const SecurityPolicy policies[] = {SecurityPolicy::Basic256Sha256, SecurityPolicy::Aes128_Sha256_RsaOaep,
                                       SecurityPolicy::Aes256_Sha256_RsaPss};

    fmt::print("protect + unprotect of one chunk, MB/s of service bytes (median of 5 runs of {} s)\n", seconds_per_run);
    fmt::print("{:<24} {:<16} {:>10} {:>10}\n", "policy", "mode", "8 KiB", "64 KiB");
    for (auto policy : policies) {
        for (auto mode : {SecurityMode::Sign, SecurityMode::SignAndEncrypt}) {
            auto c = SecuredChannelContext::create(policy, mode, *client, server->certificate, "bench:1", dir);
            auto s = SecuredChannelContext::create(policy, mode, *server, client->certificate, "bench:2", dir);
            if (!c || !s) return 1;
            const auto len = (*c)->suite().encryption_key_length;
            const Bytes nc(32, 1), ns(32, 2);
            (*c)->set_keys_for_test(p_sha256(ns, nc, 32, len, 16), p_sha256(nc, ns, 32, len, 16));
            (*s)->set_keys_for_test(p_sha256(nc, ns, 32, len, 16), p_sha256(ns, nc, 32, len, 16));
            std::vector<double> mbs;
            for (std::size_t size : {std::size_t{8192}, std::size_t{65536}}) {
                const Bytes service(size, 0x5A);
                // As a channel does it: the chunk built in the channel's send buffer, opened
                // where it lies, and its service bytes handed on in a response of their own.
                SecureChannel channel;
                channel.channel_id = 1;
                channel.token_id = 2;
                const double per_s = rate([&] {
                    if (!(*c)->protect_chunk_into(channel.send_buffer, channel, "MSG", 'F', 3, 4, service)) return false;
                    auto opened = (*s)->unprotect_chunk_in_place(channel, channel.send_buffer);
                    if (!opened) return false;
                    const Bytes response(opened->service.begin(), opened->service.end());
                    return response.size() == size;
                });
                mbs.push_back(per_s * static_cast<double>(size) / 1e6);
            }
            fmt::print("{:<24} {:<16} {:>10.0f} {:>10.0f}\n", security_policy_name(policy),
                       mode == SecurityMode::Sign ? "Sign" : "SignAndEncrypt", mbs[0], mbs[1]);
        }
    }
    for (std::size_t key : {std::size_t{16}, std::size_t{32}}) {
        const auto k = p_sha256(Bytes(32, 1), Bytes(32, 2), 32, key, 16);
        std::vector<double> mbs;
        for (std::size_t size : {std::size_t{8192}, std::size_t{65536}}) {
            const Bytes plain(size, 0x5A);
            Bytes cipher(size), back(size);
            const double per_s = rate([&] { return bare_round_trip(k, plain, cipher, back); });
            mbs.push_back(per_s * static_cast<double>(size) / 1e6);
        }
        fmt::print("{:<24} {:<16} {:>10.0f} {:>10.0f}\n", fmt::format("bare OpenSSL AES-{}", key * 8), "CBC + HMAC",
                   mbs[0], mbs[1]);
    }

    fmt::print("\nsecured OpenSecureChannel handshakes per second, 2048-bit keys both ends, in process\n");
    for (auto policy : policies) {
        auto c = SecuredChannelContext::create(policy, SecurityMode::SignAndEncrypt, *client, server->certificate, "bench:1", dir);
        auto s = SecuredChannelContext::create(policy, SecurityMode::SignAndEncrypt, *server, client->certificate, "bench:2", dir);
        if (!c || !s) return 1;
        const Bytes request(120, 0x11), response(150, 0x22);
        const double per_s = rate([&] {
            auto req = opcua_encrypt_open_request(**c, 0, 1, 1, request);
            if (!req) return false;
            auto got = opcua_decrypt_open_response(**s, 'F', std::span(*req).subspan(8));
            if (!got) return false;
            auto resp = opcua_encrypt_open_request(**s, 7, 1, 1, response);
            if (!resp) return false;
            auto opened = opcua_decrypt_open_response(**c, 'F', std::span(*resp).subspan(8));
            if (!opened) return false;
            (*c)->derive_keys(Bytes(32, 3));
            return true;
        });
        fmt::print("{:<24} {:>10.0f}\n", security_policy_name(policy), per_s);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
