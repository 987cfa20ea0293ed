#pragma once
// The session on an open secure channel: CreateSession (with the server's signature checked on
// a secured channel), the choice of the user token policy, ActivateSession with the client
// signature and the user identity token, and CloseSession.

#include "wirebench/core/task.hpp"
#include "wirebench/io/opcua/encoding.hpp"
#include "wirebench/io/opcua/error.hpp"
#include "wirebench/io/opcua/security.hpp"
#include "wirebench/io/opcua/transport.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wb::io::opcua {

inline constexpr std::uint32_t kCreateSessionRequestId = 461;
inline constexpr std::uint32_t kCreateSessionResponseId = 464;
inline constexpr std::uint32_t kActivateSessionRequestId = 467;
inline constexpr std::uint32_t kActivateSessionResponseId = 470;
inline constexpr std::uint32_t kCloseSessionRequestId = 473;
inline constexpr std::uint32_t kGetEndpointsRequestId = 428;
inline constexpr std::uint32_t kGetEndpointsResponseId = 431;
inline constexpr std::uint32_t kAnonymousIdentityTokenId = 321;
inline constexpr std::uint32_t kUserNameIdentityTokenId = 324;
inline constexpr std::uint32_t kServiceTimeoutHintMs = 10000;

struct SessionInfo {
    NodeId session_id;
    NodeId authentication_token;
    double revised_session_timeout = 0;
    std::optional<Bytes> server_nonce;
    std::optional<Bytes> server_certificate;
    std::vector<EndpointDescription> server_endpoints;
};

struct UserIdentity {
    enum class Kind : std::uint8_t { Anonymous, UserName };
    Kind kind = Kind::Anonymous;
    std::string user;
    std::string password;

    static UserIdentity anonymous() { return {}; }
    static UserIdentity user_name(std::string user, std::string password) {
        return {Kind::UserName, std::move(user), std::move(password)};
    }
};

struct SignatureData {
    std::optional<std::string> algorithm;
    std::optional<Bytes> signature;
};

// Where a password may be encrypted to on an unsecured channel: the certificate of the server's
// unsecured endpoint, learnt with GetEndpoints on that same channel and checked against the
// trust store under `peer_key` (the link's "host:port") as a secured channel's is. A first
// certificate is pinned only once the server accepted the token encrypted to it.
struct EndpointTrust {
    std::string peer_key;
    std::optional<std::filesystem::path> trust_dir;  // <data dir>/tls when absent
};

// GetEndpoints on an open channel (no session needed): the server's endpoints in its order.
Task<UaResult<std::vector<EndpointDescription>>> opcua_get_endpoints(SecureChannel& channel);

// CreateSession. On a secured channel the response's serverCertificate must be the channel's and
// its serverSignature must verify with the channel's server key over our certificate and nonce.
Task<UaResult<SessionInfo>> opcua_create_session(SecureChannel& channel, std::string session_name);

// The first policy of the identity's token type, endpoints and their policies in the server's order.
std::optional<UserTokenPolicy> opcua_pick_token_policy(const std::vector<EndpointDescription>& endpoints,
                                                       UserIdentity::Kind kind);
// The same among the endpoints of the channel's security policy URI and mode (the endpoint the
// session uses) first; any endpoint's when none of them offers the token type.
std::optional<UserTokenPolicy> opcua_pick_token_policy(const std::vector<EndpointDescription>& endpoints,
                                                       UserIdentity::Kind kind, std::string_view security_policy_uri,
                                                       std::uint32_t security_mode);

// Null on an unsecured channel; else our signature over the server certificate and serverNonce.
UaResult<SignatureData> opcua_client_signature(const SecureChannel& channel, const SessionInfo& session);

// The identity token. A password is encrypted under the token policy's securityPolicyUri when
// it names a secured policy, else under the channel's, to the secured channel's server key or,
// on an unsecured channel, to `endpoint`'s (the checked endpoint certificate); without either it
// is refused. It travels in the clear only on an unsecured channel with an unsecured token
// policy and `allow_plain_password`.
UaResult<ExtensionObject> opcua_identity_token(const SecureChannel& channel, const SessionInfo& session,
                                               const UserIdentity& identity,
                                               const std::optional<UserTokenPolicy>& policy,
                                               bool allow_plain_password,
                                               const SecuredChannelContext* endpoint = nullptr);

// CreateSession, then ActivateSession (SessionInfo::server_nonce then the activation's); the
// first error ends it. After a failed activation the
// created session is closed again. With `trust`, a password that an unsecured channel's token
// policy wants encrypted goes to the trust-checked endpoint certificate; without it that case
// is refused.
Task<UaResult<SessionInfo>> opcua_establish_session(SecureChannel& channel, std::string session_name,
                                                    UserIdentity identity, bool allow_plain_password = false,
                                                    std::optional<EndpointTrust> trust = std::nullopt);

// ActivateSession of a session made earlier, on another (new) channel: how a session whose
// channel was lost moves to the next one, signing the serverNonce of its last activation. The
// identity must be the one it was activated with. The session with its new serverNonce.
Task<UaResult<SessionInfo>> opcua_reactivate_session(SecureChannel& channel, SessionInfo session, UserIdentity identity,
                                                     bool allow_plain_password = false,
                                                     std::optional<EndpointTrust> trust = std::nullopt);

// CloseSession (deleteSubscriptions true); its answer or failure is dropped.
Task<void> opcua_close_session(SecureChannel& channel, const NodeId& authentication_token);

}  // namespace wb::io::opcua
