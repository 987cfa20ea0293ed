#pragma once
// Small stand-ins for the registry the store tests need: a protocol descriptor and a transport
// factory whose answers each test sets.

#include "wirebench/core/comm.hpp"
#include "wirebench/core/io.hpp"
#include "wirebench/core/settings.hpp"
#include "wirebench/host/registry.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace wb::host::testing {

class StubIoSystem final : public IoSystem {
public:
    std::string name = "Stub";
    CommType preferred = CommType::TcpClient;
    std::vector<CommType> supported;
    std::vector<FieldDescriptor> fields;
    bool own_transport = false;
    nlohmann::json defaults = nlohmann::json::object();  // the driver's own default settings

    IoKind kind() const override { return IoKind::Field; }
    std::string_view io_type() const override { return name; }
    std::string_view settings_view_id() const override { return "stub"; }
    CommType default_comm_type() const override { return preferred; }
    std::vector<CommType> supported_comm_types() const override { return supported; }
    IoSettings default_settings() const override {
        IoSettings s(name, IoKind::Field, "stub");
        for (const auto& [key, value] : defaults.items()) s.set_setting(key, value);
        return s;
    }
    std::vector<FieldDescriptor> variable_fields() const override { return {}; }
    std::vector<FieldDescriptor> settings_fields() const override { return fields; }
    bool manages_own_transport() const override { return own_transport; }
};

class StubCommFactory final : public CommFactory {
public:
    explicit StubCommFactory(CommType type) : type_(type) {}
    CommType comm_type() const override { return type_; }
    std::string_view view_id() const override { return "stub"; }
    bool is_server() const override { return false; }
    // Names the driver it was asked for, so a test sees which factory answered and for whom.
    nlohmann::json default_settings(std::string_view io_type) const override {
        return nlohmann::json{{"from", std::string(comm_type_name(type_))}, {"for", std::string(io_type)}};
    }
    CommResult<CommConnectorPtr> create_connector(const nlohmann::json&, CommLogPtr) const override {
        return std::unexpected(CommError::other("stub"));
    }

private:
    CommType type_;
};

inline unsigned file_mode(const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

// The names of the files in a directory, sorted.
inline std::vector<std::string> file_names(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace wb::host::testing
