#pragma once
// What every command body receives: its arguments read by key from the call's body, in the
// order the body asks for them, and the managed objects it names.
//
// Each reader answers the value or the full rejection text the page sees ("invalid args `{}` for
// command `{}`: {}", or the state-not-managed text), so a body stops at its first failure and
// hands that text on unchanged.

#include "wirebench/core/comm_type.hpp"
#include "wirebench/core/json/record.hpp"
#include "wirebench/core/json/write.hpp"
#include "wirebench/desktop/dispatcher.hpp"
#include "wirebench/host/ops/params.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wb::desktop {

// The JSON text of a body's result, or the error text the call is rejected with.
using CommandResult = std::expected<std::string, std::string>;

template <class T>
using ArgResult = std::expected<T, std::string>;

class CommandArgs {
public:
    CommandArgs(std::string_view command, const CommandBody& body, const ManagedState& state)
        : command_(command), body_(body), state_(state) {}

    std::string_view command() const { return command_; }

    // ---- JSON arguments (a missing key fails unless the type says otherwise) ----------------
    ArgResult<std::string> text(std::string_view key) const;
    // A string; null and a missing key are none.
    ArgResult<std::optional<std::string>> optional_text(std::string_view key) const;
    ArgResult<std::uint64_t> integer(std::string_view key) const;
    // An integer, or none when null or left out (the two keys the table marks so).
    ArgResult<std::optional<std::uint64_t>> optional_integer(std::string_view key) const;
    ArgResult<std::int64_t> signed_integer(std::string_view key) const;
    ArgResult<std::uint32_t> id_number(std::string_view key) const;
    ArgResult<double> number(std::string_view key) const;
    ArgResult<bool> boolean(std::string_view key) const;
    // Any JSON value, null included; the key must be present.
    ArgResult<nlohmann::json> value(std::string_view key) const;
    ArgResult<nlohmann::json> object(std::string_view key) const;
    ArgResult<std::vector<std::uint8_t>> bytes(std::string_view key) const;
    ArgResult<std::vector<std::string>> text_list(std::string_view key) const;
    ArgResult<CommType> comm_type(std::string_view key) const;

    // A record (or list of records) read by its own reader.
    template <class T>
    ArgResult<T> record(std::string_view key) const {
        auto found = lookup(key);
        if (!found) return std::unexpected(std::move(found.error()));
        auto out = json::from_value<T>(**found);
        if (!out) return std::unexpected(invalid(key, out.error().text()));
        return std::move(*out);
    }

    // A host operation's parameter record, its keys read in declared order with the commands'
    // wording: a missing key, or a call whose arguments are bytes, fails at its first key.
    template <class P>
    ArgResult<P> params() const {
        const std::string_view first = host::ops::first_param_key<P>();
        if (!first.empty() && !std::holds_alternative<nlohmann::json>(body_)) {
            auto failed = lookup(first);
            return std::unexpected(std::move(failed.error()));
        }
        return host::ops::read_params<P>(json_body(), style());
    }

    // ---- managed objects (the key only names the parameter in the error text) --------------
    ArgResult<host::HostPtr> host(std::string_view key) const;
    ArgResult<host::ConnectionStorePtr> store(std::string_view key) const;
    ArgResult<host::RuntimeStorePtr> runtime(std::string_view key) const;
    ArgResult<host::LoaderTablePtr> loaders(std::string_view key) const;
    ArgResult<std::shared_ptr<CaptureSlot>> capture(std::string_view key) const;

    // "invalid args `{key}` for command `{command}`: {reason}"
    std::string invalid(std::string_view key, std::string_view reason) const;

private:
    // The commands' wording of parameter failures, for this command.
    class Style final : public host::ops::ParamStyle {
    public:
        explicit Style(const CommandArgs& args) : args_(args) {}
        std::string missing(std::string_view key) const override;
        std::string invalid(std::string_view key, std::string_view message) const override;
        bool skips_unreadable_optional() const override { return false; }

    private:
        const CommandArgs& args_;
    };
    Style style() const { return Style(*this); }
    // The JSON arguments; null for a bytes payload.
    const nlohmann::json& json_body() const;

    // The value under the key, or the missing-key / bytes-payload rejection. Null counts as
    // present.
    ArgResult<const nlohmann::json*> lookup(std::string_view key) const;
    // The value under the key; none when absent (or when the body is not a JSON object).
    const nlohmann::json* find(std::string_view key) const;
    template <class T>
    ArgResult<T> read(std::string_view key) const;
    template <class P>
    ArgResult<P> managed(const P& object, std::string_view key) const;

    std::string_view command_;
    const CommandBody& body_;
    const ManagedState& state_;
};

// Result writers.
inline std::string json_null() { return "null"; }
template <class T>
std::string to_json_text(const T& value) {
    return json::to_text(value);
}
inline std::string to_json_text(const nlohmann::json& value) { return json::dump(value); }

// Unwraps an ArgResult into `name` or returns its error from the enclosing body.
#define WB_ARG(name, expr)                                              \
    auto name##_arg = (expr);                                           \
    if (!name##_arg) return std::unexpected(std::move(name##_arg.error())); \
    auto name = std::move(*name##_arg)

#define WB_CO_ARG(name, expr)                                              \
    auto name##_arg = (expr);                                              \
    if (!name##_arg) co_return std::unexpected(std::move(name##_arg.error())); \
    auto name = std::move(*name##_arg)

}  // namespace wb::desktop
