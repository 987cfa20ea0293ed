/*
 * Swaps secret strings in a connection's JSON for kSecretMarker and later puts them back.
 * redact_secret_members sets the marker; when such a copy comes in again, restore_secret_members
 * replaces the marker with the stored value from the same place. Both choose members by
 * is_secret_key, so a change to its names affects both directions.
 */
#include "wirebench/host/secrets.hpp"

#include <array>
#include <string>

namespace wb::host {

namespace {

// The key with ASCII letters lowered and the separators people put between words removed.
std::string folded(std::string_view key) {
    std::string out;
    out.reserve(key.size());
    for (const char c : key) {
        if (c == '_' || c == '-' || c == '.' || c == ' ') continue;
        out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return out;
}

bool is_marker(const nlohmann::json& value) { return value.is_string() && value.get_ref<const std::string&>() == kSecretMarker; }

}  // namespace

// Goes by the folded key's ending: "DB_Password" becomes "dbpassword" and matches, "token_count"
// becomes "tokencount" and does not. "pass" must be the whole key, so "bypass" does not match.
bool is_secret_key(std::string_view key) {
    static constexpr std::array<std::string_view, 10> kEndings = {
        "password", "passwd", "passphrase", "secret", "token", "psk", "presharedkey", "privatekey", "apikey", "pwd",
    };
    const std::string k = folded(key);
    if (k == "pass" || k == "secretkey") return true;
    for (const std::string_view ending : kEndings) {
        if (k.ends_with(ending)) return true;
    }
    return false;
}

void redact_secret_members(nlohmann::json& value) {
    if (value.is_array()) {
        for (auto& element : value) redact_secret_members(element);
        return;
    }
    if (!value.is_object()) return;
    for (auto it = value.begin(); it != value.end(); ++it) {
        nlohmann::json& member = it.value();
        // An empty string stays empty, so a secret that is not set can be told from a hidden one.
        if (is_secret_key(it.key()) && member.is_string() && !member.get_ref<const std::string&>().empty()) {
            member = std::string(kSecretMarker);
            continue;
        }
        redact_secret_members(member);
    }
}

Connection redact_secrets(Connection c) {
    redact_secret_members(c.connection);
    redact_secret_members(c.settings);
    return c;
}

// Walks both trees together, members by key and array elements by index. Where stored has no
// counterpart it goes on with null, so markers deeper down are still found.
void restore_secret_members(nlohmann::json& incoming, const nlohmann::json& stored) {
    static const nlohmann::json kNothing;
    if (incoming.is_array()) {
        for (std::size_t i = 0; i < incoming.size(); ++i) {
            const bool has = stored.is_array() && i < stored.size();
            restore_secret_members(incoming[i], has ? stored[i] : kNothing);
        }
        return;
    }
    if (!incoming.is_object()) return;
    for (auto it = incoming.begin(); it != incoming.end(); ++it) {
        const nlohmann::json* before = &kNothing;
        if (stored.is_object()) {
            const auto found = stored.find(it.key());
            if (found != stored.end()) before = &*found;
        }
        nlohmann::json& member = it.value();
        if (is_marker(member) && is_secret_key(it.key())) {
            // A stored value that is itself the marker would only hand the marker back.
            const bool usable = before->is_string() && !is_marker(*before);
            // Without a usable stored string the member becomes empty, so the marker is not kept
            // as the secret. A value other than the marker stays as sent, which lets a caller set
            // a new secret or clear it.
            member = usable ? *before : nlohmann::json(std::string());
            continue;
        }
        restore_secret_members(member, *before);
    }
}

void restore_secrets(Connection& incoming, const Connection& stored) {
    restore_secret_members(incoming.connection, stored.connection);
    restore_secret_members(incoming.settings, stored.settings);
}

}  // namespace wb::host
