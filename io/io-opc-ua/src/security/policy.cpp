/*
 * Maps each security policy between enum value, short name and URI, gives the algorithm URIs and
 * key lengths of the secured ones, and parses text into a policy or a mode. One constant table
 * serves both directions: row() goes from the enum to its row by index, while the policy parser
 * scans the rows for a matching text. Both parsers trim whitespace first and answer nullopt for
 * text they do not know.
 */
#include "wirebench/io/opcua/security.hpp"

#include <array>

namespace wb::io::opcua {

namespace {

struct PolicyRow {
    SecurityPolicy policy;
    std::string_view name;
    std::string_view uri;
    std::string_view alias;  // accepted besides the name and the URI; empty: none
};

// Rows stand in the order of the enum's numeric values, because row() indexes with the cast
// enumerator and does not compare `policy`.
constexpr std::array<PolicyRow, 4> kPolicies{{
    {SecurityPolicy::None, "None", "http://opcfoundation.org/UA/SecurityPolicy#None", ""},
    {SecurityPolicy::Basic256Sha256, "Basic256Sha256", "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256", ""},
    {SecurityPolicy::Aes128_Sha256_RsaOaep, "Aes128_Sha256_RsaOaep",
     "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep", "Aes128Sha256RsaOaep"},
    {SecurityPolicy::Aes256_Sha256_RsaPss, "Aes256_Sha256_RsaPss",
     "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss", "Aes256Sha256RsaPss"},
}};

constexpr std::string_view kRsaSha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
constexpr std::string_view kRsaOaep = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
constexpr std::string_view kRsaPssSha256 = "http://opcfoundation.org/UA/security/rsa-pss-sha2-256";
constexpr std::string_view kRsaOaepSha256 = "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256";

std::string_view trim(std::string_view s) {
    constexpr std::string_view ws = " \t\r\n\f\v";
    const auto b = s.find_first_not_of(ws);
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

const PolicyRow& row(SecurityPolicy p) { return kPolicies[static_cast<std::size_t>(p)]; }

}  // namespace

std::string_view security_policy_uri(SecurityPolicy p) { return row(p).uri; }
std::string_view security_policy_name(SecurityPolicy p) { return row(p).name; }

std::optional<AlgorithmSuite> security_policy_suite(SecurityPolicy p) {
    switch (p) {
    case SecurityPolicy::None: return std::nullopt;
    case SecurityPolicy::Basic256Sha256: return AlgorithmSuite{kRsaSha256, kRsaOaep, 32, 32, 16};
    case SecurityPolicy::Aes128_Sha256_RsaOaep: return AlgorithmSuite{kRsaSha256, kRsaOaep, 32, 16, 16};
    case SecurityPolicy::Aes256_Sha256_RsaPss: return AlgorithmSuite{kRsaPssSha256, kRsaOaepSha256, 32, 32, 16};
    }
    return std::nullopt;
}

std::optional<SecurityPolicy> opcua_parse_security_policy(std::string_view text) {
    const auto t = trim(text);
    for (const auto& r : kPolicies) {
        // Policy text must match in case. The empty() test keeps blank input from matching a row
        // without an alias, which would select None.
        if (t == r.name || t == r.uri || (!r.alias.empty() && t == r.alias)) return r.policy;
    }
    return std::nullopt;
}

std::optional<SecurityMode> opcua_parse_security_mode(std::string_view text) {
    std::string t(trim(text));
    // Folds ASCII letters only, whatever the locale: "Sign_And_Encrypt" becomes
    // "sign_and_encrypt".
    for (char& c : t) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (t == "none") return SecurityMode::None;
    if (t == "sign") return SecurityMode::Sign;
    if (t == "signandencrypt" || t == "sign_and_encrypt" || t == "signencrypt") return SecurityMode::SignAndEncrypt;
    return std::nullopt;
}

}  // namespace wb::io::opcua
