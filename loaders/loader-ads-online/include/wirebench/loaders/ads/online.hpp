#pragma once
// The "ads-online" loader: variables of an ADS connection from the symbol table a running PLC
// uploads over the ADS driver's own exchange.

#include "wirebench/core/loader.hpp"
#include "wirebench/io/ads/ams.hpp"
#include "wirebench/loaders/ads/mapping.hpp"

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace wb::loaders::ads {

// The index groups of the symbol upload: its size information, and the table itself.
inline constexpr std::uint32_t kAdsSymbolUploadInfo = 0xF00F;
inline constexpr std::uint32_t kAdsSymbolUpload = 0xF00B;
// Tables from this size on are read in chunks of at most this many bytes, by symbol index.
inline constexpr std::uint32_t kAdsSymbolChunk = 0x10000;
// A table announced larger than this is refused before anything is allocated for it.
inline constexpr std::uint32_t kAdsMaxSymbolTable = 64u * 1024 * 1024;

// The symbols of an uploaded table in table order; an entry that is too short or runs past the
// end ends the table.
std::vector<AdsSymbol> parse_symbol_table(std::span<const std::uint8_t> table);

// The whole symbol table over an open link, every exchange bounded by `timeout` (none: unbounded).
// Errors are the texts the loader shows ("symbol upload failed: ...").
Task<LoaderValue<std::vector<std::uint8_t>>> upload_symbol_table(io::ads::AmsPeer& peer, Comm& link,
                                                                 std::optional<Duration> timeout);

class AdsOnlineLoader final : public Loader {
public:
    std::string_view id() const override { return "ads-online"; }
    std::string_view group() const override { return "ADS"; }
    std::string_view label() const override { return "Online (live PLC)"; }
    bool accepts_io_system(std::string_view io_type) const override { return io_type == "ADS"; }
    bool needs_file() const override { return false; }
    bool supports_multi_file() const override { return false; }
    bool needs_host() const override { return false; }
    std::optional<HostPrompt> host_prompt() const override { return std::nullopt; }
    LoaderResult set_files(const std::vector<std::string>& paths) override;
    LoaderResult set_file_contents(std::vector<InMemoryFile> files) override;
    // The connection's transport and ADS settings in one object (hostname, port, AmsNetIds, AMS
    // ports, twincatVersion, timeoutMs), replacing the previous ones.
    LoaderResult set_settings(const nlohmann::json& settings) override;
    Task<LoaderValue<std::vector<VarMachineDto>>> get_machines() override;
    Task<LoaderValue<std::vector<std::string>>> get_points(VarMachineDto machine) override;
    // Opens its own TCP link, uploads, and drops the link.
    Task<LoaderValue<LoadVariablesResult>> get_variables(VarMachineDto machine, std::vector<std::string> points) override;

private:
    nlohmann::json settings() const;

    mutable std::mutex mutex_;
    nlohmann::json settings_ = nlohmann::json::object();
};

}  // namespace wb::loaders::ads
