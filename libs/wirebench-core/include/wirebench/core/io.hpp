#pragma once
// Protocol drivers: descriptors, sessions, simulators and value sources.

#include "wirebench/core/comm.hpp"
#include "wirebench/core/poll_view.hpp"
#include "wirebench/core/settings.hpp"
#include "wirebench/core/stats.hpp"
#include "wirebench/core/variable.hpp"

#include <chrono>
#include <cstddef>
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
    CommType comm_type = CommType::None;  // the connection's transport
    // The stored connection the session runs for (its id); without one, an id the host draws for
    // this session, the same across its reconnects. A driver may derive a default of its own from
    // it (MQTT's client id).
    std::string connection_id;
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

// A generator of values evaluated once per engine cycle ("signalgen", "nc-axes"). Owned by the
// engine after IoSession::take_value_sources handed it over; called from the engine's one task
// only, so it needs no locking of its own.
class ValueSource {
public:
    virtual ~ValueSource() = default;
    // The writes this cycle wants, as {name, value}; the context is borrowed for the call only.
    // Cannot fail: a source with nothing to say returns an empty list. The engine sends a value
    // only when it differs from the one last written, and not one given up until it is cleared.
    virtual std::vector<WriteRequest> values(const ValueSourceContext& ctx) = 0;
    // A fixed name ("signalgen", "nc-axes").
    virtual std::string_view name() const = 0;
    // False in every source.
    virtual bool flag() const { return false; }
};

using ValueSourcePtr = std::unique_ptr<ValueSource>;

// Quiet time and longest delay of an event-driven session, in ms.
struct EventTiming {
    double quiet_ms = 10.0;
    double longest_delay_ms = 1000.0;
    friend bool operator==(const EventTiming&, const EventTiming&) = default;
};

// How the engine runs a session: polled every period, or on the session's own events. No
// session answers Datagram today; the host shows it as datagram delivery. The codes are the ones
// the statistics have always carried.
enum class CycleMode : std::uint8_t { Polled = 0, Datagram = 1, EventDriven = 2 };

// One open protocol session, owned by the host's session task and driven by the engine from that
// one task: no two operations of a session ever run at the same time, so a session needs no
// locking against itself (a simulator it shares state with is another matter). The session owns
// its link; destroying the session releases it.
//
// Errors: a failed write batch is SessionError::Multiple with one WriteFailure per group of
// names, classed as the engine should treat it:
//   LinkFault  the link failed: retried (at most 3 attempts) while the session stays connected;
//   Retry      the device refused for a passing reason: retried, at most 3 attempts;
//   GiveUp     can never succeed as asked: reported at once, not sent again until it changes.
// Any other error fails the whole batch: a Message counts as Retry for every name, a CommError as
// LinkFault. When is_connected answers false after a write, a memory write or a poll, the engine
// ends the cycle ("write failed: ...", "memory write failed: ...", "connection lost: ...") and
// the host drops the session and reconnects after 5 s.
//
// Cancellation: the host abandons a cycle by cancelling it (stop, or the cycle deadline of a
// client session); the session is then dropped, so an operation cancelled half-way need not leave
// anything but a destructible object. After the link vanished, operations complete promptly with
// failures (per value for poll) and is_connected answers false.
class IoSession {
public:
    virtual ~IoSession() = default;

    // Fixed for the session's life.
    virtual CycleMode cycle_mode() const = 0;
    // One update per variable, in the session's order. Failures are carried per value (ok false,
    // the error's text), never as an error of the call. An event-driven session returns what
    // arrived since the last poll without waiting for the device.
    virtual Task<std::vector<ValueUpdate>> poll() = 0;
    // Writes the batch ({name, value}, moved in) and completes when the device answered every
    // part of it (or the reply deadline ended it). Errors: see the class comment.
    virtual Task<SessionResult<void>> write_values(std::vector<WriteRequest> writes) = 0;
    // Every session answers none; the engine then uses EventTiming's defaults.
    virtual std::optional<EventTiming> event_timing() const { return std::nullopt; }
    // The variables the session discovered, handed out once; later calls give none.
    virtual std::optional<std::vector<VariableDef>> take_discovered_variables() { return std::nullopt; }
    // The session's value sources, handed out once when the engine starts; later calls give an
    // empty list. Default: none.
    virtual std::vector<ValueSourcePtr> take_value_sources() { return {}; }
    // False once the link failed or closed; never true again.
    virtual bool is_connected() const = 0;
    // The statistics block, borrowed until the next operation.
    virtual const SessionStats& stats() const = 0;
    virtual void reset_stats() = 0;
    // The poll view and memory image as of the last poll. Default: empty.
    virtual std::vector<PollRequestBlock> poll_blocks() const { return {}; }
    virtual std::vector<MemoryArea> memory() const { return {}; }
    // Writes raw bytes (moved in) at an offset of a memory area (its index in memory()). Errors
    // as write_values, without Multiple. Default: fails with "protocol does not support memory
    // write".
    virtual Task<SessionResult<void>> write_memory(std::uint64_t area_index, std::uint64_t offset,
                                                   std::vector<std::uint8_t> bytes);
    // Takes leave of the device before the session is dropped (a protocol whose peer holds
    // resources for the session releases them here). The host awaits it after the last cycle,
    // bounded by the reply timeout, and drops the session either way; it never fails.
    // Default: nothing to do.
    virtual Task<void> close();
};

