#include "keys.hpp"

#include "wirebench/core/bytes.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

namespace wb::ssh_detail {

namespace {

constexpr std::string_view kPlainPkcs8 = "-----BEGIN PRIVATE KEY-----";
constexpr std::string_view kEncryptedPkcs8 = "-----BEGIN ENCRYPTED PRIVATE KEY-----";
constexpr std::string_view kKeyType = "ssh-ed25519";

// Hands OpenSSL the passphrase, or declines: OpenSSL's default would prompt on the terminal.
int passphrase_callback(char* buf, int size, int, void* user) {
    const auto* passphrase = static_cast<const std::optional<std::string>*>(user);
    if (!passphrase->has_value() || size <= 0) return -1;
    const auto n = std::min<std::size_t>((*passphrase)->size(), static_cast<std::size_t>(size));
    std::memcpy(buf, (*passphrase)->data(), n);
    return static_cast<int>(n);
}

void put_string(ByteWriter& w, std::span<const std::uint8_t> s) {
    w.u32be(static_cast<std::uint32_t>(s.size()));
    w.bytes(s);
}

void put_string(ByteWriter& w, std::string_view s) {
    w.u32be(static_cast<std::uint32_t>(s.size()));
    w.text(s);
}

std::string base64_lines(const std::vector<std::uint8_t>& data) {
    std::string b64 = base64_encode(data);
    std::string out;
    for (std::size_t i = 0; i < b64.size(); i += 70) out.append(b64, i, 70).push_back('\n');
    OPENSSL_cleanse(b64.data(), b64.size());
    return out;
}

// The "openssh-key-v1" encoding of an Ed25519 key pair, without encryption.
std::string openssh_text(const std::array<std::uint8_t, 32>& seed, const std::array<std::uint8_t, 32>& pub) {
    ByteWriter public_blob;
    put_string(public_blob, kKeyType);
    put_string(public_blob, pub);

    ByteWriter secret;
    // Two equal check words; their value only serves to detect a wrong decryption key, which an
    // unencrypted key never meets.
    std::array<std::uint8_t, 4> check{};
    std::memcpy(check.data(), pub.data(), check.size());
    secret.bytes(check).bytes(check);
    put_string(secret, kKeyType);
    put_string(secret, pub);
    std::array<std::uint8_t, 64> both{};
    std::memcpy(both.data(), seed.data(), 32);
    std::memcpy(both.data() + 32, pub.data(), 32);
    put_string(secret, both);
    OPENSSL_cleanse(both.data(), both.size());
    put_string(secret, std::string_view(""));  // comment
    for (std::uint8_t pad = 1; secret.data().size() % 8 != 0; ++pad) secret.u8(pad);

    ByteWriter file;
    file.text(std::string_view("openssh-key-v1", 15));  // with its terminating NUL
    put_string(file, std::string_view("none"));         // cipher
    put_string(file, std::string_view("none"));         // key derivation
    put_string(file, std::string_view(""));             // its options
    file.u32be(1);
    put_string(file, public_blob.data());
    put_string(file, secret.data());
    auto raw = file.take();
    auto secret_bytes = secret.take();
    OPENSSL_cleanse(secret_bytes.data(), secret_bytes.size());

    std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n" + base64_lines(raw) + "-----END OPENSSH PRIVATE KEY-----\n";
    OPENSSL_cleanse(raw.data(), raw.size());
    return out;
}

}  // namespace

std::optional<std::string> ed25519_pkcs8_as_openssh(std::string_view pem, const std::optional<std::string>& passphrase) {
    const auto start = pem.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) return std::nullopt;
    const auto body = pem.substr(start);
    if (!body.starts_with(kPlainPkcs8) && !body.starts_with(kEncryptedPkcs8)) return std::nullopt;

    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(body.data(), static_cast<int>(body.size())), BIO_free);
    if (!bio) return std::nullopt;
    auto* user = const_cast<std::optional<std::string>*>(&passphrase);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(bio.get(), nullptr, passphrase_callback, user), EVP_PKEY_free);
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) return std::nullopt;

    std::array<std::uint8_t, 32> seed{};
    std::array<std::uint8_t, 32> pub{};
    std::size_t seed_len = seed.size();
    std::size_t pub_len = pub.size();
    const bool ok = EVP_PKEY_get_raw_private_key(key.get(), seed.data(), &seed_len) == 1 && seed_len == seed.size() &&
                    EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &pub_len) == 1 && pub_len == pub.size();
    std::optional<std::string> out;
    if (ok) out = openssh_text(seed, pub);
    OPENSSL_cleanse(seed.data(), seed.size());
    return out;
}

}  // namespace wb::ssh_detail
