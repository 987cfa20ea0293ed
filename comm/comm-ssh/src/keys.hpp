#pragma once
// Private key files libssh cannot sign with as they are.

#include <optional>
#include <string>
#include <string_view>

namespace wb::ssh_detail {

// A PKCS#8 PEM file ("PRIVATE KEY" or "ENCRYPTED PRIVATE KEY") holding an Ed25519 key, rewritten
// as an unencrypted OpenSSH private key text. libssh 0.10 reads such PKCS#8 keys but cannot sign
// with them; its own OpenSSH reader gives a key it can use. nullopt for every other key, and for
// one that does not open (wrong or missing passphrase): libssh's import then reports it.
std::optional<std::string> ed25519_pkcs8_as_openssh(std::string_view pem, const std::optional<std::string>& passphrase);

}  // namespace wb::ssh_detail
