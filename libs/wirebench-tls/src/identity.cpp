/*
 * Loads a TLS identity, a certificate with its private key, from a directory, or creates and
 * stores one there. Both load_or_create_identity overloads follow the same path: read under a
 * shared directory lock if both files exist, otherwise build a new pair without a lock, take the
 * exclusive lock, look again and only then write. The built-in generator makes a self-signed RSA
 * certificate with OpenSSL, while the other overload leaves making and judging the pair to a
 * recipe. server_identity applies the built-in one to a directory of its own under the data
 * directory.
 */
#include "wirebench/tls/identity.hpp"

#include "config.hpp"
#include "fs_util.hpp"

#include "wirebench/tls/verifier.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <ctime>
#include <memory>

#include <unistd.h>

namespace wb::tls {

namespace fs = std::filesystem;

namespace {

// Applies to each file separately; a larger one makes read_identity fail with an I/O error.
constexpr std::size_t kIdentityFileCap = 1024 * 1024;
constexpr std::int64_t kValiditySeconds = 315360000;  // 3650 days
constexpr const char* kCertFile = "client.der";
constexpr const char* kKeyFile = "client-key.der";

// The free function is a template argument, so the deleter has no state and the pointer types
// below need no function pointer at run time.
template <class T, void (*F)(T*)>
struct Free {
    void operator()(T* p) const { F(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Free<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Free<X509, X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Free<X509_NAME, X509_NAME_free>>;
using OctetPtr = std::unique_ptr<ASN1_OCTET_STRING, Free<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>>;
using BitStringPtr = std::unique_ptr<ASN1_BIT_STRING, Free<ASN1_BIT_STRING, ASN1_BIT_STRING_free>>;
using AkidPtr = std::unique_ptr<AUTHORITY_KEYID, Free<AUTHORITY_KEYID, AUTHORITY_KEYID_free>>;
using BasicPtr = std::unique_ptr<BASIC_CONSTRAINTS, Free<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free>>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Free<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Free<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;

// Releases the list together with its elements, so a name pushed onto it must not be freed again.
void free_general_names(GENERAL_NAMES* g) { GENERAL_NAMES_free(g); }
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Free<GENERAL_NAMES, free_general_names>>;

IdentityError make_error(IdentityError::Kind kind, std::string text) { return IdentityError{kind, std::move(text), {}}; }

IdentityError io_error(std::string context, const std::error_code& ec) {
    return IdentityError{IdentityError::Kind::Io, std::move(context), detail::system_text(ec)};
}

// Prefers OpenSSL's queued error over the fallback. Entries from earlier work would be reported as
// the reason here, which is why check_stored_key and generate clear the queue before they start.
std::string engine_reason(std::string_view fallback) {
    if (ERR_peek_error() == 0) return std::string(fallback);
    return detail::openssl_error_text();
}

// Encodes in two passes: a null output pointer yields the length, then the bytes are written. An
// empty result means failure, and callers test for it.
template <class T, class Encode>
std::vector<std::uint8_t> encode_der(T* value, Encode encode) {
    int len = encode(value, nullptr);
    if (len <= 0) return {};
    std::vector<std::uint8_t> out(static_cast<std::size_t>(len));
    // The encoder advances the pointer it is given, so it gets a copy and not the vector's own.
    unsigned char* p = out.data();
    encode(value, &p);
    return out;
}

// Accepts a key only if it parses as PKCS#8, is RSA and its public and private parts match. The
// first failing step determines the error.
std::expected<void, IdentityError> check_stored_key(const std::vector<std::uint8_t>& der) {
    ERR_clear_error();
    auto fail = [](std::string_view reason) {
        return std::unexpected(make_error(IdentityError::Kind::ParseStoredKey, engine_reason(reason)));
    };
    const unsigned char* p = der.data();
    P8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
    if (!p8) return fail("not a PKCS#8 private key");
    PkeyPtr key(EVP_PKCS82PKEY(p8.get()));
    if (!key) return fail("unreadable PKCS#8 private key");
    // Builds its error directly because a different key type is no OpenSSL failure and leaves no
    // reason in the queue.
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
        return std::unexpected(make_error(IdentityError::Kind::ParseStoredKey, "not an RSA key"));
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    if (!ctx || EVP_PKEY_pairwise_check(ctx.get()) != 1) return fail("the key's components are not consistent");
    return {};
}

// Callers hold the directory lock, so the two files come from the same write_pair. Only the key is
// examined; the certificate bytes are returned as read.
std::expected<TlsIdentity, IdentityError> read_identity(const fs::path& dir) {
    fs::path cert_path = dir / kCertFile;
    fs::path key_path = dir / kKeyFile;
    TlsIdentity id;
    auto cert = detail::read_file(cert_path, kIdentityFileCap);
    if (!cert) return std::unexpected(io_error("read " + cert_path.string(), cert.error()));
    auto key = detail::read_file(key_path, kIdentityFileCap);
    if (!key) return std::unexpected(io_error("read " + key_path.string(), key.error()));
    if (auto checked = check_stored_key(*key); !checked) return std::unexpected(checked.error());
    id.certificate = std::move(*cert);
    id.key = std::move(*key);
    return id;
}

// Tests for existence only. Without the lock the answer is a hint that can be outdated at once, so
// callers ask again after locking.
bool both_files_exist(const fs::path& dir) {
    return ::access((dir / kCertFile).c_str(), F_OK) == 0 && ::access((dir / kKeyFile).c_str(), F_OK) == 0;
}

std::expected<void, std::string> check_common_name(std::string_view cn) {
    // Must stay first: front() and back() below are undefined on an empty name.
    if (cn.empty()) return std::unexpected(std::string("the common name is empty"));
    for (char c : cn) {
        // The cast matters where char is signed, since bytes from 0x80 up would be negative there
        // and pass the comparison.
        if (static_cast<unsigned char>(c) >= 0x80) return std::unexpected(std::string("the common name must be ASCII"));
    }
    // Escaping covers the special characters but not these positions, so such a name would not
    // read back as the same distinguished name.
    if (cn.front() == '#' || cn.front() == ' ' || cn.back() == ' ')
        return std::unexpected(
            fmt::format("\"CN={},O=WireBench\" is not a valid distinguished name", escape_dn_value(cn)));
    return {};
}

std::expected<TlsIdentity, IdentityError> generate(std::string_view common_name) {
    // The name is checked before the (slow) key generation; a name that cannot be used fails the
    // same way either way.
    if (auto ok = check_common_name(common_name); !ok)
        return std::unexpected(make_error(IdentityError::Kind::BuildCertificate, ok.error()));
    std::string cn(common_name);

    ERR_clear_error();
    PkeyPtr key(EVP_RSA_gen(2048));
    if (!key) return std::unexpected(make_error(IdentityError::Kind::GenerateKey, engine_reason("key generation failed")));

    auto build_fail = [](std::string_view reason) {
        return std::unexpected(make_error(IdentityError::Kind::BuildCertificate, engine_reason(reason)));
    };

    X509Ptr cert(X509_new());
    // Version 3 is required for the extensions added below. The serial number is 1 for every
    // certificate made here.
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
        ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) != 1)
        return build_fail("certificate fields");

    // "CN=<name>,O=WireBench" lists the organisation first in the encoded sequence.
    NamePtr name(X509_NAME_new());
    // The -1 and 0 at the end of each call append the entry as a component of its own, so the
    // order of the calls is the encoded order.
    if (!name ||
        X509_NAME_add_entry_by_NID(name.get(), NID_organizationName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>("WireBench"), -1, -1, 0) != 1 ||
        X509_NAME_add_entry_by_NID(name.get(), NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), static_cast<int>(cn.size()), -1,
                                   0) != 1)
        return build_fail("invalid distinguished name");
    // Subject and issuer are equal because the certificate is self-signed. Both setters copy, so
    // name keeps its own object.
    if (X509_set_subject_name(cert.get(), name.get()) != 1 || X509_set_issuer_name(cert.get(), name.get()) != 1)
        return build_fail("invalid distinguished name");

