#pragma once
// Secured OPC UA channels: the security policies and modes, the client's application identity,
// the per-channel security context (server key, nonces, derived keys) and the protection of
// every chunk, asymmetric for OpenSecureChannel and symmetric for everything after it.
//
// Keys travel as DER bytes here; the crypto library is only seen inside the .cpp files.

#include "wirebench/core/task.hpp"
#include "wirebench/io/opcua/encoding.hpp"
#include "wirebench/io/opcua/error.hpp"
#include "wirebench/io/opcua/transport.hpp"

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace wb::io::opcua {

// ------------------------------------------------------------------------------------------
// policy

enum class SecurityPolicy : std::uint8_t { None, Basic256Sha256, Aes128_Sha256_RsaOaep, Aes256_Sha256_RsaPss };
enum class SecurityMode : std::uint8_t { None, Sign, SignAndEncrypt };

// The MessageSecurityMode number on the wire: None 1, Sign 2, SignAndEncrypt 3.
constexpr std::uint32_t security_mode_wire(SecurityMode m) { return static_cast<std::uint32_t>(m) + 1; }

struct AlgorithmSuite {
    std::string_view asymmetric_signature_uri;
    std::string_view asymmetric_encryption_uri;
    std::size_t signing_key_length = 32;
    std::size_t encryption_key_length = 32;
    std::size_t iv_length = 16;
};

std::string_view security_policy_uri(SecurityPolicy p);
std::string_view security_policy_name(SecurityPolicy p);
// The suite of a secured policy; None has none.
std::optional<AlgorithmSuite> security_policy_suite(SecurityPolicy p);

// Trimmed, then compared exactly with the policy's name, its URI and its alias without "_".
std::optional<SecurityPolicy> opcua_parse_security_policy(std::string_view text);
// Trimmed and ASCII lower-cased: "none", "sign", "signandencrypt", "sign_and_encrypt", "signencrypt".
std::optional<SecurityMode> opcua_parse_security_mode(std::string_view text);

// ------------------------------------------------------------------------------------------
// prf

struct SymmetricKeys {
    Bytes signing_key;
    Bytes encryption_key;
    Bytes iv;
    friend bool operator==(const SymmetricKeys&, const SymmetricKeys&) = default;
};

// P_SHA256 of TLS 1.2 without a label, cut into signing key, encryption key and IV.
SymmetricKeys p_sha256(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> seed,
                       std::size_t signing_length, std::size_t encryption_length, std::size_t iv_length);

// ------------------------------------------------------------------------------------------
// client certificate

inline constexpr std::string_view kClientApplicationUri = "urn:WireBench:Client";

struct ClientIdentity {
    Bytes private_key;  // PKCS#8 DER
    Bytes certificate;  // DER
    std::string application_uri;
};

// A fresh RSA 2048 key and self-signed certificate for `application_uri`. CPU-bound.
UaResult<ClientIdentity> opcua_generate_client_cert(std::string_view application_uri);

// The client identity kept in `directory` (<data dir>/opcua when absent): read when both files
// are there, readable, for this URI and not expired; made otherwise (key generation on the
// blocking pool, generation serialised with other processes, key 0600, folder 0700).
Task<UaResult<ClientIdentity>> opcua_client_identity(std::optional<std::filesystem::path> directory = std::nullopt,
                                                      std::string application_uri = std::string(kClientApplicationUri));

// ------------------------------------------------------------------------------------------
// asymmetric

enum class OaepHash : std::uint8_t { Sha1, Sha256 };

// Cuts `data` into blocks of (key size - 2 * hash length - 2) bytes and RSA-OAEP encrypts each
// under the SubjectPublicKeyInfo DER key; the ciphertexts joined. Message "RSA encrypt: {}".
UaResult<Bytes> rsa_oaep_encrypt_blocks(std::span<const std::uint8_t> public_key_spki, OaepHash hash,
                                        std::span<const std::uint8_t> data);

// ------------------------------------------------------------------------------------------
// channel

// The security context of one secured channel; attached to its SecureChannel once the secured
// OpenSecureChannel exchange has derived the keys.
class SecuredChannelContext final : public ChannelSecurity {
public:
    // Checks the server certificate against the "tls" trust store under `peer_key` (a changed pin
    // fails first), reads its RSA key (2048 to 4096 bits) and makes the client nonce. A new pin
    // is only saved once the OpenSecureChannel response's signature verified with this key.
    // `trust_dir` defaults to <data dir>/tls.
    static UaResult<std::shared_ptr<SecuredChannelContext>> create(
        SecurityPolicy policy, SecurityMode mode, ClientIdentity identity, Bytes server_certificate,
        std::string peer_key, std::optional<std::filesystem::path> trust_dir = std::nullopt);

    SecurityPolicy policy() const { return policy_; }
    SecurityMode mode() const { return mode_; }
    const AlgorithmSuite& suite() const { return suite_; }
    bool aes256() const { return suite_.encryption_key_length == 32; }
    bool oaep_sha256() const { return policy_ == SecurityPolicy::Aes256_Sha256_RsaPss; }
    bool pss() const { return policy_ == SecurityPolicy::Aes256_Sha256_RsaPss; }
    const ClientIdentity& identity() const { return identity_; }
    const Bytes& server_certificate() const { return server_certificate_; }
    const Bytes& server_public_key() const { return server_key_; }  // SPKI DER
    const Bytes& receiver_thumbprint() const { return thumbprint_; }
    const Bytes& client_thumbprint() const { return client_thumbprint_; }  // SHA-1 of our certificate
    const Bytes& server_nonce() const { return server_nonce_; }
    const std::optional<SymmetricKeys>& client_keys() const { return client_keys_; }
    const std::optional<SymmetricKeys>& server_keys() const { return server_keys_; }
    std::size_t client_key_size() const { return client_key_size_; }  // S
    std::size_t server_key_size() const { return server_key_size_; }  // K

    // Derives both key sets from the nonces and keeps the server nonce. On a renewal the server
    // keys before it (of `current_token_id`) still check chunks of that token, as do those of
    // the tokens before it that the channel still accepts.
    void derive_keys(std::span<const std::uint8_t> server_nonce, bool keep_previous = false,
                     std::uint32_t current_token_id = 0);
    // A new client nonce for a renewal.
    UaResult<void> start_renewal();
    // The keys that check chunks of `token_id` (an earlier set while the channel still accepts it).
    const std::optional<SymmetricKeys>& server_keys_for(const SecureChannel& channel, std::uint32_t token_id) const;

    // Pins the server certificate under the peer key when it was not pinned yet; called once the
    // OpenSecureChannel response verified with its key.
    UaResult<void> save_pending_pin();

    std::size_t max_chunk_payload(std::uint32_t chunk_limit) const override;
    UaResult<Bytes> protect_chunk(const SecureChannel& channel, std::string_view message_type, char chunk_type,
                                  std::uint32_t sequence_number, std::uint32_t request_id,
                                  std::span<const std::uint8_t> service) override;
    UaResult<void> protect_chunk_into(Bytes& out, const SecureChannel& channel, std::string_view message_type,
                                      char chunk_type, std::uint32_t sequence_number, std::uint32_t request_id,
                                      std::span<const std::uint8_t> service) override;
    UaResult<OpenedChunkView> unprotect_chunk_in_place(const SecureChannel& channel, std::span<std::uint8_t> chunk) override;
    Task<UaResult<void>> renew(SecureChannel& channel) override;
    Task<UaResult<void>> post_renewal(SecureChannel& channel) override;
    UaResult<void> finish_renewal(SecureChannel& channel, const RawMessage& reply) override;
    std::optional<Bytes> client_nonce() const override { return client_nonce_; }
    std::optional<Bytes> client_certificate() const override { return identity_.certificate; }

    // Tests and the bench set the keys directly.
    void set_keys_for_test(SymmetricKeys client, SymmetricKeys server) {
        client_keys_ = std::move(client);
        server_keys_ = std::move(server);
    }

private:
    SecuredChannelContext() = default;

    SecurityPolicy policy_ = SecurityPolicy::Basic256Sha256;
    SecurityMode mode_ = SecurityMode::SignAndEncrypt;
    AlgorithmSuite suite_;
    ClientIdentity identity_;
    Bytes server_certificate_;
    Bytes server_key_;
    Bytes thumbprint_;
    Bytes client_thumbprint_;
    Bytes client_nonce_;
    Bytes server_nonce_;
    std::optional<SymmetricKeys> client_keys_;
    std::optional<SymmetricKeys> server_keys_;
    std::deque<std::pair<std::uint32_t, std::optional<SymmetricKeys>>> previous_server_keys_;  // by token id, oldest first
    std::size_t client_key_size_ = 0;
    std::size_t server_key_size_ = 0;
    std::filesystem::path trust_dir_;
    std::string peer_key_;
    bool pin_pending_ = false;
};

// Both key sets from the OpenSecureChannel response's nonce (a null one taken as empty).
inline void opcua_derive_keys(SecuredChannelContext& ctx, std::span<const std::uint8_t> server_nonce) {
    ctx.derive_keys(server_nonce);
}

// ------------------------------------------------------------------------------------------
// symmetric

// One whole protected chunk of `message_type` ("MSG" or "CLO").
UaResult<Bytes> opcua_protect_message(const SecuredChannelContext& ctx, std::string_view message_type,
                                      char chunk_type, std::uint32_t channel_id, std::uint32_t token_id,
                                      std::uint32_t sequence_number, std::uint32_t request_id,
                                      std::span<const std::uint8_t> service);
// The same written into `out`, which is cleared first and keeps its capacity.
UaResult<void> opcua_protect_message_into(Bytes& out, const SecuredChannelContext& ctx, std::string_view message_type,
                                          char chunk_type, std::uint32_t channel_id, std::uint32_t token_id,
                                          std::uint32_t sequence_number, std::uint32_t request_id,
                                          std::span<const std::uint8_t> service);
// Checks one received MSG chunk (body = after the 8-byte header) with `keys` and opens it where
// it lies: a SignAndEncrypt body is decrypted in place (after a failure its bytes are neither the
// ciphertext nor the plaintext). Gives its header fields (not compared here: the channel does
// that) and its service bytes, a part of `body`. A peer checking our CLO names that type.
UaResult<OpenedChunkView> opcua_unprotect_chunk_in_place(const SecuredChannelContext& ctx,
                                                         const std::optional<SymmetricKeys>& keys, char chunk_type,
                                                         std::span<std::uint8_t> body,
                                                         std::string_view message_type = "MSG");
// The same for a body the caller keeps as it is (a peer's check, a test): opened in place in a
// copy, the service bytes copied out.
UaResult<OpenedChunk> opcua_unprotect_chunk(const SecuredChannelContext& ctx, const std::optional<SymmetricKeys>& keys,
                                            char chunk_type, std::span<const std::uint8_t> body,
                                            std::string_view message_type = "MSG");
// Sequence header, service bytes, padding -> the service bytes: a part of `plaintext`, or a copy.
UaResult<std::span<const std::uint8_t>> strip_padding_view(std::span<const std::uint8_t> plaintext);
UaResult<Bytes> strip_padding(std::span<const std::uint8_t> plaintext);

// ------------------------------------------------------------------------------------------
// the secured OpenSecureChannel

struct OpenChunkLayout {
    std::size_t plain_block = 0;  // L
    std::size_t padding = 0;      // padding count
    bool extra_padding = false;   // ExtraPaddingSize present
    std::size_t blocks = 0;
    std::size_t message_size = 0;
};
// The sizes of a secured OPN chunk with `w` bytes of sequence header and body.
OpenChunkLayout opcua_open_chunk_layout(std::size_t w, std::size_t security_header_length,
                                        std::size_t client_key_size, std::size_t server_key_size, bool oaep_sha256);

UaResult<Bytes> opcua_encrypt_open_request(const SecuredChannelContext& ctx, std::uint32_t channel_id,
                                           std::uint32_t sequence_number, std::uint32_t request_id,
                                           std::span<const std::uint8_t> service);
// The decrypted, verified OPN response (body = after the 8-byte header) with its header fields.
struct DecryptedOpen {
    std::uint32_t channel_id = 0;
    std::uint32_t sequence_number = 0;
    std::uint32_t request_id = 0;
    Bytes service;
};
UaResult<DecryptedOpen> opcua_decrypt_open_response(const SecuredChannelContext& ctx, char chunk_type,
                                                    std::span<const std::uint8_t> body);

// The secured OpenSecureChannel exchange on a channel fresh from opcua_send_hello; attaches `ctx`.
Task<UaResult<void>> opcua_open_secure_channel(SecureChannel& channel, std::shared_ptr<SecuredChannelContext> ctx);

}  // namespace wb::io::opcua
