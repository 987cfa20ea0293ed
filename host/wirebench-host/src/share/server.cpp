// The LAN share's settings, lifecycle, status and address offer.

#include "wirebench/host/share/server.hpp"

#include "share/ws_server.hpp"
#include "wirebench/core/ascii.hpp"
#include "wirebench/host/host.hpp"
#include "wirebench/host/runtime_store.hpp"
#include "wirebench/host/share/gate.hpp"

#include "wirebench/tls/identity.hpp"
#include "wirebench/tls/verifier.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

namespace wb::host::share {

namespace asio = boost::asio;
using asio::ip::tcp;
using Json = nlohmann::json;

// Saves the share's settings, opens the listener they describe and reports on its state.
// set_lan_share_config stores a stripped copy of the settings and passes the full ones to
// start_share_server, which hands a closure around open_share_server to the host's share_service
// slot. Opening prepares TLS first, then binds the port, then spawns the accept loop. The
// ShareServer and the loop's ShareContext point at the same viewer count, gate and drop counter,
// which is how lan_share_status sees live values. Stopping sets a flag, wakes the loop and joins
// its task.
const json::Record& json_record(json::Tag<LanShareConfig>) {
    static const json::Record r("LanShareConfig", {
        json::required<&LanShareConfig::enabled>("enabled"),
        json::required<&LanShareConfig::port>("port"),
        json::required<&LanShareConfig::key>("key"),
        json::required<&LanShareConfig::pin>("pin"),
        json::required<&LanShareConfig::role>("role"),
        json::required<&LanShareConfig::allow_writes>("allowWrites"),
        json::required<&LanShareConfig::serve_ui>("serveUi"),
        json::defaulted<&LanShareConfig::tls>("tls"),
    });
    return r;
}

const json::Record& json_record(json::Tag<LanShareStatus>) {
    static const json::Record r("LanShareStatus", {
        json::required<&LanShareStatus::running>("running"),
        json::required<&LanShareStatus::port>("port"),
        json::required<&LanShareStatus::viewers>("viewers"),
        json::required<&LanShareStatus::locked>("locked"),
        json::required<&LanShareStatus::addresses>("addresses"),
        json::defaulted<&LanShareStatus::tls_fingerprint>("tlsFingerprint"),
    });
    return r;
}

// Works on a copy, so the caller's config keeps its key and can still start the share. A config
// saved this way loads with enabled false, and open_share_server then opens nothing: a stored
// share has to be switched on again, with a key.
LanShareConfig persisted_form(LanShareConfig config) {
    config.enabled = false;
    config.key.clear();
    config.pin.clear();
    return config;
}

// A missing entry and one that no longer parses both give the default settings; the caller cannot
// tell them apart.
LanShareConfig load_lan_share_config(const RuntimeStore& store) {
    auto stored = store.get(kAppScope, kShareConfigKey);
    if (!stored) return LanShareConfig{};
    auto config = json::from_value<LanShareConfig>(*stored);
    return config ? *config : LanShareConfig{};
}

// A host without an open store reads as default settings, so lan_share_status still works there,
// while set_lan_share_config reports an error.
LanShareConfig load_lan_share_config(const Host& host) {
    if (!host.runtime_store) return LanShareConfig{};
    return load_lan_share_config(*host.runtime_store);
}

namespace {

// Matched as substrings of the lowered interface name, so each word must be lower case: "vEthernet
// (Default Switch)" is found by "default switch".
constexpr std::array<std::string_view, 8> kVirtualAdapterWords = {
    "default switch", "vmware", "virtualbox", "vboxnet", "docker", "wsl", "tailscale", "zerotier",
};

// Used only to detect a blank key; the key itself stays in the config untrimmed.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n' ||
                          s.front() == '\f' || s.front() == '\v'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n' ||
                          s.back() == '\f' || s.back() == '\v'))
        s.remove_suffix(1);
    return s;
}

// The second part of a 172.x address as an unsigned 8-bit number: digits, optionally after one "+".
std::optional<unsigned> octet(std::string_view part) {
    // std::from_chars takes no plus sign, so one is removed here: "+16" gives 16, while "++16"
    // still fails.
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    // The end check refuses trailing characters, so "16x" is no number even though its digits
    // parse.
    if (ec != std::errc() || end != part.data() + part.size() || value > 255) return std::nullopt;
    return value;
}

