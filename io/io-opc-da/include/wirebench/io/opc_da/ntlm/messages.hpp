#pragma once
// NTLMv2 messages as this client writes and reads them (connection-oriented NTLM inside the
// verifiers of bind and rpc_auth_3).

#include "wirebench/io/opc_da/error.hpp"
#include "wirebench/io/opc_da/ntlm/crypto.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace wb::io::opc_da {

inline constexpr std::uint32_t kNtlmNegotiateFlags = 0xE0088235;
inline constexpr std::uint32_t kNtlmKeyExch = 0x40000000;

struct NtlmCredentials {
    std::string domain;
    std::string username;
    std::string password;
    std::string workstation;  // always empty in this system
};

struct NtlmChallenge {
    std::uint32_t flags = 0;
    std::array<std::uint8_t, 8> server_challenge{};
    std::vector<std::uint8_t> target_info;
    std::vector<std::uint8_t> message;  // the whole CHALLENGE, for the MIC
};

struct NtlmAuthResult {
    std::vector<std::uint8_t> message;
    Digest16 exported_session_key{};
    std::uint32_t flags = 0;
};

// What an AUTHENTICATE needs from outside: fresh randomness, the clock and the key-exchange
// switch. ntlm_fresh_inputs() takes them from the OS; tests give fixed ones.
struct NtlmAuthInputs {
    std::array<std::uint8_t, 8> client_challenge{};
    Digest16 random_session_key{};
    std::uint64_t now_filetime = 0;
    bool no_key_exchange = false;
};

// The 32-byte NEGOTIATE (flags 0xE0088235, no version).
std::vector<std::uint8_t> ntlm_negotiate();

// "invalid NTLM CHALLENGE", "expected CHALLENGE, got type {}" (AuthFailed).
OpcDaResult<NtlmChallenge> ntlm_parse_challenge(std::span<const std::uint8_t> message);

// OS random bytes, the current time and OPCDA_NO_KEYEXCH (honoured in diagnostic builds only).
OpcDaResult<NtlmAuthInputs> ntlm_fresh_inputs();

NtlmAuthResult ntlm_authenticate_with(std::span<const std::uint8_t> negotiate, const NtlmChallenge& challenge,
                                      const NtlmCredentials& credentials, const NtlmAuthInputs& inputs);
OpcDaResult<NtlmAuthResult> ntlm_authenticate(std::span<const std::uint8_t> negotiate, const NtlmChallenge& challenge,
                                              const NtlmCredentials& credentials);

// The steps of the NTLMv2 response, exposed for the published test vectors.
Digest16 ntlm_nt_hash(std::string_view password);
Digest16 ntlmv2_response_key(std::string_view password, std::string_view username, std::string_view domain);
std::vector<std::uint8_t> ntlmv2_target_info(std::span<const std::uint8_t> server_target_info);
std::vector<std::uint8_t> ntlmv2_blob(std::uint64_t timestamp, std::span<const std::uint8_t> client_challenge,
                                      std::span<const std::uint8_t> target_info);
// The timestamp the server gave (MsvAvTimestamp), if any.
std::optional<std::uint64_t> ntlm_server_timestamp(std::span<const std::uint8_t> target_info);
// Seconds since 1970 as a FILETIME; times before 1970 give the epoch.
std::uint64_t unix_seconds_to_filetime(std::int64_t seconds);

}  // namespace wb::io::opc_da
