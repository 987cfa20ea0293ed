/*
 * Opens a TLS tunnel to a PLC and settles over it, with one TlsConnectInfo request and answer,
 * that AMS may be carried. secure_ads_connect() runs the steps: tls_connect_info_request() builds
 * the bytes, tls_connect_info_wanted() tells the read loop how many to wait for, and
 * tls_connect_info_judge() turns the answer into the controller's id or an error text. The order
 * matters: the PLC's certificate is compared with the stored pin before the request goes out,
 * because the request can hold a password.
 */
#include "wirebench/io/ads/secure.hpp"

#include "wirebench/core/async.hpp"
#include "wirebench/core/bytes.hpp"
#include "wirebench/core/settings.hpp"
#include "wirebench/core/utf8.hpp"
#include "wirebench/tls/identity.hpp"
#include "wirebench/tls/mbed/engine.hpp"
#include "wirebench/tls/verifier.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fmt/format.h>

namespace wb::io::ads {

namespace {

constexpr const char* kUserVar = "WIREBENCH_ADS_PLC_USER";
constexpr const char* kPasswordVar = "WIREBENCH_ADS_PLC_PASSWORD";

std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// The code points of UTF-8 text; an ill-formed byte counts as U+FFFD.
std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t n = utf8_sequence_length(p + i, text.size() - i);
        if (n == 0) {
            out.push_back(0xFFFD);
            ++i;
            continue;
        }
        // The lead byte gives up its length bits and each following byte adds six: C3 A9 is 0x03
        // << 6 | 0x29 = 0xE9.
        char32_t cp = n == 1 ? p[i] : n == 2 ? p[i] & 0x1F : n == 3 ? p[i] & 0x0F : p[i] & 0x07;
        for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (p[i + k] & 0x3F);
        out.push_back(cp);
        i += n;
    }
    return out;
}

// Each character gives one byte, so limit counts characters. This is for the route name, where a
// '?' is tolerated; credentials go through latin1_exact().
std::vector<std::uint8_t> latin1_lossy(std::string_view text, std::size_t limit) {
    std::vector<std::uint8_t> out;
    for (char32_t cp : code_points(text)) {
        if (out.size() == limit) break;
        out.push_back(cp > 0xFF ? static_cast<std::uint8_t>('?') : static_cast<std::uint8_t>(cp));
    }
    return out;
}

// Fails instead of replacing, since an altered password would no longer be the one the user set.
// An ill-formed byte has become U+FFFD and so fails as well.
std::expected<std::vector<std::uint8_t>, std::string> latin1_exact(std::string_view text, std::string_view field) {
    std::vector<std::uint8_t> out;
    for (char32_t cp : code_points(text)) {
        if (cp > 0xFF)
            return std::unexpected(fmt::format(
                "the Secure ADS {} holds the character U+{:04X}, which the route registration cannot carry "
                "(only characters up to U+00FF)",
                field, static_cast<std::uint32_t>(cp)));
        out.push_back(static_cast<std::uint8_t>(cp));
    }
    // The length fields are one byte each. Converted bytes count, so U+00E9, two bytes in UTF-8,
    // takes only one.
    if (out.size() > 255)
        return std::unexpected(fmt::format(
            "the Secure ADS {} is {} bytes long, more than the 255 bytes the route registration can carry", field,
            out.size()));
    return out;
}

std::string decode_failed(std::string text) { return fmt::format("decode TlsConnectInfo: {}", text); }

// A variable set to the empty text counts as not set.
std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

}  // namespace

std::string tls_connect_info_result_fmt(std::uint8_t error) {
    switch (error) {
    case 0:
        return "no error";
    case 1:
        return "unsupported TLS version";
    case 2:
        return "certificate CN does not match the route name on the PLC";
    case 3:
        return "certificate is not trusted by the PLC";
    case 4:
        return "username or password rejected";
    default:
        return fmt::format("unknown error code {}", error);
    }
}

