/*
 * Runs the life of a secured channel: it vets the server certificate, opens and renews the
 * channel, derives its keys and unprotects incoming chunks. create checks the certificate against
 * the trust store and prepares a context; post_secured_open then sends the request and
 * apply_secured_open handles the answer, the single place where keys and token change. A
 * certificate seen for the first time is pinned there too, after the server has signed with its
 * key. A renewal keeps older server keys next to their token ids, so late chunks can still be
 * opened. The context and the SecureChannel each hold part of that token history and must move
 * together.
 */
#include "wirebench/io/opcua/security.hpp"

#include "ossl.hpp"
#include "wirebench/io/opcua/opcua.hpp"
#include "wirebench/tls/verifier.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <ctime>

#include <fmt/format.h>

#include <algorithm>

namespace wb::io::opcua {

namespace {

// Length of our own nonces and also the length demanded of the server's nonce.
constexpr std::size_t kNonceSize = 32;
// Both limits are inclusive and count bits of the server's RSA key.
constexpr int kMinServerKeyBits = 2048;
constexpr int kMaxServerKeyBits = 4096;

Bytes sha1(std::span<const std::uint8_t> data) {
    Bytes out(SHA_DIGEST_LENGTH);
    SHA1(data.data(), data.size(), out.data());
    return out;
}

UaResult<Bytes> make_nonce() {
    Bytes nonce(kNonceSize);
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
        return ua_fail(OpcUaError::message(fmt::format("nonce rng: {}", detail::ossl_reason("no random bytes"))));
    return nonce;
}

// "YYYY-MM-DD hh:mm:ss UTC", or "?" for a time OpenSSL cannot read.
std::string utc_text(const ASN1_TIME* t) {
    std::tm tm{};
    if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return "?";
    // std::tm counts years from 1900 and months from 0, so tm_year 125 with tm_mon 0 prints as
    // 2025-01.
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                       tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// A certificate first met outside its validity is never trusted on first use: it would be
// pinned and then accepted for good. One already pinned stays the user's decision.
UaResult<void> check_validity(X509* cert, const std::string& peer) {
    const ASN1_TIME* from = X509_get0_notBefore(cert);
    const ASN1_TIME* until = X509_get0_notAfter(cert);
    // X509_cmp_current_time returns 0 for a time it cannot read. Both comparisons include 0, so a
    // certificate with an unreadable date is refused.
    const bool not_yet = X509_cmp_current_time(from) >= 0;
    const bool expired = X509_cmp_current_time(until) <= 0;
    if (!not_yet && !expired) return {};
    return ua_fail(OpcUaError::message(fmt::format("server certificate of {} {}: valid from {} until {}; it is not trusted",
                                                   peer, expired ? "has expired" : "is not valid yet",
                                                   utc_text(from), utc_text(until))));
}

OpcUaError fingerprint_changed(const std::string& peer, const tls::Fingerprint& pinned, const tls::Fingerprint& presented) {
    return OpcUaError::message(fmt::format("certificate fingerprint changed for {}: pinned {}, presented {}", peer,
                                           pinned.to_colon_text(), presented.to_colon_text()));
}

}  // namespace

// Either every check passes or no context comes back. The keys stay unset until an open answer is
// applied; only the nonce for the first request is drawn here.
UaResult<std::shared_ptr<SecuredChannelContext>> SecuredChannelContext::create(
    SecurityPolicy policy, SecurityMode mode, ClientIdentity identity, Bytes server_certificate, std::string peer_key,
    std::optional<std::filesystem::path> trust_dir) {
    auto suite = security_policy_suite(policy);
    if (!suite) return ua_fail(OpcUaError::message("security policy None has no channel security"));
    std::shared_ptr<SecuredChannelContext> ctx(new SecuredChannelContext());

    // The trust check comes first: a changed certificate is refused before anything else is
    // done with it.
    if (trust_dir) {
        ctx->trust_dir_ = *trust_dir;
    } else {
        auto dir = tls::data_dir_join("tls");
        if (!dir) return ua_fail(OpcUaError::message(tls::to_string(dir.error())));
        ctx->trust_dir_ = *dir;
    }
    auto store = tls::TrustStore::load(ctx->trust_dir_);
    if (!store) return ua_fail(OpcUaError::message(tls::to_string(store.error())));
    const auto presented = tls::Fingerprint::of_der(server_certificate);
    const auto check = store->check(peer_key, presented);
    if (check.kind == tls::PinCheck::Kind::Changed) return ua_fail(fingerprint_changed(peer_key, *check.pinned, presented));
    // An unknown certificate is only marked here. It is written to the store by save_pending_pin
    // once the server has proved that it holds the matching key.
    ctx->pin_pending_ = check.kind == tls::PinCheck::Kind::NotPinned;
    ctx->peer_key_ = std::move(peer_key);

    ctx->policy_ = policy;
    ctx->mode_ = mode;
    ctx->suite_ = *suite;

    const unsigned char* p = server_certificate.data();
    detail::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(server_certificate.size())));
    // d2i_X509 moves p past what it parsed. Bytes left over are refused, so the fingerprint and
    // thumbprint cover exactly one certificate and nothing appended to it.
    if (!cert || p != server_certificate.data() + server_certificate.size())
        return ua_fail(OpcUaError::message(fmt::format("parse certificate: {}", detail::ossl_reason("not a DER certificate"))));
    // Runs before the key checks, and only for a certificate that is not pinned yet.
    if (ctx->pin_pending_) {
        if (auto valid = check_validity(cert.get(), ctx->peer_key_); !valid) return ua_fail(valid.error());
    }
    unsigned char* spki = nullptr;
    const int spki_len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &spki);
    if (spki_len <= 0)
        return ua_fail(OpcUaError::message(fmt::format("encode SPKI: {}", detail::ossl_reason("no public key"))));
    // OpenSSL allocated spki, so it is copied and then released with OPENSSL_free.
    ctx->server_key_.assign(spki, spki + spki_len);
    OPENSSL_free(spki);
    detail::PkeyPtr key = detail::load_public_key(ctx->server_key_);
    if (!key) return ua_fail(OpcUaError::message(fmt::format("certificate is not RSA: {}", detail::ossl_reason("unreadable key"))));
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        return ua_fail(OpcUaError::message(fmt::format("certificate is not RSA: the key is {}", OBJ_nid2sn(EVP_PKEY_get_base_id(key.get())))));
    const int bits = EVP_PKEY_get_bits(key.get());
    if (bits < kMinServerKeyBits || bits > kMaxServerKeyBits)
        return ua_fail(OpcUaError::message(fmt::format("certificate is not RSA: a key of {} bits ({} to {} accepted)", bits,
                                                       kMinServerKeyBits, kMaxServerKeyBits)));
    // This is the size in bytes, 256 for a 2048-bit key. It serves as signature length for answers
    // and as encryption block size for requests.
    ctx->server_key_size_ = static_cast<std::size_t>(EVP_PKEY_get_size(key.get()));

    detail::PkeyPtr own = detail::load_private_key(identity.private_key);
    if (!own || EVP_PKEY_get_base_id(own.get()) != EVP_PKEY_RSA)
        return ua_fail(OpcUaError::message(fmt::format("client key: {}", detail::ossl_reason("not an RSA private key"))));
    // The client key must be RSA, but the bit limits above are not applied to it.
    ctx->client_key_size_ = static_cast<std::size_t>(EVP_PKEY_get_size(own.get()));

    // The SHA-1 thumbprints name a certificate in the open messages: ours carry the server's, and
    // the answer must carry the client's. Both are taken before the arguments are moved away
    // below.
    ctx->thumbprint_ = sha1(server_certificate);
    ctx->client_thumbprint_ = sha1(identity.certificate);
    auto nonce = make_nonce();
    if (!nonce) return std::unexpected(nonce.error());
    ctx->client_nonce_ = std::move(*nonce);
    ctx->server_certificate_ = std::move(server_certificate);
    ctx->identity_ = std::move(identity);
    return ctx;
}