    // The clock is read once, so the two dates lie exactly kValiditySeconds apart.
    std::time_t now = std::time(nullptr);
    if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), now) ||
        !ASN1_TIME_set(X509_getm_notAfter(cert.get()), now + kValiditySeconds))
        return build_fail("validity");
    // Has to precede the key identifier, which is a digest of the public key as stored in the
    // certificate.
    if (X509_set_pubkey(cert.get(), key.get()) != 1) return build_fail("public key");

    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_len = 0;
    // SHA-1 only yields the 20-byte identifier here; the signature uses SHA-256.
    if (X509_pubkey_digest(cert.get(), EVP_sha1(), digest, &digest_len) != 1) return build_fail("key identifier");
    OctetPtr key_id(ASN1_OCTET_STRING_new());
    if (!key_id || ASN1_OCTET_STRING_set(key_id.get(), digest, static_cast<int>(digest_len)) != 1)
        return build_fail("key identifier");

    AkidPtr akid(AUTHORITY_KEYID_new());
    if (!akid) return build_fail("authority key identifier");
    // The issuer's key is the certificate's own, so both identifiers are equal. It is a duplicate
    // because akid and key_id each free theirs.
    akid->keyid = ASN1_OCTET_STRING_dup(key_id.get());

    BasicPtr basic(BASIC_CONSTRAINTS_new());
    if (!basic) return build_fail("basic constraints");
    // Marks the certificate as an end-entity one that may not sign others.
    basic->ca = 0;

    // Bit 0 is the most significant bit of the first byte, so setting bits 0, 1 and 2 gives 0xE0.
    BitStringPtr usage(ASN1_BIT_STRING_new());
    if (!usage || ASN1_BIT_STRING_set_bit(usage.get(), 0, 1) != 1 ||  // digitalSignature
        ASN1_BIT_STRING_set_bit(usage.get(), 1, 1) != 1 ||             // nonRepudiation
        ASN1_BIT_STRING_set_bit(usage.get(), 2, 1) != 1)               // keyEncipherment
        return build_fail("key usage");

    NamesPtr alt_names(sk_GENERAL_NAME_new_null());
    // This and the text below stay raw pointers because their ownership is handed on in two steps
    // further down.
    GENERAL_NAME* dns = GENERAL_NAME_new();
    ASN1_IA5STRING* dns_text = ASN1_IA5STRING_new();
    if (!alt_names || !dns || !dns_text ||
        ASN1_STRING_set(dns_text, cn.data(), static_cast<int>(cn.size())) != 1) {
        // Nothing owns these two yet, so they are released by hand. Either may be null, which the
        // OpenSSL free functions accept.
        GENERAL_NAME_free(dns);
        ASN1_IA5STRING_free(dns_text);
        return build_fail("subject alternative name");
    }
    // From here dns owns dns_text, and after the push alt_names owns dns, so neither may be freed
    // directly any more.
    GENERAL_NAME_set0_value(dns, GEN_DNS, dns_text);
    sk_GENERAL_NAME_push(alt_names.get(), dns);

    // The argument after the value is the critical flag, set for basic constraints and key usage
    // only. Each call encodes its value into the certificate, so the local objects are still freed
    // by their owners.
    if (X509_add1_ext_i2d(cert.get(), NID_subject_key_identifier, key_id.get(), 0, X509V3_ADD_DEFAULT) != 1 ||
        X509_add1_ext_i2d(cert.get(), NID_authority_key_identifier, akid.get(), 0, X509V3_ADD_DEFAULT) != 1 ||
        X509_add1_ext_i2d(cert.get(), NID_basic_constraints, basic.get(), 1, X509V3_ADD_DEFAULT) != 1 ||
        X509_add1_ext_i2d(cert.get(), NID_key_usage, usage.get(), 1, X509V3_ADD_DEFAULT) != 1 ||
        X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, alt_names.get(), 0, X509V3_ADD_DEFAULT) != 1)
        return build_fail("extensions");

    // Must come after every other change to the certificate, because the signature covers all
    // fields and extensions. On success the call returns the signature's length rather than 1,
    // hence the comparison with 0.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return build_fail("signature");

    TlsIdentity id;
    id.certificate = encode_der(cert.get(), [](X509* x, unsigned char** p) { return i2d_X509(x, p); });
    if (id.certificate.empty()) return build_fail("certificate encoding");
    // Stores the key in the PKCS#8 form that check_stored_key expects when it is loaded again.
    P8Ptr p8(EVP_PKEY2PKCS8(key.get()));
    if (!p8) return build_fail("PKCS#8 encoding");
    id.key = encode_der(p8.get(), [](PKCS8_PRIV_KEY_INFO* k, unsigned char** p) { return i2d_PKCS8_PRIV_KEY_INFO(k, p); });
    if (id.key.empty()) return build_fail("PKCS#8 encoding");
    return id;
}

}  // namespace

