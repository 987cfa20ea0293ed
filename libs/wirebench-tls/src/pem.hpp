#pragma once
// A PEM reader: the sections of a file in order, with their labels and DER contents.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace wb::tls::detail {

struct PemSection {
    std::string label;  // "CERTIFICATE", "PRIVATE KEY", ...
    std::vector<std::uint8_t> der;
};

// Text outside sections is ignored. Errors (the reason only): a BEGIN line that is not well
// formed, a missing END line, a base64 error, a section over 10 MB.
std::expected<std::vector<PemSection>, std::string> parse_pem(std::string_view text);

}  // namespace wb::tls::detail
