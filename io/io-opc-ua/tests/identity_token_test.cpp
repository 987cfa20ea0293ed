// The user identity token for every combination that decides its form: the channel (unsecured
// or secured), the token policy's securityPolicyUri, the checked endpoint certificate an
// unsecured channel may encrypt to, and allowPlainPassword. Encrypted passwords are decrypted
// here with the server's key and read back.

#include "wirebench/io/opcua/encoding.hpp"
#include "wirebench/io/opcua/opcua.hpp"
#include "wirebench/io/opcua/security.hpp"
#include "wirebench/io/opcua/session.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

using namespace wb;
using namespace wb::io::opcua;

namespace {

// These two URIs serve twice in the table below: as the algorithm name expected in the token, and
// as the switch that tells decrypt() which digest to use.
constexpr std::string_view kRsaOaep = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
constexpr std::string_view kRsaOaepSha256 = "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256";
// Matched as a substring of the driver's error text, so rewording that message means changing this
// constant too.
constexpr std::string_view kClearText = "only sent that way on an unsecured connection with allowPlainPassword set";
constexpr std::string_view kNoKey = "the password must be encrypted for the server";

// Generated once, on first use, and kept for the whole run. The certificate that passwords are
// encrypted to and the private key that decrypt() loads must come from the same pair, so this must
// not generate a new one per call.
const ClientIdentity& server_identity() {
    static const ClientIdentity id = *opcua_generate_client_cert("urn:test:server");
    return id;
}
const ClientIdentity& client_identity() {
    static const ClientIdentity id = *opcua_generate_client_cert(kClientApplicationUri);
    return id;
}

// RSA-OAEP decryption in key-sized blocks with the server's private key.
std::optional<Bytes> decrypt(std::span<const std::uint8_t> cipher, bool sha256) {
    // d2i_AutoPrivateKey advances the pointer it is given, so it gets a local copy rather than the
    // vector's own data pointer.
    const unsigned char* p = server_identity().private_key.data();
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(server_identity().private_key.size()));
    if (!key) return std::nullopt;
    // The modulus size in bytes, which is also the size of one ciphertext block: 256 for a
    // 2048-bit key.
    const auto k = static_cast<std::size_t>(EVP_PKEY_get_size(key));
    Bytes out;
    for (std::size_t at = 0; at < cipher.size(); at += k) {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
        EVP_PKEY_decrypt_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
        // Without these calls OpenSSL uses SHA-1 for OAEP, which is what the plain rsa-oaep
        // algorithm means. A digest that differs from the one used to encrypt makes the padding
        // check fail, and the result is then nullopt.
        if (sha256) {
            EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256());
            EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256());
        }
        // In and out: the buffer's capacity going in, the recovered plaintext length coming out.
        // The plaintext is shorter than the block, so just the first len bytes are appended below.
        std::size_t len = k;
        Bytes block(k);
        // The min keeps a ciphertext that is not a multiple of k from being read past its end.
        const int ok = EVP_PKEY_decrypt(ctx, block.data(), &len, cipher.data() + at, std::min(k, cipher.size() - at));
        EVP_PKEY_CTX_free(ctx);
        if (ok != 1) {
            EVP_PKEY_free(key);
            return std::nullopt;
        }
        out.insert(out.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(len));
    }
    EVP_PKEY_free(key);
    return out;
}

// The fields are optional because an OPC UA string or byte string can be null, which differs from
// empty: a plain password comes with a null algorithm.
struct Token {
    std::optional<std::string> policy_id, user, algorithm;
    std::optional<Bytes> password;
};

// The fields have no tags on the wire, so the reads must stay in this order. The outer dereference
// unwraps the read result, while the value assigned may still be null. Nothing may remain after
// the fourth field.
Token read_token(const ExtensionObject& e) {
    UaReader r(*e.body);
    Token t;
    t.policy_id = *r.read_string();
    t.user = *r.read_string();
    t.password = *r.read_byte_string();
    t.algorithm = *r.read_string();
    EXPECT_EQ(r.remaining(), 0u);
    return t;
}

}  // namespace