// client_nonce_ must still be the nonce sent in the request being answered, or the two sides end
// up with different keys.
void SecuredChannelContext::derive_keys(std::span<const std::uint8_t> server_nonce, bool keep_previous,
                                        std::uint32_t current_token_id) {
    if (keep_previous && server_keys_) {
        // The outgoing server keys are filed under the token they belonged to before being
        // overwritten. Once more than kKeptTokens sets are held, the oldest goes.
        previous_server_keys_.emplace_back(current_token_id, server_keys_);
        if (previous_server_keys_.size() > kKeptTokens) previous_server_keys_.pop_front();
    }
    // The two calls swap the nonces, which gives each direction its own signing key, encryption
    // key and IV. Client keys protect what we send, server keys open what we receive, so no
    // earlier client keys are kept.
    client_keys_ = p_sha256(server_nonce, client_nonce_, suite_.signing_key_length, suite_.encryption_key_length,
                            suite_.iv_length);
    server_keys_ = p_sha256(client_nonce_, server_nonce, suite_.signing_key_length, suite_.encryption_key_length,
                            suite_.iv_length);
    server_nonce_.assign(server_nonce.begin(), server_nonce.end());
}

// Replaces the nonce alone. The current keys go on working until derive_keys runs for the answer,
// and no second renewal may start before then, as it would overwrite the nonce this one depends
// on.
UaResult<void> SecuredChannelContext::start_renewal() {
    auto nonce = make_nonce();
    if (!nonce) return std::unexpected(nonce.error());
    client_nonce_ = std::move(*nonce);
    return {};
}