std::string to_string(const IdentityError& e) {
    switch (e.kind) {
    case IdentityError::Kind::GenerateKey: return fmt::format("generate RSA key: {}", e.text);
    case IdentityError::Kind::BuildCertificate: return fmt::format("build certificate: {}", e.text);
    case IdentityError::Kind::ParseStoredKey: return fmt::format("parse stored key: {}", e.text);
    // Joins what was attempted with the system's reason, as in "read dir/client.der: Permission
    // denied".
    case IdentityError::Kind::Io: return fmt::format("{}: {}", e.text, e.system_text);
    }
    return e.text;
}

// Puts a backslash before each special character, so a,b becomes a\,b. A leading # and spaces at
// either end are not escaped; check_common_name refuses such names instead.
std::string escape_dn_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        switch (c) {
        case '"':
        case '+':
        case ',':
        case ';':
        case '<':
        case '=':
        case '>':
        case '\\': out += '\\'; break;
        default: break;
        }
        out += c;
    }
    return out;
}

namespace {

// Called under the exclusive lock. The old key goes first: should the certificate or key write
// fail, the key is missing and the next call makes a whole new pair instead of pairing a new
// certificate with an old key.
std::expected<TlsIdentity, IdentityError> write_pair(const fs::path& directory, TlsIdentity made) {
    fs::path cert_path = directory / kCertFile;
    fs::path key_path = directory / kKeyFile;
    // A missing key is the normal case on first creation and no error.
    if (::unlink(key_path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(io_error("write " + key_path.string(), std::error_code(errno, std::system_category())));
    if (auto ec = detail::write_file_atomic(cert_path, made.certificate, 0644))
        return std::unexpected(io_error("write " + cert_path.string(), ec));
    // Written last, so both files exist only once the pair is complete. Only the owner can read
    // the key, while the certificate is readable by all.
    if (auto ec = detail::write_file_atomic(key_path, made.key, 0600))
        return std::unexpected(io_error("write " + key_path.string(), ec));
    return made;
}

}  // namespace

// Returns the stored pair if there is one, whatever common name it was made with; common_name
// counts only for a new pair. A stored pair that cannot be read or has a bad key is reported as an
// error and not replaced.
std::expected<TlsIdentity, IdentityError> load_or_create_identity(const fs::path& directory,
                                                                   std::string_view common_name) {
    fs::path cert_path = directory / kCertFile;
    fs::path key_path = directory / kKeyFile;

    if (both_files_exist(directory)) {
        // A shared lock keeps a concurrent generation from handing us one old and one new file.
        auto lock = detail::DirLock::lock(directory, false);
        if (!lock) return std::unexpected(io_error("read " + cert_path.string(), lock.error()));
        // Asked again because a writer may have removed the old key while this call waited for the
        // lock. If so, the block ends and releases the shared lock, which must happen before the
        // exclusive one is requested: the two would conflict even within one thread.
        if (both_files_exist(directory)) return read_identity(directory);
    }

    // Runs without a lock, so slow key generation does not hold up others using the directory. The
    // price is a discarded pair when another caller stores one first.
    auto made = generate(common_name);
    if (!made) return std::unexpected(made.error());

    // The directory has to exist before it can be opened for locking.
    if (auto ec = detail::make_private_dirs(directory)) return std::unexpected(io_error("create " + directory.string(), ec));
    auto lock = detail::DirLock::lock(directory, true);
    if (!lock) return std::unexpected(io_error("create " + directory.string(), lock.error()));
    // Another process or thread may have made the identity while we generated ours.
    if (both_files_exist(directory)) return read_identity(directory);

    return write_pair(directory, std::move(*made));
}

// Unlike the overload taking a common name, this one replaces a stored pair that cannot be read or
// that the recipe finds unusable, instead of failing.
std::expected<TlsIdentity, IdentityError> load_or_create_identity(const fs::path& directory,
                                                                   const IdentityRecipe& recipe) {
    // Call it with the directory lock held. Missing, unreadable and rejected pairs all give
    // nullopt, so the reason for a replacement is not reported.
    auto stored = [&]() -> std::optional<TlsIdentity> {
        if (!both_files_exist(directory)) return std::nullopt;
        auto id = read_identity(directory);
        if (!id || !recipe.usable(*id)) return std::nullopt;
        return std::move(*id);
    };
    if (both_files_exist(directory)) {
        auto lock = detail::DirLock::lock(directory, false);
        if (!lock) return std::unexpected(io_error("read " + (directory / kCertFile).string(), lock.error()));
        // An unusable pair falls through to making a new one, with the shared lock released at the
        // end of this block.
        if (auto id = stored()) return std::move(*id);
    }

    auto made = recipe.make();
    if (!made) return std::unexpected(made.error());

    if (auto ec = detail::make_private_dirs(directory)) return std::unexpected(io_error("create " + directory.string(), ec));
    auto lock = detail::DirLock::lock(directory, true);
    if (!lock) return std::unexpected(io_error("create " + directory.string(), lock.error()));
    // The same test under the exclusive lock: if two callers both found the pair unusable, the
    // second takes the one the first has just written, provided its recipe accepts it.
    if (auto id = stored()) return std::move(*id);
    return write_pair(directory, std::move(*made));
}

// The files here are also called client.der and client-key.der, since those names are fixed; the
// directory alone keeps this identity apart from others.
std::expected<ServerIdentity, std::string> server_identity() {
    auto fail = [](const std::string& why) {
        return std::unexpected(fmt::format("could not make a server certificate: {}", why));
    };
    auto tls_dir = data_dir_join("tls");
    if (!tls_dir) return fail(to_string(tls_dir.error()));
    fs::path dir = *tls_dir / "server-identity";
    auto id = load_or_create_identity(dir, "WireBench server");
    if (!id) return fail(to_string(id.error()));
    ServerIdentity out;
    out.key = std::move(id->key);
    // The chain is this single certificate, as it is self-signed and has no issuer to add.
    out.certificates.push_back(std::move(id->certificate));
    out.directory = dir;
    return out;
}

}  // namespace wb::tls
