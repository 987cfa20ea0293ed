#pragma once
// Trust-pin stores (the pinned certificate fingerprints of TLS peers and Secure ADS PLCs) as the
// host names, lists and edits them, and the records their operations answer with.

#include <nlohmann/json.hpp>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wb::host {

// One pinned peer: the store's key and the SHA-256 fingerprint as 32 lower-case hex pairs joined
// by ":".
struct TrustPin {
    std::string peer;
    std::string fingerprint;
    friend bool operator==(const TrustPin&, const TrustPin&) = default;

    // An array of {"fingerprint", "peer"} objects in list order; [] when empty.
    static nlohmann::json serialize_list(const std::vector<TrustPin>& pins);
};

// The certificate a TLS server of the host presents.
struct TlsServerCertificate {
    std::string fingerprint;                  // the same colon form
    std::optional<std::string> generated_in;  // JSON "generatedIn": the generated identity's directory, else null
    friend bool operator==(const TlsServerCertificate&, const TlsServerCertificate&) = default;

    // {"fingerprint", "generatedIn"}; none as null.
    nlohmann::json serialize() const;
};

// The directory of a pin store: `dir` trimmed (Unicode white space) when that leaves text, and
// then `store` is not looked at; else the store name trimmed, absent or empty meaning
// "secure-ads", joined to the data directory. Names other than "secure-ads" and "tls" (exact
// letter case) fail with 'unknown pin store "{name}"'; no data directory fails with its text.
std::expected<std::filesystem::path, std::string> pin_store_path(std::optional<std::string_view> dir,
                                                                 std::optional<std::string_view> store);

// Removes the pin of `peer` (the key exactly as given) from the store: true when there was one,
// false when not (and the file is not written, nor created). The save applies only this removal
// to the file as it is on disk then, so a pin another link saved meanwhile is kept.
std::expected<bool, std::string> forget_trust_pin(std::optional<std::string_view> dir,
                                                  std::optional<std::string_view> store, std::string_view peer);

}  // namespace wb::host
