/*
 * Connects an ADS session and carries its span reads and writes. ads_connect optionally wraps the
 * link in a tunnel, fills the AmsPeer, adds the emulated axes, turns symbol names into handles and
 * hands link, peer, poller and handles to the session. The order matters: resolving symbols
 * already needs the finished peer. A failed exchange ends the connect, while a symbol the
 * controller refuses only becomes a not-ok row. close() gives the handles back over the same link.
 */
#include "ads_session.hpp"

#include "nc/nc.hpp"
#include "wirebench/io/ads/secure.hpp"

#include "wirebench/core/bytes.hpp"
#include "wirebench/core/settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace wb::io::ads {

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

// The null value and ok = false belong together: the row keeps the variable visible with its
// reason instead of dropping it.
ValueUpdate failed_row(const std::string& name, std::string text) {
    ValueUpdate row;
    row.name = name;
    row.value = nullptr;
    row.ok = false;
    row.error = std::move(text);
    return row;
}

// A range that no ADS request can address (a raw memory write may name any offset).
std::optional<AdsError> out_of_range(std::uint64_t start, std::uint64_t length) {
    // Start and length are tested separately because a request carries them as two 32-bit fields.
    // Without the test the casts in read_span and write_span would wrap: offset 0x100000010 would
    // address byte 0x10.
    if (start > kU32Max || length > kU32Max)
        return AdsError::failure(fmt::format("byte range {}+{} is beyond what an ADS request addresses", start, length));
    return std::nullopt;
}

// Outcome for one symbol. A refusal by the controller is kept in here, so the other variables go
// on; only a failed exchange travels as the error of the surrounding AdsResult.
struct Resolved {
    std::optional<std::uint32_t> handle;
    std::string error;  // the variable's error when no handle
};

// The controller is asked for the name as written first, then in its "."-prefixed form when it
// does not know the first: prefixing always would break program variables such as MAIN.x.
Task<AdsResult<Resolved>> resolve_symbol(AmsPeer& peer, Comm& link, const std::string& name) {
    // "MAIN.x" gives the two forms "MAIN.x" and ".MAIN.x"; a name that already begins with a dot
    // gives one, so it is not asked for twice.
    std::vector<std::string> forms{name};
    const std::string prefixed = normalize_symbol_name(name);
    if (prefixed != name) forms.push_back(prefixed);
    Resolved out;
    for (const auto& form : forms) {
        const std::vector<std::uint8_t> request = ads_symbol_request(form);
        auto answer = co_await ads_read_write(peer, link, kAdsGetSymbolHandle, 0, 4, request);
        if (answer) {
            // An answer under four bytes or a handle of 0 counts as not found, and the next form
            // is tried.
            if (answer->size() >= 4) {
                ByteReader r(*answer);
                const std::uint32_t handle = r.u32le();
                if (handle != 0) {
                    out.handle = handle;
                    co_return out;
                }
            }
            out.error = fmt::format("symbol not found on the PLC: {}", form);
            continue;
        }
        const AdsError& e = answer.error();
        // Anything but an ADS result code means the exchange itself failed, so asking for further
        // names is pointless and the connect ends.
        if (e.kind != AdsError::Kind::Code) co_return std::unexpected(e);
        out.error = fmt::format("symbol not resolved on the PLC: {}: {}", form, to_string(e));
        // Only 0x710, the unknown symbol, is worth a second form. If both forms fail, the error
        // text names the last one asked for.
        if (e.code != 0x710) break;
    }
    co_return out;
}

}  // namespace

WriteFailure AdsDriver::classify_write_error(std::vector<std::string> names, const Error& e) const {
    // A Message error, such as a missing or short reply, counts as Link because the write may or
    // may not have reached the controller. A Failure comes from out_of_range before anything is
    // sent, so it says nothing about the link.
    poller::AdsErrorKind kind = poller::AdsErrorKind::Link;
    switch (e.kind) {
    case AdsError::Kind::Code: kind = poller::AdsErrorKind::Reply; break;
    case AdsError::Kind::Comm:
    case AdsError::Kind::Message: kind = poller::AdsErrorKind::Link; break;
    case AdsError::Kind::Failure: kind = poller::AdsErrorKind::Message; break;
    }
    return poller::ads_classify_write_error(std::move(names), kind, e.code, to_string(e));
}

// For a resolved symbol the key is the handle group and the offset is the handle itself, not a
// byte position. Neighbouring offsets in that group are therefore unrelated variables.
AdsPoller ads_poller_new(const std::vector<AdsVariable>& addressed, std::vector<ValueUpdate> rejected) {
    std::vector<poller::PollVariable<std::uint32_t>> vars;
    vars.reserve(addressed.size());
    for (const auto& a : addressed) {
        poller::PollVariable<std::uint32_t> v;
        v.name = a.name;
        v.type_name = a.type_name;
        v.key = a.index_group;
        v.offset = a.index_offset;
        v.size_in_bits = a.size_in_bits;
        vars.push_back(std::move(v));
    }
    return AdsPoller(AdsDriver{}, vars, std::move(rejected));
}

// The coroutine keeps only a reference to group, so the caller's key must live until it has been
// copied below.
Task<AdsResult<std::vector<std::uint8_t>>> AdsSession::SpanLink::read_span(const std::uint32_t& group,
                                                                           std::uint64_t start, std::uint64_t length) {
    if (auto bad = out_of_range(start, length)) co_return std::unexpected(std::move(*bad));
    const std::uint32_t g = group;
    co_return co_await ads_read(peer, link, g, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(length));
}