// Layout: length 2, flags 2, version and error 1 each, source id 6, two length bytes, 18 zeros,
// route name 32, which is 64 bytes, then user and password. A user of 3 and a password of 4 bytes
// give 71. tls_connect_info_judge() reads the answer at the same offsets.
std::expected<std::vector<std::uint8_t>, std::string> tls_connect_info_request(
    const AmsNetId& source, std::string_view route_name, const std::optional<SecureAdsCredentials>& credentials) {
    std::vector<std::uint8_t> user, password;
    if (credentials) {
        auto u = latin1_exact(credentials->user, "user name");
        if (!u) return std::unexpected(std::move(u.error()));
        auto p = latin1_exact(credentials->password, "password");
        if (!p) return std::unexpected(std::move(p.error()));
        user = std::move(*u);
        password = std::move(*p);
    }
    // 31 characters at most leave a closing zero in the 32-byte field; longer names are cut.
    const std::vector<std::uint8_t> host = latin1_lossy(route_name, 31);
    ByteWriter w(kTlsConnectInfoFixed + user.size() + password.size());
    w.u16le(static_cast<std::uint16_t>(kTlsConnectInfoFixed + user.size() + password.size()));
    w.u16le(credentials ? 0x00F0 : 0x0010);
    w.u8(1).u8(0);
    w.bytes(source.bytes);
    w.u8(static_cast<std::uint8_t>(user.size())).u8(static_cast<std::uint8_t>(password.size()));
    for (int i = 0; i < 18; ++i) w.u8(0);
    w.bytes(host);
    for (std::size_t i = host.size(); i < 32; ++i) w.u8(0);
    w.bytes(user).bytes(password);
    return w.take();
}

// The read loop asks this again before each read. Until the fixed part is there it wants just
// that; then the length in the first two bytes, say 71 for 7 more. A wrong version or a length out
// of range keeps the fixed size, which ends the loop and leaves the verdict to
// tls_connect_info_judge().
std::size_t tls_connect_info_wanted(std::span<const std::uint8_t> arrived) {
    if (arrived.size() < kTlsConnectInfoFixed) return kTlsConnectInfoFixed;
    const std::size_t total = u16_at(arrived, 0);
    if (arrived[4] != 1 || total < kTlsConnectInfoFixed || total > kTlsConnectInfoMax) return kTlsConnectInfoFixed;
    return total;
}

// The checks go from form to content: the size before any field is read, lengths before the error
// code, the error code before the flags, so a refusal is reported with its own reason and not as a
// missing flag. with_credentials changes only the text for error 3.
std::expected<AmsNetId, std::string> tls_connect_info_judge(std::span<const std::uint8_t> arrived, bool with_credentials) {
    if (arrived.size() < kTlsConnectInfoFixed)
        return std::unexpected(decode_failed(
            fmt::format("TlsConnectInfo truncated: {} bytes, need {}", arrived.size(), kTlsConnectInfoFixed)));
    const std::size_t total = u16_at(arrived, 0);
    const std::uint16_t flags = u16_at(arrived, 2);
    const std::uint8_t version = arrived[4];
    const std::uint8_t error = arrived[5];
    const std::size_t user_len = arrived[12];
    const std::size_t password_len = arrived[13];
    if (version != 1) return std::unexpected(decode_failed(fmt::format("unsupported TlsConnectInfo version {}, expected 1", version)));
    if (total < kTlsConnectInfoFixed || total > kTlsConnectInfoMax)
        return std::unexpected(decode_failed(fmt::format("TlsConnectInfo length {} does not match its fields", total)));
    if (arrived.size() < total)
        return std::unexpected(decode_failed(fmt::format("TlsConnectInfo truncated: {} bytes, need {}", arrived.size(), total)));
    // Both lengths are zero or neither is, and together with the fixed part they must give the
    // total.
    if (total != kTlsConnectInfoFixed + user_len + password_len || (user_len == 0) != (password_len == 0))
        return std::unexpected(decode_failed(fmt::format("TlsConnectInfo length {} does not match its fields", total)));

    const std::string text = tls_connect_info_result_fmt(error);
    if (error == 2)
        return std::unexpected(fmt::format("{}. The route on the PLC expects a certificate whose CN is the route's own "
                                           "name; registering the route over the wire avoids this by setting IgnoreCn",
                                           text));
    if (error == 3 && !with_credentials)
        return std::unexpected(fmt::format("the PLC does not trust our certificate ({}). Supply an account on the PLC "
                                           "once, so the route can be registered",
                                           text));
    if (error != 0) return std::unexpected(fmt::format("the PLC refused the tunnel: {}", text));
    if ((flags & kTlsConnectInfoAmsFlag) == 0)
        return std::unexpected(std::string("the PLC accepted the connection but will not carry AMS on it — the route "
                                           "does not trust this certificate"));
    // A read may bring in more than the answer. The caller passes on only the tunnel and the id,
    // so such bytes would be lost without notice.
    if (arrived.size() > total)
        return std::unexpected(fmt::format("{} unexpected bytes after the TlsConnectInfo response", arrived.size() - total));
    AmsNetId controller;
    std::copy_n(arrived.begin() + 6, 6, controller.bytes.begin());
    return controller;
}