// Lower ranks are offered first; no rank means the address is not offered at all. That drops IPv6,
// link-local, loopback and everything outside the private IPv4 ranges.
std::optional<int> base_rank(std::string_view address) {
    if (address.find(':') != std::string_view::npos) return std::nullopt;
    if (address.starts_with("169.254.") || address.starts_with("127.")) return std::nullopt;
    if (address.starts_with("192.168.")) return 0;
    if (address.starts_with("10.")) return 10;
    const auto first_dot = address.find('.');
    if (first_dot == std::string_view::npos || address.substr(0, first_dot) != "172") return std::nullopt;
    std::string_view rest = address.substr(first_dot + 1);
    const auto second = octet(rest.substr(0, rest.find('.')));
    if (second && *second >= 16 && *second <= 31) return 20;
    return std::nullopt;
}

// The TLS server configuration over the machine's server identity (made on first use, which may
// take a moment, so off the runtime's threads) and its certificate's fingerprint.
Task<std::expected<std::pair<std::shared_ptr<asio::ssl::context>, std::string>, std::string>> make_tls_context() {
    auto identity = co_await run_blocking([] { return tls::server_identity(); });
    if (!identity) co_return std::unexpected(identity.error());
    if (identity->certificates.empty()) co_return std::unexpected(std::string("the server identity has no certificate"));
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
                         ec);
    // The first certificate is both the one served and the one fingerprinted, so the fingerprint
    // matches what a browser is shown.
    const auto& cert = identity->certificates.front();
    // Each step is skipped once ec is set, so the message returned belongs to the first failure.
    // The certificate goes in before the key, which lets OpenSSL refuse a key that does not belong
    // to it.
    if (!ec) context->use_certificate(asio::buffer(cert), asio::ssl::context::asn1, ec);
    if (!ec) context->use_private_key(asio::buffer(identity->key), asio::ssl::context::asn1, ec);
    if (ec) co_return std::unexpected(ec.message());
    co_return std::make_pair(context, tls::Fingerprint::of_der(cert).to_colon_text());
}

}  // namespace

Task<void> ShareServer::stop() {
    // The flag is set before the wake-up, so a loop that wakes and tries another accept already
    // finds it set and reports the listener closed.
    stop_flag->exchange(true);
    stop_signal->notify_one();  // kept as a permit if the loop is between two waits
    // The joined task is the whole accept loop, including its closing of the listener and the end
    // of its peers.
    co_await task.join();
}

std::vector<std::string> rank_share_addresses(const NetworkInfo& info, std::uint16_t port) {
    std::vector<std::pair<int, std::string>> candidates;
    for (const auto& iface : info.interfaces) {
        if (iface.is_loopback || !iface.is_up) continue;
        std::string lowered = iface.name;
        for (char& c : lowered) c = to_lower_ascii(c);
        // The base ranks are 10 apart, so a penalty of 5 puts a virtual adapter behind real ones
        // of its own range but ahead of the next range: a virtual 192.168 address gets 5, a real
        // 10.x address 10. It is assigned, not added, so a name matching two words still gets 5.
        int penalty = 0;
        for (auto word : kVirtualAdapterWords) {
            if (lowered.find(word) != std::string::npos) penalty = 5;
        }
        for (const auto& entry : iface.entries) {
            const auto rank = base_rank(entry.address);
            if (!rank) continue;
            candidates.emplace_back(*rank + penalty, fmt::format("{}:{}", entry.address, port));
        }
    }
    std::sort(candidates.begin(), candidates.end());
    std::vector<std::string> out;
    for (auto& [rank, text] : candidates) {
        // Equal pairs are neighbours after the sort, so comparing with the last kept text is
        // enough to drop them.
        if (!out.empty() && out.back() == text) continue;
        out.push_back(std::move(text));
    }
    return out;
}

std::vector<std::string> list_share_addresses(std::uint16_t port) { return rank_share_addresses(collect_network_info(), port); }

