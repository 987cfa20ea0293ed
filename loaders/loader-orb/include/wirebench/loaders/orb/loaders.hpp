#pragma once
// The online loaders of the plant system's server: `sim-siemens-online` (simulated S7 PLCs to S7
// variables), `modicon-modbus-online` (Modicon PLCs to Modbus variables) and `orb-online` (Orb
// block parameter values to ORB variables). Each step resolves the server from the settings,
// opens the connections it needs and closes them before it returns; the settings are the only
// state, behind a mutex that is never held across a wait.

#include "wirebench/core/loader.hpp"
#include "wirebench/wcf/manual_impls.hpp"

#include <chrono>
#include <map>
#include <mutex>

namespace wb::loaders::orb {

struct LoaderTarget {
    std::string host;
    std::uint16_t port = 808;
};
// "hostname" trimmed (an object's string member, not blank); port 808.
std::expected<LoaderTarget, std::string> loader_target(const nlohmann::json& settings);
// orb-online: also "port" when a JSON integer, clamped to 1..65535, else 808.
std::expected<LoaderTarget, std::string> orb_loader_target(const nlohmann::json& settings);
// The machine's "plcNo" as a signed 32-bit decimal, or "machine has no plcNo".
std::expected<std::int32_t, std::string> machine_plc_no(const VarMachineDto& machine);

// The block parameters of points: entity -> block algorithm -> parameter list, and the texts.
struct BlockContext {
    std::map<wcf::Guid, wcf::Guid> owners;
    std::map<wcf::Guid, std::vector<wcf::BlockAlgoParameter>> algorithms;
    wcf::LanguageTexts texts;

    void add_owners(const std::vector<wcf::PointConf>& confs);
    void add_algorithms(const std::vector<wcf::BlockAlgorithm>& algorithms);
    // Null when any link is missing.
    const std::vector<wcf::BlockAlgoParameter>* parameters_of(const std::optional<wcf::Guid>& entity) const;
};

class SettingsHolder {
public:
    LoaderResult set_settings(const nlohmann::json& settings);
    nlohmann::json settings() const;

private:
    mutable std::mutex mutex_;
    nlohmann::json settings_;
};

class SimSiemensOnlineLoader final : public Loader {
public:
    // The server's port is 808; tests give the port of their stand-in server.
    explicit SimSiemensOnlineLoader(std::uint16_t server_port = 808) : server_port_(server_port) {}
    std::string_view id() const override { return "sim-siemens-online"; }
    std::string_view group() const override { return "VEK"; }
    std::string_view label() const override { return "Online Siemens (live VEK)"; }
    bool accepts_io_system(std::string_view io_type) const override { return io_type == "Siemens S7"; }
    bool needs_file() const override { return false; }
    bool supports_multi_file() const override { return false; }
    bool needs_host() const override { return true; }
    std::optional<HostPrompt> host_prompt() const override { return std::nullopt; }
    LoaderResult set_settings(const nlohmann::json& settings) override { return settings_.set_settings(settings); }
    Task<LoaderValue<std::vector<VarMachineDto>>> get_machines() override;
    Task<LoaderValue<std::vector<std::string>>> get_points(VarMachineDto machine) override;
    Task<LoaderValue<LoadVariablesResult>> get_variables(VarMachineDto machine, std::vector<std::string> points) override;

private:
    SettingsHolder settings_;
    std::uint16_t server_port_;
};

class ModiconModbusOnlineLoader final : public Loader {
public:
    // The server's port is 808; tests give the port of their stand-in server.
    explicit ModiconModbusOnlineLoader(std::uint16_t server_port = 808) : server_port_(server_port) {}
    std::string_view id() const override { return "modicon-modbus-online"; }
    std::string_view group() const override { return "VEK"; }
    std::string_view label() const override { return "Online Modicon (live VEK)"; }
    bool accepts_io_system(std::string_view io_type) const override { return io_type == "Modbus"; }
    bool needs_file() const override { return false; }
    bool supports_multi_file() const override { return false; }
    bool needs_host() const override { return true; }
    std::optional<HostPrompt> host_prompt() const override { return std::nullopt; }
    LoaderResult set_settings(const nlohmann::json& settings) override { return settings_.set_settings(settings); }
    Task<LoaderValue<std::vector<VarMachineDto>>> get_machines() override;
    Task<LoaderValue<std::vector<std::string>>> get_points(VarMachineDto machine) override;
    Task<LoaderValue<LoadVariablesResult>> get_variables(VarMachineDto machine, std::vector<std::string> points) override;

private:
    SettingsHolder settings_;
    std::uint16_t server_port_;
};

class OrbOnlineLoader final : public Loader {
public:
    // `retry_wait` is the pause between GetBlockData attempts (1 s; tests shorten it).
    explicit OrbOnlineLoader(Duration retry_wait = std::chrono::seconds(1)) : retry_wait_(retry_wait) {}
    std::string_view id() const override { return "orb-online"; }
    std::string_view group() const override { return "ORB"; }
    std::string_view label() const override { return "Online (live ORB)"; }
    bool accepts_io_system(std::string_view io_type) const override { return io_type == "ORB"; }
    bool needs_file() const override { return false; }
    bool supports_multi_file() const override { return false; }
    bool needs_host() const override { return true; }
    std::optional<HostPrompt> host_prompt() const override { return std::nullopt; }
    LoaderResult set_settings(const nlohmann::json& settings) override { return settings_.set_settings(settings); }
    Task<LoaderValue<std::vector<VarMachineDto>>> get_machines() override;
    Task<LoaderValue<std::vector<std::string>>> get_points(VarMachineDto machine) override;
    Task<LoaderValue<LoadVariablesResult>> get_variables(VarMachineDto machine, std::vector<std::string> points) override;

    static constexpr int kBlockDataAttempts = 30;

private:
    SettingsHolder settings_;
    Duration retry_wait_;
};

}  // namespace wb::loaders::orb
