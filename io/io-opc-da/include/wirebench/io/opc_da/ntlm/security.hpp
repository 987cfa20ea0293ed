#pragma once
// The NTLM security context of one association: signing and sealing of requests, checking
// (and unsealing) of responses, with extended session security.

#include "wirebench/io/opc_da/error.hpp"
#include "wirebench/io/opc_da/ntlm/crypto.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace wb::io::opc_da {

using NtlmSignature = std::array<std::uint8_t, 16>;

struct NtlmSecurityContext {
    Digest16 client_signing_key{};
    Digest16 server_signing_key{};
    Digest16 client_sealing_key{};
    Digest16 server_sealing_key{};
    std::uint32_t client_seq = 0;
    std::uint32_t server_seq = 0;
    Rc4 client_handle;
    Rc4 server_handle;
    bool key_exchange = false;
};

NtlmSecurityContext ntlm_derive_keys(const Digest16& exported_session_key, std::uint32_t flags);

// The signature over the concatenated parts (read before anything is sealed); when `seal` is
// not empty those bytes are then encrypted in place with the client sealing handle. The client
// sequence number grows by one.
NtlmSignature ntlm_sign_seal(NtlmSecurityContext& ctx, std::span<const Bytes> parts,
                             std::span<std::uint8_t> seal = {});
inline NtlmSignature ntlm_sign_seal(NtlmSecurityContext& ctx, std::initializer_list<Bytes> parts,
                                    std::span<std::uint8_t> seal = {}) {
    return ntlm_sign_seal(ctx, std::span<const Bytes>(parts.begin(), parts.size()), seal);
}

// Unseals `unseal` in place first (when not empty), then checks the signature over the
// parts with the server's key and sequence number, which grows by one. AuthFailed on mismatch.
OpcDaResult<void> ntlm_verify(NtlmSecurityContext& ctx, std::span<const Bytes> parts,
                              std::span<const std::uint8_t> signature, std::span<std::uint8_t> unseal = {});
inline OpcDaResult<void> ntlm_verify(NtlmSecurityContext& ctx, std::initializer_list<Bytes> parts,
                                     std::span<const std::uint8_t> signature, std::span<std::uint8_t> unseal = {}) {
    return ntlm_verify(ctx, std::span<const Bytes>(parts.begin(), parts.size()), signature, unseal);
}

}  // namespace wb::io::opc_da