TEST(OpcUaIdentityToken, FormByChannelTokenPolicyAndEndpoint) {
    wb::testing::TempDir dir;
    // Contexts all present the same server certificate under the same host:port and trust
    // directory, so a pin left by one would still match for the next.
    auto context = [&](SecurityPolicy p) {
        auto ctx = SecuredChannelContext::create(p, SecurityMode::SignAndEncrypt, client_identity(),
                                                 server_identity().certificate, "server:4840", dir.path() / "tls");
        EXPECT_TRUE(ctx) << opcua_error_text(ctx.error());
        return *ctx;
    };
    // One Basic256Sha256 context stands for the endpoint in every row that has one. The Aes256 row
    // still expects the SHA-256 algorithm, so the token policy decides the algorithm and the
    // endpoint supplies the certificate.
    const auto endpoint = context(SecurityPolicy::Basic256Sha256);
    SessionInfo session;
    // A recognisable server nonce, looked for again at the end of each decrypted password.
    session.server_nonce = Bytes(32, 0xA5);
    const std::string b256(security_policy_uri(SecurityPolicy::Basic256Sha256));
    const std::string aes256(security_policy_uri(SecurityPolicy::Aes256_Sha256_RsaPss));
    const std::string none(kSecurityPolicyNone);

    enum class Form { Error, Plain, Encrypted };
    struct Row {
        const char* name;
        std::optional<SecurityPolicy> channel;  // secured channel's policy; none: unsecured
        // Absent and empty are separate cases, and both mean that the token policy names no
        // security of its own.
        std::optional<std::string> token_uri;
        bool with_endpoint;
        bool allow_plain;
        Form form;
        std::string_view expected;  // error text part, or the encryption algorithm
    };
    // allow_plain permits clear text just where no encryption is asked for on an unsecured
    // channel. With Basic256Sha256 and no endpoint certificate it is set and the result is still
    // an error, and so it is for a None policy on a secured channel.
    const Row rows[] = {
        {"unsecured, no policy, not allowed", std::nullopt, std::nullopt, false, false, Form::Error, kClearText},
        {"unsecured, no policy, allowed", std::nullopt, std::nullopt, false, true, Form::Plain, ""},
        {"unsecured, empty policy, allowed", std::nullopt, std::string(), true, true, Form::Plain, ""},
        {"unsecured, None policy, not allowed", std::nullopt, none, true, false, Form::Error, kClearText},
        {"unsecured, Basic256Sha256, no endpoint", std::nullopt, b256, false, true, Form::Error, kNoKey},
        {"unsecured, Basic256Sha256, endpoint", std::nullopt, b256, true, false, Form::Encrypted, kRsaOaep},
        {"unsecured, Aes256, endpoint", std::nullopt, aes256, true, false, Form::Encrypted, kRsaOaepSha256},
        {"unsecured, unknown policy", std::nullopt, "http://example.org/Nope", true, true, Form::Error,
         "user token policy names an unknown security policy: http://example.org/Nope"},
        {"secured, no policy: the channel's", SecurityPolicy::Aes256_Sha256_RsaPss, std::nullopt, false, false,
         Form::Encrypted, kRsaOaepSha256},
        {"secured, the token policy's own", SecurityPolicy::Aes256_Sha256_RsaPss, b256, false, false, Form::Encrypted,
         kRsaOaep},
        {"secured, None policy: never clear", SecurityPolicy::Basic256Sha256, none, false, true, Form::Error, kClearText},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A channel without a security context counts as unsecured.
        SecureChannel channel;
        if (row.channel) channel.security = context(*row.channel);
        const std::optional<UserTokenPolicy> policy = UserTokenPolicy{"user-policy", 1, row.token_uri};
        // Secured rows pass no endpoint, so their password is encrypted with the certificate held
        // by the channel's own context.
        auto token = opcua_identity_token(channel, session, UserIdentity::user_name("operator", "s3cret"), policy,
                                          row.allow_plain, row.with_endpoint ? endpoint.get() : nullptr);
        if (row.form == Form::Error) {
            ASSERT_FALSE(token);
            EXPECT_NE(opcua_error_text(token.error()).find(row.expected), std::string::npos)
                << opcua_error_text(token.error());
            continue;
        }
        ASSERT_TRUE(token) << opcua_error_text(token.error());
        EXPECT_EQ(token->type_id, NodeId::numeric(0, kUserNameIdentityTokenId));
        const Token t = read_token(*token);
        EXPECT_EQ(t.policy_id, "user-policy");
        EXPECT_EQ(t.user, "operator");
        ASSERT_TRUE(t.password);
        // The plain form is the bare password bytes, with neither the length prefix nor the nonce
        // of the encrypted form.
        if (row.form == Form::Plain) {
            EXPECT_EQ(*t.password, Bytes({'s', '3', 'c', 'r', 'e', 't'}));
            EXPECT_FALSE(t.algorithm);
            continue;
        }
        EXPECT_EQ(t.algorithm, std::string(row.expected));
        auto plain = decrypt(*t.password, row.expected == kRsaOaepSha256);
        ASSERT_TRUE(plain);
        // Length of password and nonce (little-endian), the password, the server nonce.
        Bytes expected{38, 0, 0, 0, 's', '3', 'c', 'r', 'e', 't'};
        // The length is 6 password bytes plus 32 nonce bytes, 38, and leaves out its own 4 bytes,
        // so the whole plaintext is 42 bytes.
        expected.insert(expected.end(), 32, 0xA5);
        EXPECT_EQ(*plain, expected);
    }

    // An anonymous identity takes the policy's id and carries nothing else.
    SecureChannel unsecured;
    // Clear text is not allowed here and the channel is unsecured, yet this succeeds, since there
    // is no password to protect.
    auto anonymous = opcua_identity_token(unsecured, session, UserIdentity::anonymous(),
                                          UserTokenPolicy{"anon-1", 0, std::nullopt}, false);
    ASSERT_TRUE(anonymous);
    EXPECT_EQ(anonymous->type_id, NodeId::numeric(0, kAnonymousIdentityTokenId));
    UaReader r(*anonymous->body);
    EXPECT_EQ(*r.read_string(), "anon-1");
    EXPECT_EQ(r.remaining(), 0u);
}

