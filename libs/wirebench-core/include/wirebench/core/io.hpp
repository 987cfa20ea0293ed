#pragma once
// Protocol drivers: descriptors, sessions, simulators and value sources.

#include "wirebench/core/comm.hpp"
#include "wirebench/core/poll_view.hpp"
#include "wirebench/core/settings.hpp"
#include "wirebench/core/stats.hpp"
#include "wirebench/core/variable.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wb {

// The category of a protocol driver.
enum class IoKind : std::uint8_t { Virtual = 0, Plc = 1, Field = 2, Remote = 3, Capture = 4, Other = 5 };

// What every session-opening and timeout operation receives, built by the host from the
// connection it runs.
struct IoConfig {
    std::vector<VariableDef> variables;   // stored order
    nlohmann::json settings = nlohmann::json::object();    // protocol settings
    nlohmann::json connection = nlohmann::json::object();  // transport settings
    std::uint8_t comm_type = 0;           // CommType code
};

// One extra tab of a protocol's settings form.
struct SettingsTab {
    std::string title;
    std::string group_title;
    std::string settings_view_id;
    std::string icon;
    friend bool operator==(const SettingsTab&, const SettingsTab&) = default;
};

// The settings object a descriptor hands out for a new connection: a variable list (empty when
// fresh) and a JSON settings map.
class IoSettings {
public:
    IoSettings(std::string io_type, IoKind kind, std::string settings_view_id,
               std::vector<SettingsTab> extra_tabs = {});

    const std::string& io_type() const { return io_type_; }
    IoKind kind() const { return kind_; }
    const std::string& settings_view_id() const { return settings_view_id_; }
    bool is_polling() const { return true; }
    const std::vector<SettingsTab>& extra_tabs() const { return extra_tabs_; }
    const std::vector<VariableDef>& variables() const { return variables_; }
    std::optional<nlohmann::json> get_setting(std::string_view key) const;
    void set_setting(std::string_view key, nlohmann::json value);
    const nlohmann::json& settings() const { return settings_; }
    // Completes at once with nothing in every driver.
    Task<std::optional<nlohmann::json>> probe() const;

private:
    std::string io_type_;
    IoKind kind_;
    std::string settings_view_id_;
    std::vector<SettingsTab> extra_tabs_;
    std::vector<VariableDef> variables_;
    nlohmann::json settings_ = nlohmann::json::object();
};

// What a value source sees each cycle.
struct ValueSourceContext {
    std::span<const ValueUpdate> values;  // the last poll's values
    double t = 0;      // seconds since the engine started
    double dt = 0;     // seconds since the previous cycle (the poll period on the first)
    bool first = true; // true until the first values were published
};

// A generator of values evaluated once per engine cycle ("signalgen", "nc-axes").
class ValueSource {
public:
    virtual ~ValueSource() = default;
    virtual std::vector<WriteRequest> values(const ValueSourceContext& ctx) = 0;
    virtual std::string_view name() const = 0;
    virtual bool flag() const { return false; }
};

using ValueSourcePtr = std::unique_ptr<ValueSource>;

// Quiet time and longest delay of an event-driven session, in ms.
struct EventTiming {
    double quiet_ms = 10.0;
    double longest_delay_ms = 1000.0;
    friend bool operator==(const EventTiming&, const EventTiming&) = default;
};

inline constexpr std::uint8_t kCyclePolled = 0;
inline constexpr std::uint8_t kCycleEventDriven = 2;

// One open protocol session, driven by one task.
class IoSession {
public:
    virtual ~IoSession() = default;

    // kCyclePolled or kCycleEventDriven.
    virtual std::uint8_t cycle_mode() const = 0;
    // One update per variable; failures are carried per value, never as an error.
    virtual Task<std::vector<ValueUpdate>> poll() = 0;
    virtual Task<SessionResult<void>> write_values(std::vector<WriteRequest> writes) = 0;
    // Every session answers none; the engine then uses EventTiming's defaults.
    virtual std::optional<EventTiming> event_timing() const { return std::nullopt; }
    // Handed out once, after the session discovered them.
    virtual std::optional<std::vector<VariableDef>> take_discovered_variables() { return std::nullopt; }
    // Handed out once.
    virtual std::vector<ValueSourcePtr> take_value_sources() { return {}; }
    virtual bool is_connected() const = 0;
    virtual const SessionStats& stats() const = 0;
    virtual void reset_stats() = 0;
    virtual std::vector<PollRequestBlock> poll_blocks() const { return {}; }
    virtual std::vector<MemoryArea> memory() const { return {}; }
    // Default: fails with "protocol does not support memory write".
    virtual Task<SessionResult<void>> write_memory(std::uint64_t area_index, std::uint64_t offset,
                                                   std::vector<std::uint8_t> bytes);
};

using IoSessionPtr = std::unique_ptr<IoSession>;

// A device simulator, shared by the tasks that serve its clients; guards its own state.
class DeviceServer {
public:
    virtual ~DeviceServer() = default;

    // Serves one client until its link closes. A quiet client is neither counted nor logged.
    virtual Task<void> serve(CommPtr link, bool quiet) = 0;
    // Default: releases the datagram and completes at once.
    virtual Task<void> serve_datagram(DatagramPtr datagram);
    virtual std::vector<ValueUpdate> read_values() = 0;
    virtual SessionResult<void> write_value(const WriteRequest& write) = 0;
};

using DeviceServerPtr = std::shared_ptr<DeviceServer>;

// The stateless descriptor of one protocol driver, a process-wide singleton.
class IoSystem {
public:
    virtual ~IoSystem() = default;

    virtual IoKind kind() const = 0;
    virtual std::string_view io_type() const = 0;
    virtual std::string_view settings_view_id() const = 0;
    virtual CommType default_comm_type() const = 0;
    virtual std::vector<CommType> supported_comm_types() const = 0;
    virtual IoSettings default_settings() const = 0;
    virtual bool supports_memory() const { return false; }
    virtual bool supports_memory_write() const { return false; }
    virtual std::vector<FieldDescriptor> variable_fields() const = 0;
    virtual std::vector<FieldDescriptor> settings_fields() const = 0;
    // How long a reply may take; none means no timeout.
    virtual std::optional<Duration> reply_timeout(const IoConfig&) const { return std::nullopt; }
    virtual bool keep_comm_on_timeout(const IoConfig&) const { return false; }
    // Default: releases the link, fails with "protocol has no session builder".
    virtual Task<SessionResult<IoSessionPtr>> open_session(CommPtr link, IoConfig config) const;
    // Default: releases the datagram, fails with "protocol has no datagram transport".
    virtual Task<SessionResult<IoSessionPtr>> open_datagram_session(DatagramPtr datagram, IoConfig config) const;
    virtual bool manages_own_transport() const { return false; }
    // Default: fails with "protocol does not manage its own transport".
    virtual Task<SessionResult<IoSessionPtr>> open_own_session(IoConfig config) const;
    // Default: releases its share of the log, fails with "protocol has no server".
    virtual SessionResult<DeviceServerPtr> create_server(const IoConfig& config, RequestLogPtr log) const;
};

}  // namespace wb
