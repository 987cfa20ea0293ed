/*
 * Provides the client's own certificate and private key, reusing a stored pair while it still fits
 * and generating a self-signed one otherwise. opcua_client_identity hands the shared identity
 * loader two callbacks: one judges a stored pair, the other makes a new one through
 * opcua_generate_client_cert. The application URI ties them together, as it is written into the
 * subjectAltName and compared on each load, so a changed URI leads to a new certificate.
 */
#include "wirebench/io/opcua/security.hpp"

#include "ossl.hpp"
#include "wirebench/core/async.hpp"
#include "wirebench/tls/identity.hpp"
#include "wirebench/tls/verifier.hpp"

#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

namespace wb::io::opcua {

namespace {

constexpr long kValiditySeconds = 630720000;  // 20 years of 365 days
constexpr int kSerialBytes = 16;

using NamePtr = std::unique_ptr<X509_NAME, detail::Deleter<X509_NAME, X509_NAME_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, detail::Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BnPtr = std::unique_ptr<BIGNUM, detail::Deleter<BIGNUM, BN_free>>;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, detail::Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;

OpcUaError step_error(std::string_view step, std::string_view fallback) {
    return OpcUaError::message(fmt::format("{}: {}", step, detail::ossl_reason(fallback)));
}

// X509_add_ext stores a copy, so ext is still ours to free; -1 appends it at the end.
bool add_extension(X509* cert, X509V3_CTX* v3, int nid, const char* value) {
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, v3, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// The URI of the certificate's subjectAltName, when it has exactly one entry and it is a URI.
std::optional<std::string> san_uri(X509* cert) {
    GeneralNamesPtr names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
    // A certificate with further names is treated as having no URI, even if one of them matches.
    if (!names || sk_GENERAL_NAME_num(names.get()) != 1) return std::nullopt;
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), 0);
    if (n->type != GEN_URI) return std::nullopt;
    const ASN1_IA5STRING* s = n->d.uniformResourceIdentifier;
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<std::size_t>(ASN1_STRING_length(s)));
}

// A stored identity is used while it parses, names this URI, has not expired and its key
// belongs to it.
bool usable(const tls::TlsIdentity& id, std::string_view application_uri) {
    const unsigned char* p = id.certificate.data();
    detail::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(id.certificate.size())));
    detail::PkeyPtr key = detail::load_private_key(id.key);
    // The null tests must come first, as the later calls dereference cert and key. An unreadable
    // expiry compares as 0 and counts as expired, and a missing URI never equals the wanted one.
    const bool ok = cert && key && X509_check_private_key(cert.get(), key.get()) == 1 &&
                    X509_cmp_current_time(X509_get0_notAfter(cert.get())) > 0 &&
                    san_uri(cert.get()) == std::string(application_uri);
    // A pair that fails to parse is an ordinary outcome here, so its OpenSSL errors are not left
    // for a later message to pick up.
    ERR_clear_error();
    return ok;
}

}  // namespace

