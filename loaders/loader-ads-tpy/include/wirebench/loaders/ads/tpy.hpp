#pragma once
// The "ads-tpy" loader: variables of an ADS connection from a TwinCAT project information file
// (.tpy, XML), chosen by path or handed over as bytes.

#include "wirebench/core/loader.hpp"
#include "wirebench/loaders/ads/mapping.hpp"

#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace wb::loaders::ads {

// Files (and byte blocks) larger than this are refused before they are read.
inline constexpr std::uint64_t kTpyMaxBytes = 256ull * 1024 * 1024;

struct TpySymbol {
    std::string name;
    std::string type;
    std::string comment;
    std::uint32_t index_group = 0;
    std::uint32_t index_offset = 0;
    std::uint32_t bit_size = 0;  // read, not used: a variable's size comes from its type
    friend bool operator==(const TpySymbol&, const TpySymbol&) = default;
};

// The symbols of a document in document order, or the XML reader's error text. No DTD is read
// and no entity but the five predefined ones is expanded.
LoaderValue<std::vector<TpySymbol>> tpy_parse(std::span<const std::uint8_t> bytes);

class AdsTpyLoader final : public Loader {
public:
    std::string_view id() const override { return "ads-tpy"; }
    std::string_view group() const override { return "ADS"; }
    std::string_view label() const override { return "TPY file"; }
    bool accepts_io_system(std::string_view io_type) const override { return io_type == "ADS"; }
    bool needs_file() const override { return true; }
    bool supports_multi_file() const override { return false; }
    bool needs_host() const override { return false; }
    std::optional<HostPrompt> host_prompt() const override { return std::nullopt; }
    // The file is read on every get_variables, so a changed file is picked up.
    LoaderResult set_file(const std::string& path) override;
    LoaderResult set_bytes(const std::string& name, std::vector<std::uint8_t> bytes) override;
    LoaderResult set_settings(const nlohmann::json& settings) override;
    Task<LoaderValue<std::vector<VarMachineDto>>> get_machines() override;
    Task<LoaderValue<std::vector<std::string>>> get_points(VarMachineDto machine) override;
    Task<LoaderValue<LoadVariablesResult>> get_variables(VarMachineDto machine, std::vector<std::string> points) override;

    // What get_variables does, without the task around it.
    LoaderValue<std::vector<VariableDef>> load_variables(const std::vector<std::string>& points) const;

private:
    using Bytes = std::shared_ptr<const std::vector<std::uint8_t>>;
    mutable std::mutex mutex_;
    // The most recent choice: nothing, a path or bytes.
    std::variant<std::monostate, std::string, Bytes> source_;
};

}  // namespace wb::loaders::ads