using IoSessionPtr = std::unique_ptr<IoSession>;

// Clients a simulator serves at once, unless it declares fewer or more. A newcomer past it is not
// refused: the host stops accepting, so the peer waits in the listen backlog (its connect
// completes, its first request is answered) until a client leaves, or until a client that has
// sent nothing since it connected (a few seconds) gives its place up to it. Well above the
// 200 clients at once that a bench of our own runs against every simulator.
inline constexpr std::size_t kSimulatorMaxClients = 1000;
// A client of a polled protocol that has sent nothing for this long has gone without closing:
// the host drops it, so that such clients cannot keep places and descriptors for ever.
inline constexpr Duration kSimulatorIdle = std::chrono::minutes(5);

// How the host keeps the clients of a simulator on a server transport. Each simulator declares
// what its protocol does; the host applies it as declared.
struct ClientRules {
    // Clients served at once (see kSimulatorMaxClients for what a peer past it gets).
    std::size_t max_clients = kSimulatorMaxClients;
    // A client that sends nothing for this long is dropped; none when the protocol keeps quiet
    // clients (it ends them by a rule of its own, or its clients only listen).
    std::optional<Duration> idle = kSimulatorIdle;
    // The protocol's clients may never send anything (they only listen): a client that has sent
    // nothing is still a client and keeps its place when every place is taken.
    bool listening_clients = false;
    // The protocol's clients send frames that get no answer (acknowledgements of what we sent
    // them). A client whose transport holds its next write until its last one is acknowledged
    // (Nagle's rule, which most clients leave on) waits for our transport's acknowledgement of
    // such a frame, and that leaves when the simulator reads the frame; the host then serves the
    // simulator on a thread that, while a client sends back to back, looks for its next frame a
    // moment before it sleeps, so the read needs no wake-up (a busy core while the client sends
    // back to back). A request/response protocol's answer carries that acknowledgement, and its
    // clients are best served by a thread woken on the client's own CPU: off for them.
    bool unanswered_frames = false;
};

// A device simulator made by IoSystem::create_server. Shared by the host's server task and one
// task per client, so every operation may run at the same time as any other: an implementation
// guards its simulated state itself. It lives while any of those tasks holds it.
class DeviceServer {
public:
    virtual ~DeviceServer() = default;

    // Serves one client (its link moved in) until the link ends: the peer closed or vanished, a
    // read or write failed, or a request could not be understood beyond recovery. Has no
    // result: a client's failure ends only that client's service, never the simulator's.
    // Cancelled when the host stops; the link is then dropped with the task. A quiet client (the host's own view through the in-process link) is
    // neither counted nor recorded in the RequestLog.
    // Runs where it is awaited, which must be a serial executor (a strand, or a context run by one
    // thread) that the service is also cancelled on.
    virtual Task<void> serve(CommPtr link, bool quiet) = 0;
    // serve() as the host runs it: awaited on `strand`, which the host made for this one client
    // and cancels the service on. A simulator whose service is several tasks at once (the MQTT
    // broker) starts them all on it: they share the client's state without locks, and no
    // cancellation is handed from one executor to another (such a hand-over can arrive after the
    // task it was meant for has ended). Default: serve(link, quiet), one task where it is awaited.
    virtual Task<void> serve_on(Executor strand, CommPtr link, bool quiet) {
        (void)strand;
        return serve(std::move(link), quiet);
    }
    // How many clients the host serves at once and when it drops a quiet one. Default: up to
    // kSimulatorMaxClients, dropped after kSimulatorIdle without a byte.
    virtual ClientRules client_rules() const { return {}; }
    // Serves a datagram endpoint until it closes or the task is cancelled. Default: releases the
    // datagram and completes at once.
    virtual Task<void> serve_datagram(DatagramPtr datagram);
    // The values of all simulated variables (synchronous, never waits on a client).
    virtual std::vector<ValueUpdate> read_values() = 0;
    // Sets one simulated variable as a client write would. Errors: a SessionError whose text
    // says why (an unknown name, a value the variable cannot hold).
    virtual SessionResult<void> write_value(const WriteRequest& write) = 0;
};

using DeviceServerPtr = std::shared_ptr<DeviceServer>;

