/*
 * Fills a parameter struct from JSON by walking the fields of its record, with a ParamStyle
 * deciding how refusals are worded and how lenient optional fields are. Reading stops at the first
 * refusal, and members filled before it keep their new values.
 */
#include "wirebench/host/ops/params.hpp"

#include "wirebench/host/rpc/params.hpp"

#include <algorithm>

namespace wb::host::ops {

namespace {

class RouterStyle final : public ParamStyle {
public:
    // Empty text means no separate refusal for an absent key: read_params goes on to read null,
    // and if that fails, invalid() words the error.
    std::string missing(std::string_view) const override { return {}; }
    std::string invalid(std::string_view key, std::string_view message) const override {
        return bad_argument(key, message);
    }
    bool skips_unreadable_optional() const override { return true; }
};

}  // namespace

const ParamStyle& router_param_style() {
    static const RouterStyle style;
    return style;
}

namespace detail {

std::expected<void, std::string> read_params(const json::Record& record, std::span<const std::string_view> must_read,
                                             const nlohmann::json& params, void* out, const ParamStyle& style) {
    static const nlohmann::json kNull;
    for (const json::Field& field : record.fields()) {
        const bool optional = field.presence == json::Presence::Defaulted;
        const nlohmann::json* value = &kNull;
        if (params.is_object()) {
            auto it = params.find(field.key);
            if (it != params.end()) value = &*it;
        }
        // Comparing addresses separates an absent key from an explicit null, which points into
        // params instead. Non-object params count as having every key absent.
        if (value == &kNull) {
            if (optional) continue;
            std::string refusal = style.missing(field.key);
            if (!refusal.empty()) return std::unexpected(std::move(refusal));
        }
        if (optional && value->is_null()) continue;
        void* member = field.member(out);
        auto failed = json::detail::read_value(*value, member, *field.codec);
        if (!failed) continue;
        // Keys listed in must_read are refused when unreadable even if optional, whatever the
        // style allows.
        const bool must = std::find(must_read.begin(), must_read.end(), field.key) != must_read.end();
        if (optional && !must && style.skips_unreadable_optional()) {
            // Optional members are std::optional: reading null leaves them empty again, whatever
            // the failed read had put there.
            (void)json::detail::read_value(kNull, member, *field.codec);
            continue;
        }
        return std::unexpected(style.invalid(field.key, failed->text()));
    }
    return {};
}

}  // namespace detail

}  // namespace wb::host::ops
