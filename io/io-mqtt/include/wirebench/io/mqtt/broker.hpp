#pragma once
// The MQTT broker simulator: what an MQTT connection on a server transport (TcpServer, WsServer)
// runs instead of a client session. One broker per started connection, shared by every client
// task the host starts with serve and by the host's read_values/write_value. Retained messages,
// stored sessions and the last payload of every topic live in memory only.

#include "wirebench/core/io.hpp"
#include "wirebench/core/stats.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace wb::io::mqtt {

// Connected clients at once. A client past it that still reaches the broker is answered CONNACK
// "server unavailable" (3.1.1) or "server busy" (5.0); the host keeps the rest in the listen
// backlog.
inline constexpr std::size_t kBrokerMaxClients = 1000;

class MqttBrokerServer final : public DeviceServer {
public:
    struct State;

    // From the connection's protocol settings: username/password, allowAnonymous (default
    // true), payloadFormat, and tls (TcpServer only) with tlsCertFile/tlsKeyFile/tlsClientCaFile.
    // Errors: "TLS: {}" when the TLS server configuration cannot be built.
    static SessionResult<std::shared_ptr<MqttBrokerServer>> create(const IoConfig& config, RequestLogPtr log);

    // One client's whole life at the broker: TLS (not for a quiet link), CONNECT within 10 s,
    // login, the packet loop, the will and the stored session at the end. Never fails. Its tasks
    // all run on `strand` (serve: where it is awaited).
    Task<void> serve_on(Executor strand, CommPtr link, bool quiet) override;
    Task<void> serve(CommPtr link, bool quiet) override;
    // Up to the broker's own cap of connected clients (kBrokerMaxClients); no idle rule beside the
    // protocol's: a client's keep-alive ends it after 1.5 times its interval of silence, never
    // when it asked for 0.
    ClientRules client_rules() const override;
    // One value per variable, from the last payload published on exactly its topic.
    std::vector<ValueUpdate> read_values() override;
    // Publishes the encoded value on the variable's topic, QoS 0, retained. Errors: "cannot
    // encode write for '{}'". An unknown name or an empty topic does nothing.
    SessionResult<void> write_value(const WriteRequest& write) override;

    // Routes one publication: the retained table, the last payloads, the queues of stored
    // sessions (QoS 1 and 2 only) and every connected client. Never waits: a connected
    // subscriber whose mailbox is full loses it (counted in dropped_count).
    void publish(std::string_view topic, std::span<const std::uint8_t> payload, std::uint8_t qos, bool retain);

    // What the tables hold (for tests and the host's view).
    std::size_t retained_count() const;
    std::size_t stored_session_count() const;
    // Connected clients counted against the cap (quiet links are not), and client ids in the
    // table of connected ids.
    std::size_t client_count() const;
    std::size_t connected_id_count() const;
    // Messages dropped for connected subscribers that stopped taking them; each drop also goes
    // to the request log ("lost {} messages", at most once a second per subscriber).
    std::uint64_t dropped_count() const;

    explicit MqttBrokerServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<State> state_;
};

}  // namespace wb::io::mqtt