// Returns a reference to a stored set, not a copy, so callers can compare addresses; it holds
// until derive_keys next changes the sets.
const std::optional<SymmetricKeys>& SecuredChannelContext::server_keys_for(const SecureChannel& channel,
                                                                           std::uint32_t token_id) const {
    // A token the channel does not list as a previous one gets the current keys, whether it is the
    // current token or an unknown one.
    if (token_id == channel.token_id || std::ranges::find(channel.previous_token_ids, token_id) == channel.previous_token_ids.end()) return server_keys_;
    for (const auto& [id, keys] : previous_server_keys_)
        if (id == token_id) return keys;
    // The token is known as an earlier one but its keys have been dropped; the current keys are
    // the remaining guess.
    return server_keys_;
}

// The store is loaded again because time has passed since create looked at it. If the same
// certificate was pinned meanwhile, nothing is written. A failure leaves pin_pending_ set, so a
// later call tries again.
UaResult<void> SecuredChannelContext::save_pending_pin() {
    if (!pin_pending_) return {};
    auto store = tls::TrustStore::load(trust_dir_);
    if (!store) return ua_fail(OpcUaError::message(tls::to_string(store.error())));
    const auto presented = tls::Fingerprint::of_der(server_certificate_);
    const auto check = store->check(peer_key_, presented);
    // Another connection may have pinned a different certificate for this peer meanwhile.
    if (check.kind == tls::PinCheck::Kind::Changed) return ua_fail(fingerprint_changed(peer_key_, *check.pinned, presented));
    if (check.kind == tls::PinCheck::Kind::NotPinned) {
        store->insert(peer_key_, presented);
        auto saved = tls::TrustStore::save(trust_dir_, *store);
        if (!saved) return ua_fail(OpcUaError::message(tls::to_string(saved.error())));
    }
    pin_pending_ = false;
    return {};
}

std::size_t SecuredChannelContext::max_chunk_payload(std::uint32_t chunk_limit) const {
    // Header 8, ids 8, sequence header 8, signature 32; encrypted chunks also a padding byte and
    // whole AES blocks after the ids.
    if (mode_ == SecurityMode::SignAndEncrypt) {
        // Dividing and multiplying by 16 rounds down to whole AES blocks. A limit of 8192 gives
        // 8176 encrypted bytes and a payload of 8176 - 41 = 8135; signing alone leaves 8136. The
        // arithmetic is unsigned and counts on a limit of at least 64 bytes here, 56 when only
        // signing.
        const std::size_t encrypted = (static_cast<std::size_t>(chunk_limit) - 16) / 16 * 16;
        return encrypted - 32 - 1 - 8;
    }
    return static_cast<std::size_t>(chunk_limit) - 16 - 8 - 32;
}

// The channel supplies its current channel and token ids; numbering the chunk is left to the
// caller.
UaResult<Bytes> SecuredChannelContext::protect_chunk(const SecureChannel& channel, std::string_view message_type,
                                                     char chunk_type, std::uint32_t sequence_number,
                                                     std::uint32_t request_id, std::span<const std::uint8_t> service) {
    return opcua_protect_message(*this, message_type, chunk_type, channel.channel_id, channel.token_id, sequence_number,
                                 request_id, service);
}

UaResult<void> SecuredChannelContext::protect_chunk_into(Bytes& out, const SecureChannel& channel,
                                                         std::string_view message_type, char chunk_type,
                                                         std::uint32_t sequence_number, std::uint32_t request_id,
                                                         std::span<const std::uint8_t> service) {
    return opcua_protect_message_into(out, *this, message_type, chunk_type, channel.channel_id, channel.token_id,
                                      sequence_number, request_id, service);
}

