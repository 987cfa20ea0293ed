#pragma once
// Shared pieces of the ABx tests: byte texts, variables and reading a known number of bytes.

#include "wirebench/core/async.hpp"
#include "wirebench/core/comm.hpp"
#include "wirebench/core/io.hpp"

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace wb::io::abx::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes hex(std::string_view text) {
    Bytes out;
    std::string digits;
    for (char c : text)
        if (c != ' ') digits += c;
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return out;
}

inline Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline VariableDef var(std::string name, std::string type, std::uint32_t bits, std::string address) {
    VariableDef v;
    v.name = std::move(name);
    v.type_name = std::move(type);
    v.size_in_bits = bits;
    v.parameters["AbxAddress"] = std::move(address);
    return v;
}

inline WriteRequest write_request(std::string name, nlohmann::json value) {
    WriteRequest w;
    w.name = std::move(name);
    w.value = std::move(value);
    return w;
}

// Exactly `count` bytes from the link, or what came before it went quiet for `limit` (a bound
// against a hang, not a measurement).
inline Task<Bytes> read_bytes(Comm& link, std::size_t count, Duration limit = std::chrono::seconds(5)) {
    Bytes got;
    std::array<std::uint8_t, 1024> buf{};
    while (got.size() < count) {
        const std::size_t want = std::min(buf.size(), count - got.size());
        auto r = co_await with_timeout(link.read(std::span(buf).first(want)), limit);
        if (!r || !*r || **r == 0) co_return got;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**r));
    }
    co_return got;
}

}  // namespace wb::io::abx::test