UaResult<ClientIdentity> opcua_generate_client_cert(std::string_view application_uri) {
    // The URI is checked first so that a bad one costs no key generation.
    for (char c : application_uri) {
        // IA5 text is 7-bit, so any byte from 0x80 up, such as part of a UTF-8 umlaut, is refused.
        if (static_cast<unsigned char>(c) >= 0x80)
            return ua_fail(OpcUaError::message("SAN uri: the application URI is not IA5 text"));
    }
    if (application_uri.empty()) return ua_fail(OpcUaError::message("SAN uri: the application URI is empty"));

    ERR_clear_error();
    detail::PkeyPtr key(EVP_RSA_gen(2048));
    if (!key) return ua_fail(step_error("RSA keygen failed", "key generation failed"));

    detail::X509Ptr cert(X509_new());
    // X.509 versions count from zero: 2 means version 3, the one that allows extensions.
    if (!cert || X509_set_version(cert.get(), 2) != 1) return ua_fail(step_error("cert builder", "no certificate"));

    // A random positive 16-byte serial: servers that trust us by issuer and serial never mix up
    // two of our certificates.
    std::array<unsigned char, kSerialBytes> serial{};
    if (RAND_bytes(serial.data(), kSerialBytes) != 1) return ua_fail(step_error("cert builder", "no random bytes"));
    // Clearing the top bit keeps the number positive and setting the next one keeps it from
    // starting with a zero byte, so 0xFF becomes 0x7F and 0x03 becomes 0x43. The encoded serial is
    // then 16 bytes long each time.
    serial[0] = static_cast<unsigned char>((serial[0] & 0x7F) | 0x40);
    BnPtr bn(BN_bin2bn(serial.data(), kSerialBytes, nullptr));
    if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())))
        return ua_fail(step_error("cert builder", "serial number"));

    // Both times are offsets from now. The adjustment takes days and seconds separately, and the
    // whole span is passed as seconds.
    if (!X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) ||
        !X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, kValiditySeconds, nullptr))
        return ua_fail(step_error("validity", "time out of range"));
    // notAfter counts from the same second as notBefore.
    if (ASN1_TIME_diff(nullptr, nullptr, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())) != 1)
        return ua_fail(step_error("validity", "time out of range"));

    NamePtr name(X509_NAME_new());
    const auto* o = reinterpret_cast<const unsigned char*>("WireBench");
    if (!name || X509_NAME_add_entry_by_txt(name.get(), "O", MBSTRING_UTF8, o, -1, -1, 0) != 1 ||
        X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8, o, -1, -1, 0) != 1)
        return ua_fail(step_error("subject name", "bad name"));
    // Subject and issuer are the same name because the certificate is self-signed. The public key
    // has to be in place before the extensions, since the subject key identifier is a hash of it.
    if (X509_set_subject_name(cert.get(), name.get()) != 1 || X509_set_issuer_name(cert.get(), name.get()) != 1 ||
        X509_set_pubkey(cert.get(), key.get()) != 1)
        return ua_fail(step_error("cert builder", "bad certificate fields"));

    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // The certificate is given as both issuer and subject, so the authority key identifier is
    // taken from its own subject key identifier. That is why the subject one is added first.
    X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
    if (!add_extension(cert.get(), &v3, NID_subject_key_identifier, "hash") ||
        !add_extension(cert.get(), &v3, NID_authority_key_identifier, "keyid:always") ||
        !add_extension(cert.get(), &v3, NID_basic_constraints, "critical,CA:FALSE") ||
        !add_extension(cert.get(), &v3, NID_key_usage,
                       "critical,digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment") ||
        !add_extension(cert.get(), &v3, NID_ext_key_usage, "clientAuth,serverAuth"))
        return ua_fail(step_error("cert builder", "extension refused"));

    // The name is built as objects, not from a configuration string, so a comma or colon in the
    // URI is not read as syntax.
    GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
    GENERAL_NAME* uri = GENERAL_NAME_new();
    ASN1_IA5STRING* ia5 = ASN1_IA5STRING_new();
    if (!names || !uri || !ia5 || ASN1_STRING_set(ia5, application_uri.data(), static_cast<int>(application_uri.size())) != 1) {
        // uri and ia5 have no owner yet and are released by hand; both functions accept null.
        GENERAL_NAME_free(uri);
        ASN1_IA5STRING_free(ia5);
        return ua_fail(step_error("SAN uri", "bad URI"));
    }
    // From here ownership passes along: ia5 belongs to uri, and uri to names, which frees them
    // together.
    GENERAL_NAME_set0_value(uri, GEN_URI, ia5);
    sk_GENERAL_NAME_push(names.get(), uri);
    if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
        return ua_fail(step_error("add SAN", "extension refused"));

    // The signature covers the fields and extensions, so nothing may be changed in the certificate
    // after this. X509_sign returns the signature size, hence the test for a positive value.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return ua_fail(step_error("sign certificate", "signing failed"));

    ClientIdentity out;
    unsigned char* der = nullptr;
    const int der_len = i2d_X509(cert.get(), &der);
    if (der_len <= 0) return ua_fail(step_error("encode certificate", "encoding failed"));
    out.certificate.assign(der, der + der_len);
    OPENSSL_free(der);
    std::unique_ptr<PKCS8_PRIV_KEY_INFO, detail::Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>> p8(
        EVP_PKEY2PKCS8(key.get()));
    unsigned char* p8der = nullptr;
    const int p8_len = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &p8der) : 0;
    if (p8_len <= 0) return ua_fail(step_error("encode private key", "encoding failed"));
    out.private_key.assign(p8der, p8der + p8_len);
    // This buffer held the unencrypted private key, so it is wiped as well as freed.
    OPENSSL_clear_free(p8der, static_cast<std::size_t>(p8_len));
    out.application_uri = std::string(application_uri);
    return out;
}

Task<UaResult<ClientIdentity>> opcua_client_identity(std::optional<std::filesystem::path> directory,
                                                      std::string application_uri) {
    if (!directory) {
        auto dir = tls::data_dir_join("opcua");
        if (!dir) co_return ua_fail(OpcUaError::message(tls::to_string(dir.error())));
        directory = *dir;
    }
    // Key generation and file work block; they run on the worker pool.
    auto work = [dir = *directory, uri = application_uri]() -> UaResult<ClientIdentity> {
        // The loader's callback must report an IdentityError, which carries just the text of the
        // failure. The original error is kept here and returned in preference below.
        std::optional<OpcUaError> make_error;
        tls::IdentityRecipe recipe;
        recipe.make = [&]() -> std::expected<tls::TlsIdentity, tls::IdentityError> {
            auto made = opcua_generate_client_cert(uri);
            if (!made) {
                make_error = made.error();
                return std::unexpected(tls::IdentityError{tls::IdentityError::Kind::BuildCertificate, opcua_error_text(made.error()), {}});
            }
            return tls::TlsIdentity{std::move(made->certificate), std::move(made->private_key)};
        };
        recipe.usable = [&](const tls::TlsIdentity& id) { return usable(id, uri); };
        auto id = tls::load_or_create_identity(dir, recipe);
        if (!id) {
            if (make_error) return ua_fail(*make_error);
            return ua_fail(OpcUaError::message(tls::to_string(id.error())));
        }
        // The key comes first in ClientIdentity, whereas TlsIdentity above takes the certificate
        // first.
        return ClientIdentity{std::move(id->key), std::move(id->certificate), uri};
    };
    auto result = co_await run_blocking(std::move(work));
    co_return result;
}

}  // namespace wb::io::opcua
