#pragma once
// Random bytes for secrets and identifiers (access tokens, UUIDs) from the kernel's generator.

#include <cstdint>
#include <span>

namespace wb {

// Fills `out` from getrandom(2), retrying after signals and short reads; a kernel without
// getrandom falls back to std::random_device, which reads the same source.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace wb
