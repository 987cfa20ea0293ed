// The ORB driver's session: one reliable session, one GetBlockData per poll.

#include "wirebench/io/orb/orb_session.hpp"

#include "wirebench/core/ascii.hpp"
#include "wirebench/core/error.hpp"
#include "wirebench/core/settings.hpp"
#include "wirebench/io/orb/system.hpp"
#include "wirebench/wcf/framing.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_map>

namespace wb::io::orb {

namespace {

SessionError open_error(std::string_view step, std::string_view detail) {
    return SessionError::message(fmt::format("ORB {}: {}", step, detail));
}

struct GuidHash {
    std::size_t operator()(const wcf::Guid& g) const {
        std::size_t h = 1469598103934665603ull;
        for (auto b : g) h = (h ^ b) * 1099511628211ull;
        return h;
    }
};

ValueUpdate failed(const std::string& name, std::string error) { return ValueUpdate{name, nullptr, false, std::move(error)}; }

}  // namespace

std::expected<OrbBinding, std::string> orb_binding(const VariableDef& variable) {
    const auto entity_text = json_get_trimmed(variable.parameters, "OrbEntityId");
    if (!entity_text || entity_text->empty()) return std::unexpected("no OrbEntityId");
    auto entity = wcf::parse_guid(*entity_text);
    if (!entity) return std::unexpected(fmt::format("OrbEntityId {} is not a GUID: {}", *entity_text, entity.error()));
    const auto key = json_get_trimmed(variable.parameters, "OrbKey");
    if (!key || key->empty()) return std::unexpected("no OrbKey");
    return OrbBinding{variable.name, *key, *entity, variable.size_in_bits == 1};
}

ValueUpdate orb_value(const OrbBinding& binding, const wcf::BlockValues* values) {
    constexpr std::string_view kMissing = "not in GetBlockData response";
    if (!values) return failed(binding.name, std::string(kMissing));
    const wcf::BlockValue* value = values->find(binding.key);
    if (!value) value = values->find_ignoring_ascii_case(binding.key);
    if (!value) return failed(binding.name, std::string(kMissing));
    const std::optional<std::int32_t> code = value->data_type ? value->data_type->code : std::nullopt;
    if (code == 3) return ValueUpdate{binding.name, value->text_value.value_or(""), true, {}};
    if (code == 2 && value->binary_value) {
        if (binding.boolean) return ValueUpdate{binding.name, *value->binary_value != 0, true, {}};
        return ValueUpdate{binding.name, *value->binary_value, true, {}};
    }
    if (code == 1 && value->double_value) {
        const double d = *value->double_value;
        return ValueUpdate{binding.name, std::isfinite(d) ? nlohmann::json(d) : nlohmann::json(nullptr), true, {}};
    }
    return failed(binding.name, "unsupported/empty ORB value");
}

OrbSession::OrbSession(wcf::ReliableSession session, std::string via, std::vector<OrbBinding> bindings,
                       std::vector<ValueUpdate> config_errors)
    : session_(std::move(session)), via_(std::move(via)), bindings_(std::move(bindings)), config_errors_(std::move(config_errors)) {}

Task<SessionResult<std::unique_ptr<OrbSession>>> OrbSession::open(IoConfig config) {
    namespace asio = boost::asio;
    const std::string host = trim_unicode_space(setting_str_or(config.connection, "hostname", "127.0.0.1"));
    const auto port = static_cast<std::uint16_t>(std::clamp<std::int64_t>(setting_int_or(config.connection, "port", kOrbPort), 1, 65535));
    const std::string via = wcf::via_uri(host, port, wcf::kBlockAlgoManager.path);
    const std::optional<Duration> timeout = reply_timeout_setting(config.settings, 5000);

    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(open_error("resolve", ec.message()));
    if (results.empty()) co_return fail(open_error("resolve", fmt::format("no address for {}:{}", host, port)));
    const auto endpoint = results.begin()->endpoint();
    auto connection = co_await wcf::NetTcpConnection::connect(endpoint.address().to_string(), endpoint.port(), via, timeout);
    if (!connection) co_return fail(open_error("connect", wcf::to_string(connection.error())));
    wcf::ReliableSession session(std::move(*connection));
    auto created = co_await session.create_sequence(via);
    if (!created) co_return fail(open_error("create_sequence", wcf::to_string(created.error())));

    std::vector<OrbBinding> bindings;
    std::vector<ValueUpdate> errors;
    for (const auto& variable : config.variables) {
        auto binding = orb_binding(variable);
        if (binding) {
            bindings.push_back(std::move(*binding));
        } else {
            errors.push_back(failed(variable.name, std::move(binding.error())));
        }
    }
    if (bindings.empty()) co_return fail(open_error("config", "no variables have an OrbEntityId + OrbKey"));
    co_return std::make_unique<OrbSession>(std::move(session), via, std::move(bindings), std::move(errors));
}

Task<std::vector<ValueUpdate>> OrbSession::poll() {
    std::vector<wcf::Guid> entities;
    for (const auto& b : bindings_) {
        if (std::find(entities.begin(), entities.end(), b.entity) == entities.end()) entities.push_back(b.entity);
    }
    const auto start = std::chrono::steady_clock::now();
    wcf::ContractClient client(via_, std::string(wcf::kBlockAlgoManager.ns), session_);
    auto reply = co_await wcf::get_block_data(client, std::move(entities));
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

    std::vector<ValueUpdate> out;
    out.reserve(bindings_.size() + config_errors_.size());
    if (reply) {
        kpi_record_read(stats_, ms, true);
        std::unordered_map<wcf::Guid, const wcf::BlockValues*, GuidHash> index;
        for (const auto& record : *reply) {
            if (record.entity_id && record.block_in_values) index[*record.entity_id] = &*record.block_in_values;
        }
        for (const auto& b : bindings_) {
            auto it = index.find(b.entity);
            out.push_back(orb_value(b, it == index.end() ? nullptr : it->second));
        }
    } else {
        kpi_record_read(stats_, ms, false);
        connected_ = false;
        const std::string text = wcf::to_string(reply.error());
        for (const auto& b : bindings_) out.push_back(failed(b.name, text));
    }
    out.insert(out.end(), config_errors_.begin(), config_errors_.end());
    co_return out;
}

Task<SessionResult<void>> OrbSession::write_values(std::vector<WriteRequest> writes) {
    co_return reject_all_writes(writes, kOrbWriteRefusal);
}

}  // namespace wb::io::orb
