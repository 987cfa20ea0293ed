#pragma once
// Secret members of connection records: the passwords, passphrases, pre-shared keys, private keys
// and tokens that a record's transport ("connection") and protocol ("settings") objects carry.
//
// Whatever leaves this host for someone else (a remote caller, a shared file) gets the records
// with every secret replaced by kSecretMarker; a record that comes back carrying the marker gets
// the stored secret back, so a round trip through a redacted view never wipes a password.
//
// A member is secret by its key alone (is_secret_key), at any depth of the two objects, inside
// nested objects and arrays as well.

#include "wirebench/host/records/connection.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace wb::host {

// What a redacted secret reads as.
inline constexpr std::string_view kSecretMarker = "__wirebench_secret__";

// True for the keys of secret members. Letter case, "_", "-", "." and blanks do not count, so
// "password", "private_key", "privateKey" and "TLS-PSK" are all recognised; so is every key that
// ends in password, passwd, passphrase, secret, token, psk, presharedkey, privatekey, apikey or
// pwd, and the keys "pass" and "secretkey".
bool is_secret_key(std::string_view key);

// Replaces, in place, the value of every secret member that holds a non-empty string with the
// marker; other values (empty strings, numbers, booleans, null) stay as they are. Works on any
// JSON value; only members of objects are looked at.
void redact_secret_members(nlohmann::json& value);

// The record with its transport and protocol objects redacted.
Connection redact_secrets(Connection c);

// Gives every secret member of `incoming` that carries the marker the value the same member (the
// same path of keys and indices) has in `stored`; where `stored` has no string there, the member
// becomes the empty text, so the marker itself is never stored as a secret. A marker under a key
// that is not secret is left as it is.
void restore_secret_members(nlohmann::json& incoming, const nlohmann::json& stored);

// restore_secret_members for the transport and the protocol objects of a record.
void restore_secrets(Connection& incoming, const Connection& stored);

}  // namespace wb::host