Task<AdsResult<void>> AdsSession::SpanLink::write_span(const std::uint32_t& group, std::uint64_t start,
                                                       std::span<const std::uint8_t> bytes) {
    if (auto bad = out_of_range(start, bytes.size())) co_return std::unexpected(std::move(*bad));
    const std::uint32_t g = group;
    co_return co_await ads_write(peer, link, g, static_cast<std::uint32_t>(start), bytes);
}

AdsSession::AdsSession(CommPtr link, AmsPeer peer, AdsPoller poller, std::vector<std::uint32_t> handles)
    : SpanSession(std::move(poller)), link_(std::move(link)), peer_(std::move(peer)), handles_(std::move(handles)) {}

Task<void> AdsSession::close() {
    // A controller keeps a handle until it is released, and it holds only so many.
    while (!handles_.empty() && link_->is_connected()) {
        ByteWriter w(4);
        w.u32le(handles_.back());
        // Taken off the list before the request, so each handle is tried at most once, even when
        // its release fails.
        handles_.pop_back();
        const std::vector<std::uint8_t> handle = w.take();
        auto released = co_await ads_write(peer_, *link_, kAdsReleaseHandle, 0, handle);
        // A result code means the controller answered and the link works, so the remaining handles
        // still get their turn.
        if (!released && released.error().kind != AdsError::Kind::Code) break;
    }
    handles_.clear();
}

Task<SessionResult<IoSessionPtr>> ads_connect(CommPtr link, const IoConfig& config) {
    const nlohmann::json& settings = config.settings;
    auto source = parse_ams_net_id(setting_str_or(settings, "sourceAmsNetId", ""));
    if (!source) co_return fail_message("invalid source AmsNetId");
    const bool secure = setting_bool_or(settings, "secureAds", false);
    std::optional<AmsNetId> controller;
    if (secure) {
        // The plain link is given away here and replaced by the tunnel, which all later requests
        // use.
        auto tunnel = co_await secure_ads_connect(std::move(link), config, *source, ads_system().reply_timeout(config));
        if (!tunnel) co_return fail_message(std::move(tunnel.error()));
        link = std::move(tunnel->tunnel);
        controller = tunnel->controller;
    }
    auto target = parse_ams_net_id(setting_str_or(settings, "targetAmsNetId", ""));
    // Over Secure ADS the controller named itself in its answer.
    if (!target) target = controller;
    if (!target) co_return fail_message("invalid target AmsNetId");
    std::int64_t target_port = setting_int_or(settings, "amsPortTarget", 0);
    // Zero or a negative setting means no explicit port. With no version set either, the fallback
    // text "TwinCAT 2" leads to port 801.
    if (target_port <= 0) target_port = ads_default_target_port(setting_str_or(settings, "twincatVersion", "TwinCAT 2"));
    const std::int64_t source_port = setting_int_or(settings, "amsPortSource", 32905);

    AmsPeer peer;
    peer.source = *source;
    peer.target = *target;
    peer.target_port = static_cast<std::uint16_t>(target_port);
    peer.source_port = static_cast<std::uint16_t>(source_port);
    peer.reply_timeout = ads_system().reply_timeout(config);
    // Must agree with the link: the tunnel carries packets without the AMS/TCP prefix, and a
    // mismatch would shift every field that is read.
    peer.raw_ams = secure;

    std::vector<VariableDef> variables = config.variables;
    std::vector<ValueSourcePtr> sources;
    if (setting_bool_or(settings, "ncEmulation", false)) {
        auto axes = load_nc_axes(setting_str_or(settings, "ncAxes", ""));
        if (!axes) co_return fail_message(std::move(axes.error()));
        if (axes->empty()) co_return fail_message(fmt::format("{} is on but {} defines no axes", "ncEmulation", "ncAxes"));
        // Has to run before the axes are moved into the shared state below.
        for (VariableDef& v : nc_variables(*axes)) variables.push_back(std::move(v));
        auto shared = std::make_shared<NcAxes>();
        shared->axes = std::move(*axes);
        // Handler and value source share one NcAxes, so both work on the same axis state. The
        // handler is set before symbols are resolved because the controller may send requests
        // during those exchanges.
        peer.handler = std::make_shared<NcRequestHandler>(shared);
        sources.push_back(std::make_unique<NcAxesSource>(shared));
    }

    AdsParsedVariables parsed = parse_ads_variables(variables);
    std::vector<AdsVariable> addressed;
    addressed.reserve(parsed.addressed.size());
    std::vector<ValueUpdate> rejected = std::move(parsed.errors);
    std::vector<std::uint32_t> handles;
    for (auto& v : parsed.addressed) {
        if (v.index_group != 0) {
            addressed.push_back(std::move(v));
            continue;
        }
        // Variables are resolved one at a time, and each handle received is recorded for close(),
        // also when two variables use the same symbol.
        auto resolved = co_await resolve_symbol(peer, *link, v.name);
        if (!resolved) co_return fail_message(to_string(resolved.error()));
        if (!resolved->handle) {
            rejected.push_back(failed_row(v.name, std::move(resolved->error)));
            continue;
        }
        // From here on the symbol is an ordinary address: group kAdsValueByHandle with the handle
        // as offset.
        v.index_group = kAdsValueByHandle;
        v.index_offset = *resolved->handle;
        handles.push_back(*resolved->handle);
        addressed.push_back(std::move(v));
    }
    AdsPoller poller = ads_poller_new(addressed, std::move(rejected));
    auto ads_session = std::make_unique<AdsSession>(std::move(link), std::move(peer), std::move(poller),
                                                    std::move(handles));
    ads_session->set_value_sources(std::move(sources));
    IoSessionPtr session = std::move(ads_session);
    co_return session;
}

}  // namespace wb::io::ads