// Works inside the caller's buffer, overwriting the ciphertext. The keys named by the chunk's
// token are tried first; other sets get a turn only if that token is one of the channel's earlier
// ones.
UaResult<OpenedChunkView> SecuredChannelContext::unprotect_chunk_in_place(const SecureChannel& channel,
                                                                          std::span<std::uint8_t> chunk) {
    if (chunk.size() < 8) return ua_fail(OpcUaError::protocol("MSG chunk too short"));
    const auto body = chunk.subspan(8);
    const char chunk_type = static_cast<char>(chunk[3]);
    std::uint32_t token = channel.token_id;
    // The body starts with the channel id, then the token id, hence bytes 4 to 7. A body too short
    // to hold both falls back to the current token.
    if (body.size() >= 8) token = UaReader(body.subspan(4, 4)).read_u32().value_or(channel.token_id);
    const auto& keys = server_keys_for(channel, token);
    const auto& earlier = channel.previous_token_ids;
    const bool others_may_open = std::ranges::find(earlier, token) != earlier.end();
    // A failed decryption leaves noise where the ciphertext was: when other keys may still be
    // tried, the ciphertext is kept for them.
    const bool keep = others_may_open && mode_ == SecurityMode::SignAndEncrypt;
    const Bytes ciphertext = keep ? Bytes(body.begin(), body.end()) : Bytes();
    auto opened = opcua_unprotect_chunk_in_place(*this, keys, chunk_type, body);
    if (opened || !others_may_open) return opened;
    // An answer to a request sent renewals ago names that request's token, yet a server whose
    // copy of that token's keys has run out secures it with its newest keys: the other keys
    // the channel still holds are tried before the chunk is refused.
    auto try_other = [&](const std::optional<SymmetricKeys>& k) -> std::optional<UaResult<OpenedChunkView>> {
        // Comparing addresses skips the set that has already failed. This works because keys and k
        // both refer to members of this context.
        if (!k || &k == &keys) return std::nullopt;
        if (keep) std::ranges::copy(ciphertext, body.begin());
        auto again = opcua_unprotect_chunk_in_place(*this, k, chunk_type, body);
        // A failed attempt is dropped here so that the search goes on. If no set fits, the caller
        // gets the error of the first attempt, made with the keys the token named.
        if (!again) return std::nullopt;
        return again;
    };
    if (auto again = try_other(server_keys_)) return *again;
    for (const auto& [id, previous] : previous_server_keys_)
        if (auto again = try_other(previous)) return *again;
    return opened;
}

