#pragma once
// The seven events of the host, their names and their JSON payloads.
//
// Every change the front end shows is announced as one HostEvent: first on the host's broadcast
// bus (for the LAN share and other listeners), then to the application's HostEventSink.

#include "wirebench/core/variable.hpp"
#include "wirebench/host/records/status.hpp"
#include "wirebench/log/entry.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace wb::host {

// The outcome of one applied write. error: none when the write succeeded.
struct WriteStatus {
    std::string name;
    std::optional<std::string> error;
    bool retrying = false;
    friend bool operator==(const WriteStatus&, const WriteStatus&) = default;
};

struct HostEvent {
    // "connection-state": the new status.
    struct ConnectionState {
        ConnectionStatus status;
    };
    // "values": the updates that changed since they were last announced.
    struct Values {
        std::vector<ValueUpdate> updates;
    };
    // "variables-discovered": variables the running session found.
    struct VariablesDiscovered {
        std::optional<std::string> connection_id;
        std::vector<VariableDef> variables;
    };
    // "replay-state": the replay player's state object, as the player writes it.
    struct ReplayState {
        nlohmann::json state;
    };
    // "active-connection": the id of the stored connection now running, or none.
    struct ActiveConnection {
        std::optional<std::string> connection_id;
    };
    // "log-entries": value-log entries already stored, announced in batches.
    struct LogEntries {
        std::vector<log::LogEntry> entries;
    };
    // "write-status": one entry per applied (or abandoned) write.
    struct WriteStatus {
        std::vector<host::WriteStatus> statuses;
    };

    using Variant = std::variant<ConnectionState, Values, VariablesDiscovered, ReplayState, ActiveConnection,
                                 LogEntries, WriteStatus>;
    Variant value;

    // "connection-state", "values", "variables-discovered", "replay-state", "active-connection",
    // "log-entries" or "write-status".
    std::string_view name() const;
    // The payload as a JSON value (object members then in byte order, like every JSON value).
    nlohmann::json payload() const;
    // The payload as compact JSON text with the members of the host's own records in their
    // declared order: status {state, detail, connectionId}, value update {name, value, ok, error},
    // {connectionId, variables}, write status {name, error, retrying}.
    std::string payload_text() const;
};

// The application's receiver of every event, called after the bus with the event itself.
class HostEventSink {
public:
    virtual ~HostEventSink() = default;
    virtual void emit(HostEvent event) = 0;
};

}  // namespace wb::host
