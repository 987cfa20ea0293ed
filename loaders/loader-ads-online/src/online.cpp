/*
 * Reads the symbol list of a live ADS PLC and turns it into variables. get_variables builds the
 * peer address from the stored JSON settings, connects over TCP, lets upload_symbol_table fetch
 * the raw table, then passes it through parse_symbol_table to map_ads_symbols, which gets the
 * requested points. The settings are the state shared between calls, guarded by a mutex and copied
 * out before use. They must be set first, because without a hostname get_variables ends before it
 * connects. Failures travel back as text in std::unexpected.
 */
#include "wirebench/loaders/ads/online.hpp"

#include "wirebench/comm/tcp.hpp"
#include "wirebench/core/async.hpp"
#include "wirebench/core/bytes.hpp"
#include "wirebench/core/settings.hpp"
#include "wirebench/io/ads/system.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>

namespace wb::loaders::ads {

namespace {

constexpr std::int64_t kDefaultTimeoutMs = 1000;

// Little-endian read without a bounds check, so the caller must make sure that at + 4 bytes exist.
// Each byte is widened before the shift, which keeps a top byte of 0x80 or more out of the sign
// bit of an int.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
std::uint16_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// A missing key, a value that is not a string and settings that are not an object all read as
// empty text, so callers test for empty only.
std::string setting_text(const nlohmann::json& s, const char* key) {
    if (!s.is_object()) return {};
    auto it = s.find(key);
    return it != s.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A whole number (an integer, or a float without fraction) or the default.
std::int64_t setting_int(const nlohmann::json& s, const char* key, std::int64_t fallback) {
    if (!s.is_object()) return fallback;
    auto it = s.find(key);
    if (it == s.end()) return fallback;
    // Must come before the next test, because is_number_integer is true for unsigned values as
    // well.
    if (it->is_number_unsigned()) return static_cast<std::int64_t>(it->get<std::uint64_t>());
    if (it->is_number_integer()) return it->get<std::int64_t>();
    if (it->is_number_float()) {
        const double d = it->get<double>();
        // 853.0 gives 853 while 853.5 falls back. The limit lies just under 2^63, so the cast
        // cannot overflow.
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
    }
    return fallback;
}

std::string upload_failed(const io::ads::AdsError& e) { return fmt::format("symbol upload failed: {}", to_string(e)); }

// One Read bounded by the loader's timeout; an abandoned exchange ends the upload, so the link's
// state after it does not matter.
Task<io::ads::AdsResult<std::vector<std::uint8_t>>> bounded_read(io::ads::AmsPeer& peer, Comm& link, std::uint32_t group,
                                                        std::uint32_t offset, std::uint32_t length,
                                                        std::optional<Duration> timeout) {
    if (!timeout) co_return co_await ads_read(peer, link, group, offset, length);
    // Two layers of result: an empty `done` means the time ran out, while a read that failed by
    // itself arrives as an error inside *done.
    auto done = co_await with_timeout(ads_read(peer, link, group, offset, length), *timeout);
    if (!done) {
        link.close();
        co_return std::unexpected(io::ads::AdsError::from_comm(CommError::timeout(duration_ms(*timeout))));
    }
    co_return std::move(*done);
}

}  // namespace

// Walks the table by the length stored at the start of each entry. The first entry that cannot be
// right ends the walk, and the symbols before it are still returned without an error.
std::vector<AdsSymbol> parse_symbol_table(std::span<const std::uint8_t> table) {
    std::vector<AdsSymbol> out;
    std::size_t pos = 0;
    // pos never passes the end, since each length is checked against what remains, so the
    // subtraction cannot wrap. Up to 29 trailing bytes are ignored.
    while (table.size() - pos >= 30) {
        const std::uint32_t length = u32_at(table, pos);
        // The lower bound makes the fixed fields below readable without further checks and keeps a
        // zero length from looping forever.
        if (length < 30 || length > table.size() - pos) break;
        const auto entry = table.subspan(pos, length);
        const std::size_t name_len = u16_at(entry, 24);
        const std::size_t type_len = u16_at(entry, 26);
        const std::size_t comment_len = u16_at(entry, 28);
        AdsSymbol s;
        s.index_group = u32_at(entry, 4);
        s.index_offset = u32_at(entry, 8);
        // The texts are read within the entry; a length that overshoots it is clipped there.
        s.name = io::ads::read_c_string_field(entry, 30, name_len);
        // One terminating byte follows each text and is not part of its length: after the 6
        // characters of "MAIN.x" the type starts at 30 + 6 + 1 = 37.
        s.type_name = io::ads::read_c_string_field(entry, 30 + name_len + 1, type_len);
        s.comment = io::ads::read_c_string_field(entry, 30 + name_len + 1 + type_len + 1, comment_len);
        out.push_back(std::move(s));
        // Steps by the stored length, not by the sum of the texts, so padding after the comment is
        // skipped.
        pos += length;
    }
    return out;
}

// Asks for the symbol count and table size first, then reads a table smaller than one chunk at
// once and a larger one by symbol index. peer and link are held by reference and must outlive the
// task. An empty table is a success.
Task<LoaderValue<std::vector<std::uint8_t>>> upload_symbol_table(io::ads::AmsPeer& peer, Comm& link,
                                                                 std::optional<Duration> timeout) {
    auto info = co_await bounded_read(peer, link, kAdsSymbolUploadInfo, 0, 48, timeout);
    if (!info) co_return std::unexpected(upload_failed(info.error()));
    // A short reply counts as zeros: with 6 bytes the count is read but the size stays 0, which
    // ends as an empty table.
    const std::uint32_t count = info->size() >= 4 ? u32_at(*info, 0) : 0;
    const std::uint32_t size = info->size() >= 8 ? u32_at(*info, 4) : 0;
    if (size == 0) co_return std::vector<std::uint8_t>{};
    // The size comes from the other side, so it is limited before a buffer of that size is
    // allocated.
    if (size > kAdsMaxSymbolTable)
        co_return std::unexpected(fmt::format("symbol upload failed: the PLC announces a symbol table of {} bytes, "
                                              "more than the {} bytes this loader takes",
                                              size, kAdsMaxSymbolTable));
    if (size < kAdsSymbolChunk) {
        auto table = co_await bounded_read(peer, link, kAdsSymbolUpload, 0, size, timeout);
        if (!table) co_return std::unexpected(upload_failed(table.error()));
        co_return std::move(*table);
    }

    std::vector<std::uint8_t> buffer(size);
    // `filled` counts the bytes of whole entries and `index` the number of those entries; the two
    // must advance together, because the next request goes by index and its data lands at
    // `filled`.
    std::size_t filled = 0;
    std::uint32_t index = 0;
    while (index < count && filled < size) {
        const auto ask = static_cast<std::uint32_t>(std::min<std::size_t>(kAdsSymbolChunk, size - filled));
        // The high bit marks the offset as a symbol index. With 300-byte entries a chunk of 65536
        // bytes holds 218 whole ones, so the second request carries 0x80000000 | 218 and
        // overwrites the buffer from byte 65400.
        auto chunk = co_await bounded_read(peer, link, kAdsSymbolUpload, 0x80000000u | index, ask, timeout);
        if (!chunk) co_return std::unexpected(upload_failed(chunk.error()));
        // A reply longer than the room left is clipped, so the copy stays inside the buffer.
        const std::size_t got = std::min<std::size_t>(size - filled, chunk->size());
        if (got == 0)
            co_return std::unexpected(fmt::format("symbol upload failed: symbol upload stalled at byte {} of {}: empty reply",
                                                  filled, size));
        std::copy_n(chunk->begin(), got, buffer.begin() + static_cast<std::ptrdiff_t>(filled));

        // Only entries received whole count: the next request starts at the first one cut off.
        const std::size_t end = filled + got;
        std::size_t pos = filled;
        while (index < count && end - pos >= 4) {
            const auto length = static_cast<std::int32_t>(u32_at(buffer, pos));
            // Lengths of 2^31 and more turn negative through the signed cast and stop here, as do
            // zero and an entry cut off by the chunk end.
            if (length <= 0 || static_cast<std::size_t>(length) > end - pos) break;
            pos += static_cast<std::size_t>(length);
            index += 1;
            if (pos >= filled + kAdsSymbolChunk) break;
        }
        // Without progress the same request would repeat forever.
        if (pos == filled)
            co_return std::unexpected(fmt::format(
                "symbol upload failed: symbol upload stalled at byte {} of {}: no whole entry in the chunk", filled, size));
        filled = pos;
    }
    co_return buffer;
}

LoaderResult AdsOnlineLoader::set_files(const std::vector<std::string>& paths) {
    if (paths.empty()) return std::unexpected(std::string("no file selected"));
    if (paths.size() > 1) return std::unexpected(std::string("this loader accepts only a single file"));
    return std::unexpected(std::string("this loader does not accept a file"));
}

LoaderResult AdsOnlineLoader::set_file_contents(std::vector<InMemoryFile> files) {
    if (files.empty()) return std::unexpected(std::string("no file selected"));
    if (files.size() > 1) return std::unexpected(std::string("this loader accepts only a single file"));
    return std::unexpected(std::string("this loader does not accept in-memory bytes"));
}

LoaderResult AdsOnlineLoader::set_settings(const nlohmann::json& settings) {
    std::lock_guard lock(mutex_);
    settings_ = settings;
    return {};
}

// Returns a copy, so a coroutine works on one consistent set of settings and never holds the mutex
// across a co_await.
nlohmann::json AdsOnlineLoader::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

// Opens no connection: the one machine comes from the settings alone.
Task<LoaderValue<std::vector<VarMachineDto>>> AdsOnlineLoader::get_machines() {
    const nlohmann::json s = settings();
    VarMachineDto machine;
    machine.hostname = setting_text(s, "hostname");
    machine.name = machine.hostname.empty() ? std::string("PLC") : machine.hostname;
    std::vector<VarMachineDto> machines;
    machines.push_back(std::move(machine));
    co_return machines;
}

Task<LoaderValue<std::vector<std::string>>> AdsOnlineLoader::get_points(VarMachineDto /*machine*/) {
    co_return ads_symbol_points();
}

Task<LoaderValue<LoadVariablesResult>> AdsOnlineLoader::get_variables(VarMachineDto /*machine*/,
                                                                      std::vector<std::string> points) {
    const nlohmann::json s = settings();
    const std::string hostname = setting_text(s, "hostname");
    if (hostname.empty())
        co_return std::unexpected(
            std::string("ADS online loader: connection has no hostname — set it in the connection settings first"));
    // The cast keeps the low 16 bits, so 65536 + 48898 also means 48898.
    const auto port = static_cast<std::uint16_t>(setting_int(s, "port", 48898));

    io::ads::AmsPeer peer;
    auto source = io::ads::parse_ams_net_id(setting_text(s, "sourceAmsNetId"));
    if (!source) co_return std::unexpected(std::string("invalid or missing source AmsNetId"));
    auto target = io::ads::parse_ams_net_id(setting_text(s, "targetAmsNetId"));
    if (!target) co_return std::unexpected(std::string("invalid or missing target AmsNetId"));
    peer.source = *source;
    peer.target = *target;
    const std::int64_t target_port = setting_int(s, "amsPortTarget", 0);
    // Zero, negative, missing and non-numeric ports all arrive here below 1 and let the TwinCAT
    // version decide.
    peer.target_port = target_port < 1 ? io::ads::ads_default_target_port(setting_text(s, "twincatVersion"))
                                       : static_cast<std::uint16_t>(target_port);
    peer.source_port = static_cast<std::uint16_t>(setting_int(s, "amsPortSource", 32905));
    const std::optional<Duration> timeout = reply_timeout_setting(s.is_object() ? s : nlohmann::json::object(),
                                                                  kDefaultTimeoutMs);
    peer.reply_timeout = timeout;

    nlohmann::json transport = nlohmann::json::object();
    transport["hostname"] = hostname;
    transport["port"] = port;
    auto connector = tcp_client_factory().create_connector(transport, CommLog::make());
    if (!connector) co_return std::unexpected(to_string(connector.error()));
    auto link = co_await (*connector)->connect();
    if (!link) co_return std::unexpected(fmt::format("connect to {}:{} failed: {}", hostname, port, to_string(link.error())));

    // The link serves this one upload and is closed before the result is looked at, so a failed
    // upload closes it too.
    auto table = co_await upload_symbol_table(peer, **link, timeout);
    (*link)->close();
    if (!table) co_return std::unexpected(std::move(table.error()));

    LoadVariablesResult result;
    result.variables = map_ads_symbols(parse_symbol_table(*table), points);
    co_return result;
}

}  // namespace wb::loaders::ads