namespace {

// The secured OPN request; its request id.
Task<UaResult<std::uint32_t>> post_secured_open(SecureChannel& channel, const std::shared_ptr<SecuredChannelContext>& ctx,
                                                OpenRequestType type) {
    const bool renewing = type == OpenRequestType::Renew;
    // Both counters advance before the request is built, so a failed attempt uses up its numbers.
    const std::uint32_t seq = ++channel.sequence_counter;
    const std::uint32_t rid = ++channel.request_id_counter;
    const Bytes request = opcua_open_request(rid, type, security_mode_wire(ctx->mode()), ctx->client_nonce());
    // A first open has no channel yet and sends id 0; a renewal names the channel it extends.
    auto chunk = opcua_encrypt_open_request(*ctx, renewing ? channel.channel_id : 0, seq, rid, request);
    if (!chunk) co_return ua_fail(chunk.error());
    // The send limit is not applied to this chunk.
    auto sent = co_await channel.comm->write(*chunk);
    if (!sent) co_return ua_fail(OpcUaError::from_comm(sent.error()));
    co_return rid;
}

// The answer to the secured OPN request `rid`, checked and applied: keys derived, ctx attached.
UaResult<void> apply_secured_open(SecureChannel& channel, const std::shared_ptr<SecuredChannelContext>& ctx,
                                  const RawMessage& reply, std::uint32_t rid, OpenRequestType type) {
    const bool renewing = type == OpenRequestType::Renew;
    if (reply.type == "ERR") return ua_fail(opcua_err_error(reply.body));
    if (reply.type != "OPN") return ua_fail(OpcUaError::protocol("expected OPN, got " + reply.type));
    auto opened = opcua_decrypt_open_response(*ctx, reply.chunk_type, reply.body);
    if (!opened) return ua_fail(opened.error());

    OpenedChunk header;
    header.channel_id = opened->channel_id;
    // The open answer carries no token id, so the channel's own is filled in for accept_chunk.
    header.token_id = channel.token_id;
    header.sequence_number = opened->sequence_number;
    header.request_id = opened->request_id;
    // A newly issued channel starts the server's numbering afresh, while a renewal continues the
    // running sequence.
    if (!renewing) channel.server_sequence.reset();
    auto accepted = channel.accept_chunk(header, rid, renewing);
    if (!accepted) return ua_fail(accepted.error());

    auto response = opcua_parse_open_response(opened->service);
    if (!response) return ua_fail(response.error());
    // An absent nonce counts as 0 bytes and is refused like one of the wrong length.
    const std::size_t nonce_size = response->server_nonce ? response->server_nonce->size() : 0;
    if (nonce_size != kNonceSize)
        return ua_fail(OpcUaError::protocol(fmt::format("OPN response carries a {}-byte ServerNonce (expected {})",
                                                        nonce_size, kNonceSize)));
    // A renewal may not move to another channel, so the connection is closed rather than left in
    // doubt.
    if (renewing && response->channel_id != channel.channel_id) {
        channel.comm->close();
        return ua_fail(OpcUaError::protocol(fmt::format("chunk carries SecureChannelId {} (expected {})",
                                                        response->channel_id, channel.channel_id)));
    }
    // By now the signature, request id and response have been checked. Pinning comes before any
    // key is derived, so a pin that cannot be stored leaves the channel's keys and token as they
    // were.
    auto pinned = ctx->save_pending_pin();
    if (!pinned) return ua_fail(pinned.error());

    // The order matters: derive_keys files the old server keys under channel.token_id, so it must
    // run before the new id is stored below. keep_previous_token likewise comes ahead of that
    // assignment.
    ctx->derive_keys(*response->server_nonce, renewing, channel.token_id);
    if (renewing) channel.keep_previous_token();
    channel.channel_id = response->channel_id;
    channel.token_id = response->token_id;
    channel.revised_lifetime_ms = response->revised_lifetime_ms;
    channel.token_issued_at = channel.now();
    channel.security = ctx;
    return {};
}

// The next message read is taken as the answer, so no other response may be outstanding on the
// channel.
Task<UaResult<void>> secured_open(SecureChannel& channel, const std::shared_ptr<SecuredChannelContext>& ctx,
                                  OpenRequestType type) {
    auto rid = co_await post_secured_open(channel, ctx, type);
    if (!rid) co_return ua_fail(rid.error());
    auto reply = co_await opcua_read_message(channel);
    if (!reply) co_return ua_fail(reply.error());
    co_return apply_secured_open(channel, ctx, *reply, *rid, type);
}

}  // namespace

// Call this on the context attached to the channel: the fresh nonce goes into this object, while
// the request is built from channel.security.
Task<UaResult<void>> SecuredChannelContext::renew(SecureChannel& channel) {
    auto fresh = start_renewal();
    if (!fresh) co_return ua_fail(fresh.error());
    // The local pointer lives in the coroutine frame and keeps the context alive while
    // secured_open, which takes a reference, is suspended.
    auto self = std::static_pointer_cast<SecuredChannelContext>(channel.security);
    co_return co_await secured_open(channel, self, OpenRequestType::Renew);
}

// Sends the request without waiting, so answers to other requests can be read first. The OPN
// answer must later be handed to finish_renewal.
Task<UaResult<void>> SecuredChannelContext::post_renewal(SecureChannel& channel) {
    auto fresh = start_renewal();
    if (!fresh) co_return ua_fail(fresh.error());
    auto self = std::static_pointer_cast<SecuredChannelContext>(channel.security);
    auto rid = co_await post_secured_open(channel, self, OpenRequestType::Renew);
    if (!rid) co_return ua_fail(rid.error());
    // Set only after the write succeeded, so a request that was never sent does not count as
    // pending.
    channel.pending_renewal = *rid;
    co_return UaResult<void>{};
}

UaResult<void> SecuredChannelContext::finish_renewal(SecureChannel& channel, const RawMessage& reply) {
    const std::uint32_t rid = channel.pending_renewal.value_or(0);
    // Cleared before the answer is judged, so a refused renewal does not stay pending.
    channel.pending_renewal.reset();
    auto self = std::static_pointer_cast<SecuredChannelContext>(channel.security);
    return apply_secured_open(channel, self, reply, rid, OpenRequestType::Renew);
}

// Sends the nonce drawn by create. ctx is taken by value so that the coroutine owns a share of it
// across its suspensions.
Task<UaResult<void>> opcua_open_secure_channel(SecureChannel& channel, std::shared_ptr<SecuredChannelContext> ctx) {
    co_return co_await secured_open(channel, ctx, OpenRequestType::Issue);
}

}  // namespace wb::io::opcua