// Each endpoint may name its token policies differently: the policy comes from the endpoint of
// the channel's security policy and mode, and only when none of those offers the token type from
// the first endpoint that does.
TEST(OpcUaIdentityToken, PolicyOfTheEndpointInUse) {
    const std::string b256 = std::string(security_policy_uri(SecurityPolicy::Basic256Sha256));
    const std::string aes128 = std::string(security_policy_uri(SecurityPolicy::Aes128_Sha256_RsaOaep));
    auto endpoint = [](std::string policy, std::uint32_t mode, std::vector<UserTokenPolicy> tokens) {
        EndpointDescription e;
        e.security_policy_uri = std::move(policy);
        e.security_mode = mode;
        e.user_identity_tokens = std::move(tokens);
        return e;
    };
    // The digit in each policy id is the index of its endpoint, so the id picked shows which
    // endpoint it came from. The last endpoint offers no user-name token, which sets up the
    // fallback.
    const std::vector<EndpointDescription> endpoints{
        endpoint(b256, 3, {{"user0", 1, {}}, {"anon0", 0, {}}}),
        endpoint(b256, 2, {{"user1", 1, {}}, {"anon1", 0, {}}}),
        endpoint(aes128, 3, {{"user2", 1, {}}, {"anon2", 0, {}}}),
        endpoint(aes128, 2, {{"anon3", 0, {}}}),
    };
    struct Row {
        std::string policy;
        std::uint32_t mode;
        UserIdentity::Kind kind;
        std::string expected;
    };
    // For aes128 in mode 2 with a user name, the matching endpoint has just anon3, so the search
    // restarts from the top and yields user0. It does not prefer user2, although that endpoint
    // shares the security policy.
    for (const auto& row : {Row{b256, 3, UserIdentity::Kind::UserName, "user0"},
                            Row{b256, 2, UserIdentity::Kind::UserName, "user1"},
                            Row{aes128, 3, UserIdentity::Kind::UserName, "user2"},
                            Row{aes128, 3, UserIdentity::Kind::Anonymous, "anon2"},
                            Row{aes128, 2, UserIdentity::Kind::Anonymous, "anon3"},
                            // no user-name token on that endpoint, no such endpoint at all
                            Row{aes128, 2, UserIdentity::Kind::UserName, "user0"},
                            Row{std::string(kSecurityPolicyNone), 1, UserIdentity::Kind::Anonymous, "anon0"}}) {
        auto picked = opcua_pick_token_policy(endpoints, row.kind, row.policy, row.mode);
        ASSERT_TRUE(picked) << row.policy << " " << row.mode;
        EXPECT_EQ(picked->policy_id, row.expected) << row.policy << " " << row.mode;
    }
}
