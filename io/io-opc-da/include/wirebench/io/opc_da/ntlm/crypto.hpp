#pragma once
// The primitives NTLM needs. MD4 and RC4 are written here (OpenSSL 3 keeps them only in its
// legacy provider); MD5 and randomness come from OpenSSL.

#include "wirebench/io/opc_da/error.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

namespace wb::io::opc_da {

using Digest16 = std::array<std::uint8_t, 16>;
using Bytes = std::span<const std::uint8_t>;

Digest16 md4(Bytes data);
Digest16 md5(std::initializer_list<Bytes> parts);
Digest16 hmac_md5(Bytes key, std::span<const Bytes> parts);
inline Digest16 hmac_md5(Bytes key, std::initializer_list<Bytes> parts) {
    return hmac_md5(key, std::span<const Bytes>(parts.begin(), parts.size()));
}

// The RC4 stream; the state runs on across calls (NTLM's connection-oriented handles).
class Rc4 {
public:
    Rc4() = default;
    explicit Rc4(Bytes key);
    void apply(std::span<std::uint8_t> data);

private:
    std::array<std::uint8_t, 256> s_{};
    std::uint8_t i_ = 0;
    std::uint8_t j_ = 0;
};

// Fills `out` from the operating system's random source; Plain "OS RNG unavailable" when it fails.
OpcDaResult<void> os_random(std::span<std::uint8_t> out);

}  // namespace wb::io::opc_da
