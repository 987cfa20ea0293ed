/*
 * Runs the OPC UA session handshake over a channel that is already open: CreateSession, then
 * ActivateSession with an anonymous or user name token, and finally CloseSession. The server nonce
 * held in SessionInfo links the steps: an activation signs it and mixes it into an encrypted
 * password, and the nonce in the answer takes its place for the next activation. Whether the
 * channel carries a SecuredChannelContext decides if signatures are made and checked and how a
 * password may travel. One activation path serves both a new session and a session moved to
 * another channel.
 */
#include "wirebench/io/opcua/session.hpp"

#include "wirebench/io/opcua/opcua.hpp"
#include "wirebench/io/opcua/security.hpp"

#include "connect.hpp"
#include "security/ossl.hpp"

#include <openssl/rand.h>

#include <fmt/format.h>

#include <algorithm>

namespace wb::io::opcua {

namespace detail {
// Defined with the asymmetric chunk protection.
std::expected<Bytes, std::string> rsa_sign(EVP_PKEY* key, bool pss, std::span<const std::uint8_t> data);
bool rsa_verify(EVP_PKEY* key, bool pss, std::span<const std::uint8_t> data, std::span<const std::uint8_t> sig);
}  // namespace detail

namespace {

// 1200000 ms is 20 minutes. This is only a request: the timeout the server grants comes back in
// the CreateSession answer and is kept in SessionInfo.
constexpr double kRequestedSessionTimeoutMs = 1200000;

// Null stands for an unsecured channel. The cast gives null both when no security object is set
// and when it is of another type, so callers branch on the pointer alone.
const SecuredChannelContext* secured(const SecureChannel& channel) {
    return dynamic_cast<const SecuredChannelContext*>(channel.security.get());
}

// Builds the input of the handshake signatures, where order matters: the receiver's certificate
// comes first and the receiver's nonce second. Swapping the arguments gives a signature the other
// side refuses.
Bytes join(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    Bytes out(a.begin(), a.end());
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// The fields carry no names on the wire, so the write order is the format: the client description
// first, then server URI, endpoint, session name, nonce, certificate, timeout and size limit.
// Moving a line shifts the fields after it.
Bytes create_session_request(const SecureChannel& channel, const std::string& session_name,
                             const std::optional<Bytes>& client_nonce) {
    ByteWriter w;
    opcua_request_header(w, NodeId{}, 1, kServiceTimeoutHintMs);
    write_string(w, "urn:WireBench:Client");
    write_string(w, "urn:WireBench");
    write_localized_text(w, LocalizedText{std::nullopt, "WireBench"});
    write_u32(w, 1);  // Client
    // An empty optional is written as a null string, which keeps the field's place. These two are
    // the gateway server URI and the discovery profile URI of the client description.
    write_string(w, std::optional<std::string>{});
    write_string(w, std::optional<std::string>{});
    write_i32(w, 0);  // discoveryUrls
    write_string(w, std::optional<std::string>{});  // serverUri
    write_string(w, channel.endpoint_url);
    write_string(w, session_name);
    // On an unsecured channel the nonce is absent and goes out as a null byte string. On a secured
    // one it must be the same nonce that parse_create_session later checks the server's signature
    // against.
    write_byte_string(w, client_nonce);
    write_byte_string(w, channel.client_certificate());
    write_f64(w, kRequestedSessionTimeoutMs);
    // Zero puts no limit of the client's own on the size of a response message.
    write_u32(w, 0);
    return w.take();
}

// Reads the answer strictly in wire order and stops at the first field that fails. `client_nonce`
// must be the one sent in the request, because the server's signature covers it.
UaResult<SessionInfo> parse_create_session(std::span<const std::uint8_t> body, const SecureChannel& channel,
                                           const std::optional<Bytes>& client_nonce) {
    auto r = opcua_check_response(body, kCreateSessionResponseId);
    if (!r) return ua_fail(r.error());
    SessionInfo info;
    auto sid = r->read_node_id();
    if (!sid) return ua_fail(sid.error());
    auto token = r->read_node_id();
    if (!token) return ua_fail(token.error());
    auto timeout = r->read_f64();
    if (!timeout) return ua_fail(timeout.error());
    auto nonce = r->read_byte_string();
    if (!nonce) return ua_fail(nonce.error());
    auto cert = r->read_byte_string();
    if (!cert) return ua_fail(cert.error());
    auto endpoints = r->read_endpoint_descriptions();
    if (!endpoints) return ua_fail(endpoints.error());
    info = SessionInfo{*sid, *token, *timeout, std::move(*nonce), std::move(*cert), std::move(*endpoints)};

    const auto* ctx = secured(channel);
    // The unsecured case ends here with the endpoints as the last field read; the software
    // certificates and the signature behind them are left unread.
    if (!ctx) return info;
    // Only a secured session proves who answered: the server signs our certificate and nonce.
    auto software = r->read_count();
    if (!software) return ua_fail(software.error());
    // Each software certificate is a pair of byte strings. Their contents are not used, but they
    // have to be consumed for the reader to arrive at the signature.
    for (std::size_t i = 0; i < *software; ++i) {
        if (auto a = r->read_byte_string(); !a) return ua_fail(a.error());
        if (auto b = r->read_byte_string(); !b) return ua_fail(b.error());
    }
    // Read to move on to the signature bytes. The padding scheme for the check comes from the
    // channel's policy through `ctx->pss()`.
    auto algorithm = r->read_string();
    if (!algorithm) return ua_fail(algorithm.error());
    auto signature = r->read_byte_string();
    if (!signature) return ua_fail(signature.error());
    // The session must be answered by the holder of the certificate the channel was opened with.
    // The comparison is byte for byte, and an absent certificate fails as well.
    if (!info.server_certificate || *info.server_certificate != ctx->server_certificate())
        return ua_fail(OpcUaError::message("CreateSession: the server certificate differs from the secure channel's"));
    // The server signs the client's certificate followed by the client's nonce. A certificate of
    // 900 bytes and the 32-byte nonce make 932 signed bytes.
    const Bytes signed_data = join(ctx->identity().certificate, client_nonce.value_or(Bytes{}));
    auto key = detail::load_public_key(ctx->server_public_key());
    // A null signature or an unreadable public key counts as a failed check. Testing them first
    // also keeps the dereferences in the rsa_verify call valid.
    if (!signature->has_value() || !key ||
        !detail::rsa_verify(key.get(), ctx->pss(), signed_data, **signature))
        return ua_fail(OpcUaError::message("CreateSession: the server signature does not verify"));
    return info;
}

void write_signature(ByteWriter& w, const SignatureData& s) {
    write_string(w, s.algorithm);
    write_byte_string(w, s.signature);
}

}  // namespace

// The nonce stays in this coroutine across the send, since the same bytes go into the request and
// into the check of the answer. The session returned is created but not yet activated.
Task<UaResult<SessionInfo>> opcua_create_session(SecureChannel& channel, std::string session_name) {
    // A secured session gets a nonce of its own: servers refuse the channel's nonce again.
    std::optional<Bytes> nonce;
    if (channel.is_secured()) {
        nonce = Bytes(32);
        // RAND_bytes reports success with 1 only. Any other result ends the call before a request
        // with a predictable nonce could be sent.
        if (RAND_bytes(nonce->data(), static_cast<int>(nonce->size())) != 1)
            co_return ua_fail(OpcUaError::message("CreateSession: no random nonce"));
    }
    const Bytes request = create_session_request(channel, session_name, nonce);
    auto body = co_await opcua_send_request(channel, kCreateSessionRequestId, request);
    if (!body) co_return ua_fail(body.error());
    co_return parse_create_session(*body, channel, nonce);
}

// Returns the first policy of the wanted token type in the order the server lists them, whichever
// endpoint it belongs to, or nothing when no endpoint offers the type. Token type 0 is anonymous
// and 1 is user name.
std::optional<UserTokenPolicy> opcua_pick_token_policy(const std::vector<EndpointDescription>& endpoints,
                                                       UserIdentity::Kind kind) {
    const std::uint32_t wanted = kind == UserIdentity::Kind::Anonymous ? 0 : 1;
    for (const auto& e : endpoints)
        for (const auto& p : e.user_identity_tokens)
            if (p.token_type == wanted) return p;
    return std::nullopt;
}

std::optional<UserTokenPolicy> opcua_pick_token_policy(const std::vector<EndpointDescription>& endpoints,
                                                       UserIdentity::Kind kind, std::string_view security_policy_uri,
                                                       std::uint32_t security_mode) {
    // The server checks the token's policyId against the endpoint the session was made on; each
    // endpoint may name its policies differently.
    const std::uint32_t wanted = kind == UserIdentity::Kind::Anonymous ? 0 : 1;
    // Only endpoints with the channel's own mode and policy URI count in this pass. If the server
    // lists an unsecured endpoint before the secured one in use, the policy of the first is passed
    // over although its token type fits.
    for (const auto& e : endpoints) {
        if (e.security_mode != security_mode || e.security_policy_uri.value_or("") != security_policy_uri) continue;
        for (const auto& p : e.user_identity_tokens)
            if (p.token_type == wanted) return p;
    }
    // No endpoint in use offered the type, or the server listed that endpoint differently, so the
    // search falls back to the first fitting policy of any endpoint.
    return opcua_pick_token_policy(endpoints, kind);
}

// Proves to the server that the client holds its private key. An unsecured channel gets an empty
// signature and no error. The nonce must be the latest one the server sent, so each activation
// needs the SessionInfo that the previous one updated.
UaResult<SignatureData> opcua_client_signature(const SecureChannel& channel, const SessionInfo& session) {
    const auto* ctx = secured(channel);
    if (!ctx) return SignatureData{};
    auto key = detail::load_private_key(ctx->identity().private_key);
    if (!key) return ua_fail(OpcUaError::message("client signature: the client key cannot be read"));
    // The mirror image of the check in parse_create_session: here the server's certificate and the
    // server's nonce are signed.
    const Bytes data = join(ctx->server_certificate(), session.server_nonce.value_or(Bytes{}));
    auto sig = detail::rsa_sign(key.get(), ctx->pss(), data);
    if (!sig) return ua_fail(OpcUaError::message("client signature: " + sig.error()));
    return SignatureData{std::string(ctx->suite().asymmetric_signature_uri), std::move(*sig)};
}

namespace {

// The token policy's own security policy when it names one; an empty or absent URI names none.
UaResult<std::optional<SecurityPolicy>> token_security_policy(const std::optional<UserTokenPolicy>& policy) {
    if (!policy || !policy->security_policy_uri || policy->security_policy_uri->empty())
        return std::optional<SecurityPolicy>{};
    // An unknown URI is an error and does not fall back to the channel's policy, which could
    // protect the password in another way than the server asked for.
    auto parsed = opcua_parse_security_policy(*policy->security_policy_uri);
    if (!parsed)
        return ua_fail(OpcUaError::message("user token policy names an unknown security policy: " +
                                           *policy->security_policy_uri));
    return std::optional<SecurityPolicy>{*parsed};
}

}  // namespace

// Builds the token in one of three forms: anonymous, user name with a clear password, or user name
// with an encrypted password. `endpoint` matters only on an unsecured channel and may be null. The
// policy id written first must be the server's own name for the token policy; the literal names
// serve only when the server gave none.
UaResult<ExtensionObject> opcua_identity_token(const SecureChannel& channel, const SessionInfo& session,
                                               const UserIdentity& identity,
                                               const std::optional<UserTokenPolicy>& policy,
                                               bool allow_plain_password, const SecuredChannelContext* endpoint) {
    ByteWriter w;
    if (identity.kind == UserIdentity::Kind::Anonymous) {
        write_string(w, policy && policy->policy_id ? *policy->policy_id : std::string("anonymous"));
        return ExtensionObject{NodeId::numeric(0, kAnonymousIdentityTokenId), w.take()};
    }
    write_string(w, policy && policy->policy_id ? *policy->policy_id : std::string("username"));
    write_string(w, identity.user);

    // The token policy's own policy decides; an empty one means the channel's.
    const auto* ctx = secured(channel);
    auto token_policy = token_security_policy(policy);
    if (!token_policy) return ua_fail(token_policy.error());
    // Three steps: the token policy's own policy, else the channel's, else None. With no policy
    // named, a Basic256Sha256 channel gives Basic256Sha256 and an unsecured channel gives None.
    const SecurityPolicy effective = *token_policy ? **token_policy : ctx ? ctx->policy() : SecurityPolicy::None;

    if (effective == SecurityPolicy::None) {
        // A token policy that explicitly names None on a secured channel is refused too, even with
        // `allow_plain_password` set, because `ctx` alone is enough to reject it.
        if (ctx || !allow_plain_password)
            return ua_fail(OpcUaError::message(
                "the server asks for the password in clear text; it is only sent that way on an unsecured "
                "connection with allowPlainPassword set"));
        write_byte_string(w, Bytes(identity.password.begin(), identity.password.end()));
        // A null algorithm string tells the server that the password bytes are not encrypted.
        write_string(w, std::optional<std::string>{});
        return ExtensionObject{NodeId::numeric(0, kUserNameIdentityTokenId), w.take()};
    }
    // The key must be one whose certificate was checked: the secured channel's, or on an
    // unsecured channel the endpoint certificate the trust store accepted.
    const SecuredChannelContext* keyed = ctx ? ctx : endpoint;
    if (!keyed)
        return ua_fail(OpcUaError::message(
            "the password must be encrypted for the server, whose certificate only a secured connection checks; "
            "choose a secured security policy"));
    const auto suite = security_policy_suite(effective);
    // One arm is an object and the other a temporary, so the expression yields a copy, and binding
    // it to the reference keeps that copy alive to the end of the function.
    const Bytes& nonce = session.server_nonce ? *session.server_nonce : Bytes{};
    ByteWriter plain;
    // The length counts the password and the nonce but not its own four bytes: a password of 8
    // bytes and a nonce of 32 give 40. The nonce makes the encrypted block good for one activation
    // only.
    write_u32(plain, static_cast<std::uint32_t>(identity.password.size() + nonce.size()));
    plain.text(identity.password);
    plain.bytes(nonce);
    const Bytes block = plain.take();
    // OAEP runs with SHA-256 for Aes256_Sha256_RsaPss and with SHA-1 for the other policies. The
    // key is the server's, taken from the channel or from the checked endpoint certificate.
    auto cipher = rsa_oaep_encrypt_blocks(keyed->server_public_key(),
                                          effective == SecurityPolicy::Aes256_Sha256_RsaPss ? OaepHash::Sha256
                                                                                             : OaepHash::Sha1,
                                          block);
    if (!cipher) return ua_fail(cipher.error());
    write_byte_string(w, std::move(*cipher));
    write_string(w, std::string(suite->asymmetric_encryption_uri));
    return ExtensionObject{NodeId::numeric(0, kUserNameIdentityTokenId), w.take()};
}

// Needs an open channel but no session, so the header carries a null authentication token. That
// lets it run before CreateSession and on a channel opened only for discovery.
Task<UaResult<std::vector<EndpointDescription>>> opcua_get_endpoints(SecureChannel& channel) {
    ByteWriter w;
    opcua_request_header(w, NodeId{}, 3, kServiceTimeoutHintMs);
    write_string(w, channel.endpoint_url);
    write_i32(w, 0);  // localeIds
    write_i32(w, 0);  // profileUris
    const Bytes request = w.take();
    auto body = co_await opcua_send_request(channel, kGetEndpointsRequestId, request);
    if (!body) co_return ua_fail(body.error());
    auto r = opcua_check_response(*body, kGetEndpointsResponseId);
    if (!r) co_return ua_fail(r.error());
    co_return r->read_endpoint_descriptions();
}

namespace {

// The new serverNonce the answer carries: the next activation (on another channel after a lost
// one) signs it.
Task<UaResult<std::optional<Bytes>>> activate_session(SecureChannel& channel, const SessionInfo& session,
                                      const UserIdentity& identity, const std::optional<UserTokenPolicy>& policy,
                                      bool allow_plain_password, const SecuredChannelContext* endpoint) {
    // Signature and token are both built from `session.server_nonce` before anything is sent, so a
    // missing key or a forbidden clear password fails without reaching the server.
    auto signature = opcua_client_signature(channel, session);
    if (!signature) co_return ua_fail(signature.error());
    auto token = opcua_identity_token(channel, session, identity, policy, allow_plain_password, endpoint);
    if (!token) co_return ua_fail(token.error());
    ByteWriter w;
    // The authentication token in the header names the session. It is what lets another channel
    // activate a session that was created on an earlier one.
    opcua_request_header(w, session.authentication_token, 2, kServiceTimeoutHintMs);
    write_signature(w, *signature);
    write_i32(w, 0);  // clientSoftwareCertificates
    write_i32(w, 0);  // localeIds
    write_extension_object(w, *token);
    // The signature of the user token stays empty: neither an anonymous nor a user name token is
    // backed by a key of the user's.
    write_signature(w, SignatureData{});
    const Bytes request = w.take();
    auto body = co_await opcua_send_request(channel, kActivateSessionRequestId, request);
    if (!body) co_return ua_fail(body.error());
    auto r = opcua_check_response(*body, kActivateSessionResponseId);
    if (!r) co_return ua_fail(r.error());
    // The nonce is the first field after the response header, and the results behind it are not
    // read.
    auto nonce = r->read_byte_string();
    if (!nonce) co_return ua_fail(nonce.error());
    co_return std::move(*nonce);
}

// The certificate of the server's unsecured endpoint, checked against the trust store under the
// link's peer key, as the key a password is encrypted to on an unsecured channel.
Task<UaResult<std::shared_ptr<SecuredChannelContext>>> endpoint_key(SecureChannel& channel, SecurityPolicy policy,
                                                                    const EndpointTrust& trust) {
    auto endpoints = co_await opcua_get_endpoints(channel);
    if (!endpoints) co_return ua_fail(endpoints.error());
    const std::uint32_t unsecured = security_mode_wire(SecurityMode::None);
    // An endpoint without a certificate is skipped, so a later unsecured entry that has one can
    // still be chosen.
    auto chosen = std::ranges::find_if(*endpoints, [&](const EndpointDescription& e) {
        return e.security_policy_uri == kSecurityPolicyNone && e.security_mode == unsecured &&
               e.server_certificate && !e.server_certificate->empty();
    });
    if (chosen == endpoints->end()) co_return ua_fail(OpcUaError::message("server returned no certificate"));
    // The stored client identity only stands in for the key checks of a channel context; the
    // channel itself stays unsecured.
    auto identity = co_await opcua_cached_client_identity();
    if (!identity) co_return ua_fail(identity.error());
    co_return SecuredChannelContext::create(policy, SecurityMode::SignAndEncrypt, std::move(*identity),
                                            *chosen->server_certificate, trust.peer_key, trust.trust_dir);
}

}  // namespace

namespace {

// ActivateSession of `session` on this channel with the identity: the token policy of the
// endpoint in use, a password encrypted where its policy asks. `session.server_nonce` becomes
// the answer's.
Task<UaResult<void>> activate_with_identity(SecureChannel& channel, SessionInfo& session, const UserIdentity& identity,
                                            bool allow_plain_password, const std::optional<EndpointTrust>& trust) {
    const auto* ctx = secured(channel);
    const std::string_view channel_policy = ctx ? security_policy_uri(ctx->policy()) : kSecurityPolicyNone;
    const std::uint32_t channel_mode = security_mode_wire(ctx ? ctx->mode() : SecurityMode::None);
    const auto policy = opcua_pick_token_policy(session.server_endpoints, identity.kind, channel_policy, channel_mode);
    std::shared_ptr<SecuredChannelContext> endpoint;
    // The extra key is needed only for a password on an unsecured channel, and only when the
    // caller passed trust settings. Without it `endpoint` stays null, and opcua_identity_token
    // refuses to encrypt.
    if (identity.kind == UserIdentity::Kind::UserName && !channel.is_secured() && trust) {
        auto token_policy = token_security_policy(policy);
        // A policy that does not parse is passed over here, since opcua_identity_token parses it
        // again and returns the error. None also needs no key.
        if (token_policy && *token_policy && **token_policy != SecurityPolicy::None) {
            auto key = co_await endpoint_key(channel, **token_policy, *trust);
            if (!key) co_return ua_fail(key.error());
            endpoint = std::move(*key);
        }
    }
    auto nonce = co_await activate_session(channel, session, identity, policy, allow_plain_password, endpoint.get());
    if (!nonce) co_return ua_fail(nonce.error());
    // Replaced only after a successful activation. On failure the session keeps the nonce it had.
    session.server_nonce = std::move(*nonce);
    // The server decrypted the password, so it holds the key of the certificate: pin it now.
    if (endpoint) co_return endpoint->save_pending_pin();
    co_return UaResult<void>{};
}

}  // namespace

// Creates and activates as one unit, so a caller gets either a usable session or an error. Strings
// and identity are taken by value to live as long as the coroutine, while the channel must outlive
// it.
Task<UaResult<SessionInfo>> opcua_establish_session(SecureChannel& channel, std::string session_name,
                                                    UserIdentity identity, bool allow_plain_password,
                                                    std::optional<EndpointTrust> trust) {
    auto session = co_await opcua_create_session(channel, std::move(session_name));
    if (!session) co_return ua_fail(session.error());
    auto activated = co_await activate_with_identity(channel, *session, identity, allow_plain_password, trust);
    // On a Comm error no CloseSession is sent, as the link it would travel on has failed. For
    // other errors the close comes first and the activation's error is returned, whatever the
    // close did.
    if (!activated) {
        // A created but unactivated session would hold a server slot until it times out.
        if (activated.error().kind != OpcUaError::Kind::Comm)
            co_await opcua_close_session(channel, session->authentication_token);
        co_return ua_fail(activated.error());
    }
    co_return std::move(*session);
}

// Works on its own copy of the session, so after a failure the caller's copy still has the old
// nonce and can be tried again. Unlike opcua_establish_session, it does not close the session on
// an error.
Task<UaResult<SessionInfo>> opcua_reactivate_session(SecureChannel& channel, SessionInfo session, UserIdentity identity,
                                                     bool allow_plain_password, std::optional<EndpointTrust> trust) {
    auto activated = co_await activate_with_identity(channel, session, identity, allow_plain_password, trust);
    if (!activated) co_return ua_fail(activated.error());
    co_return std::move(session);
}

// A best effort: neither a send error nor the server's answer is reported, so callers can use it
// while they are already handling another failure.
Task<void> opcua_close_session(SecureChannel& channel, const NodeId& authentication_token) {
    ByteWriter w;
    opcua_request_header(w, authentication_token, 0, kServiceTimeoutHintMs);
    // Asks the server to delete the session's subscriptions together with the session.
    write_bool(w, true);
    const Bytes request = w.take();
    (void)co_await opcua_send_request(channel, kCloseSessionRequestId, request);
}

}  // namespace wb::io::opcua
