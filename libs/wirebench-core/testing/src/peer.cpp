/*
 * Tells tests whether a missing peer must fail them: only the exact value "true" in CI does, not
 * "1" or an unset variable.
 */
#include "wirebench/testing/peer.hpp"

#include <cstdlib>
#include <string_view>

namespace wb::testing {

bool peers_required() {
    const char* ci = std::getenv("CI");
    return ci != nullptr && std::string_view(ci) == "true";
}

std::string missing_peer_text(const std::string& why) {
    return why + " (CI=true: a test whose peer is missing fails instead of skipping)";
}

}  // namespace wb::testing
