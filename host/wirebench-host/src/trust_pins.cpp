/*
 * Writes pinned peers and the server certificate as JSON, picks the directory of a pin store and
 * removes one peer's pin from a store. Removal resolves the path, loads the store, changes the
 * loaded copy and saves it back; the first step that fails ends it with that step's error text.
 */
#include "wirebench/host/trust_pins.hpp"

#include "wirebench/core/settings.hpp"
#include "wirebench/tls/verifier.hpp"

#include <fmt/format.h>

namespace wb::host {

nlohmann::json TrustPin::serialize_list(const std::vector<TrustPin>& pins) {
    nlohmann::json out = nlohmann::json::array();
    for (const TrustPin& p : pins) out.push_back(nlohmann::json{{"peer", p.peer}, {"fingerprint", p.fingerprint}});
    return out;
}

nlohmann::json TlsServerCertificate::serialize() const {
    nlohmann::json out = nlohmann::json::object();
    out["fingerprint"] = fingerprint;
    // A missing value becomes an explicit null, so the key is there either way.
    out["generatedIn"] = generated_in ? nlohmann::json(*generated_in) : nlohmann::json(nullptr);
    return out;
}

std::expected<std::filesystem::path, std::string> pin_store_path(std::optional<std::string_view> dir,
                                                                 std::optional<std::string_view> store) {
    // A directory that is not blank wins, and `store` is then not looked at, not even for an
    // unknown name.
    if (dir) {
        std::string trimmed = trim_unicode_space(*dir);
        if (!trimmed.empty()) return std::filesystem::path(std::move(trimmed));
    }
    std::string name = store ? trim_unicode_space(*store) : std::string();
    if (name.empty()) name = "secure-ads";
    // Only these two names reach data_dir_join; "../x" ends here as an error.
    if (name != "secure-ads" && name != "tls") return std::unexpected(fmt::format("unknown pin store \"{}\"", name));
    auto path = tls::data_dir_join(name);
    if (!path) return std::unexpected(tls::to_string(path.error()));
    return std::move(*path);
}

std::expected<bool, std::string> forget_trust_pin(std::optional<std::string_view> dir,
                                                  std::optional<std::string_view> store, std::string_view peer) {
    auto path = pin_store_path(dir, store);
    if (!path) return std::unexpected(std::move(path.error()));
    auto loaded = tls::TrustStore::load(*path);
    if (!loaded) return std::unexpected(tls::to_string(loaded.error()));
    // No pin for this peer is false rather than an error, and nothing is saved.
    if (!loaded->remove(std::string(peer))) return false;
    if (auto saved = tls::TrustStore::save(*path, *loaded); !saved) return std::unexpected(tls::to_string(saved.error()));
    return true;
}

}  // namespace wb::host