namespace {

// Binds the listener and starts the accept loop; the slot's lock is held meanwhile.
Task<ServerSlot<ShareServer>::Started> open_share_server(HostPtr host, LanShareConfig config, ShareAssetResolver resolver) {
    // A disabled config is a success without a server, not an error; this is how saving a disabled
    // config goes through the same path.
    if (!config.enabled) co_return nullptr;
    // A key of blanks only, such as two spaces, counts as none. Checked before TLS, so a refused
    // start does not create an identity.
    if (trim(config.key).empty()) co_return std::unexpected(std::string("refusing to share on the network without a key"));
    std::shared_ptr<asio::ssl::context> tls;
    std::optional<std::string> fingerprint;
    // Done before the port is opened, so a TLS failure leaves no listener behind.
    if (config.tls) {
        auto made = co_await make_tls_context();
        if (!made) co_return std::unexpected(fmt::format("could not serve the share over TLS: {}", made.error()));
        tls = std::move(made->first);
        fingerprint = std::move(made->second);
    }

    auto listener = std::make_shared<tcp::acceptor>(host->executor());
    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::address_v4::any(), config.port);
    listener->open(endpoint.protocol(), ec);
    // Has to come before bind, since it changes how the address is claimed.
    if (!ec) listener->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) listener->bind(endpoint, ec);
    if (!ec) listener->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) co_return std::unexpected(fmt::format("could not bind the share server on port {}: {}", config.port, ec.message()));
    boost::system::error_code port_ec;
    // With a configured port of 0 the system picks one, so the bound port is read back for the
    // status and the offered addresses.
    std::uint16_t port = listener->local_endpoint(port_ec).port();
    if (port_ec) port = config.port;

    auto server = std::make_shared<ShareServer>();
    server->stop_signal = std::make_shared<Notify>();
    server->stop_flag = std::make_shared<std::atomic<bool>>(false);
    server->viewers = std::make_shared<std::atomic<std::uint32_t>>(0);
    server->gate = std::make_shared<HelloGate>();
    server->dropped_events = std::make_shared<std::atomic<std::uint64_t>>(0);
    server->port = port;
    server->tls_fingerprint = fingerprint;

    auto ctx = std::make_shared<ShareContext>();
    ctx->host = host;
    // Moves the config away; the checks, the bind and the port fallback above must stay ahead of
    // it.
    ctx->config = std::move(config);
    ctx->resolver = std::move(resolver);
    // The same counter object as the server's, not a copy: peers change it through the context and
    // lan_share_status reads it through the server.
    ctx->viewers = server->viewers;
    ctx->gate = server->gate;
    ctx->dropped_events = server->dropped_events;
    ctx->tls = std::move(tls);
    // The loop owns its own references to the listener, context and stop handles, so none of them
    // depends on the ShareServer staying alive.
    std::function<Task<void>()> loop = [listener, ctx = std::shared_ptr<const ShareContext>(ctx), stop = server->stop_signal,
                                        flag = server->stop_flag]() -> Task<void> {
        co_await share_accept_loop(listener, ctx, stop, flag);
    };
    server->task = TaskHandle::spawn(host->executor(), std::move(loop));
    co_return server;
}


}  // namespace

Task<std::expected<void, std::string>> start_share_server(HostPtr host, LanShareConfig config, ShareAssetResolver resolver) {
    // Mutable because it moves the config and resolver out when called, so it is good for one call
    // only.
    std::function<Task<ServerSlot<ShareServer>::Started>()> start = [host, config = std::move(config),
                                                                     resolver = std::move(resolver)]() mutable {
        return open_share_server(host, std::move(config), std::move(resolver));
    };
    co_return co_await host->share_service.replace(std::move(start));
}

Task<void> stop_share_server(HostPtr host) { co_await host->share_service.stop(); }

Task<std::expected<void, std::string>> set_lan_share_config(HostPtr host, LanShareConfig config, ShareAssetResolver resolver) {
    if (!host->runtime_store) co_return std::unexpected(std::string("the runtime store is not open"));
    // Saved before the start: a failed save returns without touching the running share, while a
    // failed start leaves the new settings stored.
    auto stored = host->runtime_store->set(kAppScope, kShareConfigKey, json::to_value(persisted_form(config)));
    if (!stored) co_return std::unexpected(to_string(stored.error()));
    co_return co_await start_share_server(std::move(host), std::move(config), std::move(resolver));
}

Task<LanShareStatus> lan_share_status(HostPtr host) {
    const LanShareConfig stored = load_lan_share_config(*host);
    LanShareStatus status;
    // The port comes from the running server when there is one, since it may differ from the
    // stored port.
    if (const auto server = co_await host->share_service.running()) {
        status.running = true;
        status.port = server->port;
        status.viewers = server->viewers->load();
        status.locked = server->gate->locked();
        status.tls_fingerprint = server->tls_fingerprint;
    } else {
        status.port = stored.port;
    }
    // Needs status.port settled above. While the share is off this lists the addresses it would
    // have on the stored port.
    status.addresses = list_share_addresses(status.port);
    co_return status;
}

}  // namespace wb::host::share