// The stateless descriptor of one protocol driver, a process-wide singleton held by the registry.
// Every operation may be called from any thread at the same time. The opening operations take
// what they are given (moved in) and release it when they fail.
//
// What the host does with an opening failure: it shows the error's text as the connection's
// Error status and tries again after 5 s, until the user stops the connection; a create_server
// failure ends the connection at once.
// The ports a new connection of a driver starts on over one transport: the protocol's registered
// port, and that of its secured form where the driver has one, chosen by the boolean setting
// `tls_setting` (a protocol setting, or the transport's own "tls" switch).
struct DefaultPorts {
    std::uint16_t plain = 0;
    std::optional<std::uint16_t> tls = std::nullopt;
    std::string_view tls_setting = "tls";
};

class IoSystem {
public:
    virtual ~IoSystem() = default;

    virtual IoKind kind() const = 0;
    // The display name and registry key ("Modbus").
    virtual std::string_view io_type() const = 0;
    virtual std::string_view settings_view_id() const = 0;
    // The transport of a new connection, and every transport the driver can run on, in
    // preference order (possibly none).
    virtual CommType default_comm_type() const = 0;
    virtual std::vector<CommType> supported_comm_types() const = 0;
    // A new settings object with the driver's defaults.
    virtual IoSettings default_settings() const = 0;
    virtual bool supports_memory() const { return false; }
    virtual bool supports_memory_write() const { return false; }
    virtual std::vector<FieldDescriptor> variable_fields() const = 0;
    virtual std::vector<FieldDescriptor> settings_fields() const = 0;
    // The protocol settings a connection over `type` reads; a simulator may read fewer than a
    // client. Default: settings_fields().
    virtual std::vector<FieldDescriptor> settings_fields_for(CommType) const { return settings_fields(); }
    // The ports a new connection over `type` starts on; none where the transport's own default
    // serves (a serial line, a link the driver opens itself, a protocol without a port of its
    // own). Default: none.
    virtual std::optional<DefaultPorts> default_ports(CommType) const { return std::nullopt; }
    // How long a reply may take; none (or zero) means no timeout. With one, the host wraps a
    // client link in a DeadlineComm: a reply that takes longer fails with CommError::Timeout.
    virtual std::optional<Duration> reply_timeout(const IoConfig&) const { return std::nullopt; }
    // True when a reply timeout leaves the link open (a serial line where a silent device is no
    // broken link); otherwise the timeout closes it. Default: false.
    virtual bool keep_comm_on_timeout(const IoConfig&) const { return false; }
    // Opens a session on a connected stream link (moved in), talking to the device as far as
    // the protocol needs before it can poll. Errors: a CommError of the link, or a Message for a
    // device or configuration refusal. Cancelled when the user stops meanwhile; the link goes
    // with it. Default: releases the link, fails with "protocol has no session builder".
    virtual Task<SessionResult<IoSessionPtr>> open_session(CommPtr link, IoConfig config) const;
    // The same on a datagram endpoint. Default: releases the datagram, fails with "protocol has
    // no datagram transport".
    virtual Task<SessionResult<IoSessionPtr>> open_datagram_session(DatagramPtr datagram, IoConfig config) const;
    // True for a driver that opens its own transport (it then gets open_own_session).
    virtual bool manages_own_transport() const { return false; }
    // Default: fails with "protocol does not manage its own transport".
    virtual Task<SessionResult<IoSessionPtr>> open_own_session(IoConfig config) const;
    // Makes the simulator of a server connection, sharing the request log. Synchronous; fails
    // only on a configuration it cannot simulate. Default: releases its share of the log, fails
    // with "protocol has no server".
    virtual SessionResult<DeviceServerPtr> create_server(const IoConfig& config, RequestLogPtr log) const;

    // The data type a new variable starts with: the one that reads the device's value as the
    // protocol carries it into the memory image (a Modbus register, which the image holds low
    // byte first, reads as "Int16 LittleEndian"; a coil as "Bool"). A rule applies where the
    // variable's address field `field` holds `value` (compared without case, trimmed); the rule
    // without a field serves every other variable. Stored variables keep the type they have.
    struct NewVariableType {
        std::string field;
        std::string value;
        std::string type_name;
        std::uint32_t size_in_bits = 0;
        friend bool operator==(const NewVariableType&, const NewVariableType&) = default;
    };
    // The rules: the first rule with a field that applies wins, else the rule without one.
    // Default: one rule, "UTF-8" (the value as the text it was sent as), for drivers whose values
    // arrive formatted rather than as bytes of an image.
    virtual std::vector<NewVariableType> new_variable_types() const;
    // A rule for `type_name` with the size its data type has (0 for a type of variable length);
    // `field` and `value` empty for the rule of every variable.
    static NewVariableType new_variable_type(std::string_view type_name, std::string_view field = {},
                                             std::string_view value = {});
    // The type a new variable with these address fields starts with: the first rule that applies,
    // none when no rule does.
    std::optional<NewVariableType> new_variable_type_for(const TextMap& parameters) const;
};

}  // namespace wb