// link passes into the task, and reply_timeout bounds only the wait for the answer; without one
// this function sets that wait no limit. config and source are references, so the caller keeps
// them alive while the task runs.
Task<std::expected<SecureAdsLink, std::string>> secure_ads_connect(CommPtr link, const IoConfig& config,
                                                                  const AmsNetId& source,
                                                                  std::optional<Duration> reply_timeout) {
    using Fail = std::unexpected<std::string>;
    const nlohmann::json& settings = config.settings;

    std::filesystem::path state_dir = trim_unicode_space(setting_str_or(settings, "secureStateDir", ""));
    if (state_dir.empty()) {
        auto joined = tls::data_dir_join("secure-ads");
        if (!joined) co_return Fail(tls::to_string(joined.error()));
        state_dir = *joined;
    }
    std::string route_name = trim_unicode_space(setting_str_or(settings, "secureRouteName", ""));
    // The name goes into both the request and the client identity, so it must be settled before
    // either is made.
    if (route_name.empty()) route_name = to_string(source);

    std::optional<SecureAdsCredentials> credentials;
    const bool register_route = setting_bool_or(settings, "secureRegisterRoute", false);
    if (register_route) {
        auto user = env_value(kUserVar);
        auto password = env_value(kPasswordVar);
        if (user.has_value() != password.has_value())
            co_return Fail(fmt::format("set both {} and {}, or neither", kUserVar, kPasswordVar));
        if (!user)
            co_return Fail(fmt::format("{} is on but no credentials are set — see                  the Secure ADS "
                                       "environment variables",
                                       "secureRegisterRoute"));
        credentials = SecureAdsCredentials{std::move(*user), std::move(*password)};
    }
    // Built before any byte goes out, so credentials the wire cannot carry fail the connect early.
    auto request = tls_connect_info_request(source, route_name, credentials);
    if (!request) co_return Fail(std::move(request.error()));

    // Pins are kept per hostname as configured, so the same PLC under another hostname counts as
    // not yet pinned.
    const std::string pin_key = setting_str_or(config.connection, "hostname", "");
    if (pin_key.empty())
        co_return Fail(std::string("Secure ADS needs the connection address to pin the PLC's certificate              "
                                   "against, and none was supplied"));
    auto store = tls::TrustStore::load(state_dir);
    if (!store) co_return Fail(tls::to_string(store.error()));
    auto identity = tls::load_or_create_identity(state_dir, route_name);
    if (!identity) co_return Fail(fmt::format("client certificate: {}", tls::to_string(identity.error())));

    tls::MbedEngineConfig engine;
    engine.cipher_suites.assign(tls::kSecureAdsCertSuites.begin(), tls::kSecureAdsCertSuites.end());
    engine.auth = tls::MbedOwnCert{std::move(*identity)};
    // The engine is given no rule here for the PLC's certificate; that is judged by its
    // fingerprint below, before the request is written.
    auto conn = co_await tls::MbedConn::connect(std::move(link), std::move(engine));
    if (!conn) co_return Fail(fmt::format("Secure ADS handshake: {}", tls::to_string(conn.error())));

    const auto der = (*conn)->peer_cert_der();
    if (!der) co_return Fail(std::string("the PLC sent no certificate"));
    const tls::Fingerprint presented = tls::Fingerprint::of_der(*der);
    const tls::PinCheck check = store->check(pin_key, presented);
    // The stored pin is left alone, so the refusal lasts until somebody clears it.
    if (check.kind == tls::PinCheck::Kind::Changed)
        co_return Fail(fmt::format("{} presented {}, but {} is pinned — refusing. Either the PLC was re-imaged, in which "
                                   "case clear the pin, or this is not the PLC you pinned",
                                   pin_key, presented.to_colon_text(), check.pinned->to_colon_text()));
    const bool new_pin = check.kind == tls::PinCheck::Kind::NotPinned;
    // Route credentials go only to a controller pinned by an earlier connect: one that is first
    // seen now could be anyone.
    if (new_pin && credentials)
        co_return Fail(fmt::format("{} presented {}, which is not pinned yet; route credentials go only to a pinned PLC. "
                                   "Connect once without registering the route to pin it, then register the route",
                                   pin_key, presented.to_colon_text()));
    // Only in memory so far: a connect that fails before the answer leaves the stored pins
    // untouched.
    if (new_pin) store->insert(pin_key, presented);

    auto tunnel = std::make_unique<tls::MbedComm>(std::move(*conn));
    auto sent = co_await tunnel->write(*request);
    if (!sent) co_return Fail(fmt::format("send TlsConnectInfo: {}", to_string(sent.error())));

    std::vector<std::uint8_t> arrived;
    std::vector<std::uint8_t> chunk(16384);
    bool answered_in_part = false;
    // The whole answer, not each read, has the reply timeout.
    const auto deadline = std::chrono::steady_clock::now() + reply_timeout.value_or(Duration::zero());
    while (arrived.size() < tls_connect_info_wanted(arrived)) {
        std::optional<CommResult<std::size_t>> got;
        if (reply_timeout) {
            // Past the deadline this is zero, not negative. With 5 s in all and 3 s used, the next
            // read gets 2 s.
            const auto left = std::max(Duration::zero(), std::chrono::duration_cast<Duration>(
                                                             deadline - std::chrono::steady_clock::now()));
            got = co_await with_timeout(tunnel->read(chunk), left);
        } else {
            auto r = co_await tunnel->read(chunk);
            got = std::move(r);
        }
        std::string failure;
        // An empty got is the timeout, reported with the whole limit and not the rest; a read of
        // zero bytes is the end of the connection.
        if (!got) failure = to_string(CommError::timeout(duration_ms(*reply_timeout)));
        else if (!*got) failure = to_string(got->error());
        else if (**got == 0) failure = "connection closed";
        if (!failure.empty()) {
            // The fixed part arrived: what is missing of the rest is a truncated answer.
            if (answered_in_part) break;
            tunnel->close();
            co_return Fail(fmt::format("read TlsConnectInfo: {}", failure));
        }
        arrived.insert(arrived.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(**got));
        // From here on a failed read leaves the loop with what has arrived, and
        // tls_connect_info_judge() words the error.
        answered_in_part = arrived.size() >= kTlsConnectInfoFixed;
    }

    auto judged = tls_connect_info_judge(arrived, credentials.has_value());
    // The user accepts a controller by connecting without route registration; its answer, even a
    // refusal for the certificate, shows that it is the one the user meant.
    const bool keep_pin = new_pin && arrived.size() >= kTlsConnectInfoFixed && arrived[4] == 1;
    if (keep_pin) {
        // Saved before a refusal is returned: after error 3 the user turns on secureRegisterRoute,
        // and the next connect finds the pin it needs to send credentials.
        auto saved = tls::TrustStore::save(state_dir, *store);
        if (!saved) {
            tunnel->close();
            co_return Fail(tls::to_string(saved.error()));
        }
    }
    if (!judged) {
        tunnel->close();
        co_return Fail(std::move(judged.error()));
    }
    SecureAdsLink out;
    // The caller owns the tunnel from here; controller is the id the PLC gave in its answer, not
    // one from the settings.
    out.tunnel = std::move(tunnel);
    out.controller = *judged;
    co_return out;
}

}  // namespace wb::io::ads
