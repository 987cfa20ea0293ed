#pragma once
// Reading an operation's parameter record. Every host operation that both the method router and
// the page's commands reach takes one plain struct, described once with the record kit
// (json_record); this reader fills it from the call's JSON parameters key by key, in declared
// order, so that the first parameter that does not read ends the call before anything changes.
//
// The two roads word their failures differently and treat a few cases differently; a ParamStyle
// carries those differences, the record carries none of them:
//
//   a required key that is missing   the router reads it as null (and fails with the kit's
//                                    message about null); the commands fail at once
//   an optional key (json::defaulted, a std::optional member) that is absent or null:
//                                    none on both roads
//   an optional value that does not read:
//                                    the router skips it (none), the commands fail; a key the
//                                    record lists in `kMustRead` fails on both roads
//
// Parameters that are no JSON object count as an object without keys.

#include "wirebench/core/json/record.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace wb::host::ops {

// How one road words and treats its parameter failures.
class ParamStyle {
public:
    virtual ~ParamStyle() = default;
    // The whole error text of a required key that is absent; empty: read the key as null.
    virtual std::string missing(std::string_view key) const = 0;
    // The whole error text of a value that did not read, from the kit's message.
    virtual std::string invalid(std::string_view key, std::string_view message) const = 0;
    // True when an optional value that does not read counts as left out.
    virtual bool skips_unreadable_optional() const = 0;
};

// The router's wording: "bad argument '<key>': <message>", a missing key read as null, optional
// values that do not read skipped.
const ParamStyle& router_param_style();

namespace detail {

template <class P>
constexpr std::span<const std::string_view> must_read_keys() {
    if constexpr (requires { P::kMustRead; }) {
        return std::span<const std::string_view>(P::kMustRead);
    } else {
        return {};
    }
}

// Fills `out` (a value of the record's type) from `params`; the error text on failure.
std::expected<void, std::string> read_params(const json::Record& record, std::span<const std::string_view> must_read,
                                             const nlohmann::json& params, void* out, const ParamStyle& style);

}  // namespace detail

// The record P read from a call's parameters.
template <class P>
std::expected<P, std::string> read_params(const nlohmann::json& params, const ParamStyle& style) {
    P out{};
    auto done = detail::read_params(json_record(json::Tag<P>{}), detail::must_read_keys<P>(), params, &out, style);
    if (!done) return std::unexpected(std::move(done.error()));
    return out;
}

// The first key a record reads, or empty for a record without parameters.
template <class P>
std::string_view first_param_key() {
    const auto fields = json_record(json::Tag<P>{}).fields();
    return fields.empty() ? std::string_view() : fields.front().key;
}

}  // namespace wb::host::ops
