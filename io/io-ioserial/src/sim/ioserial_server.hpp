#pragma once
// The IoSerial simulator: plays a device of the line protocol for every connected client. It
// holds one value per variable of the connection, answers "LIST", takes writes from clients and
// tells every other client about them, and lets the host read and set its values.

#include "line_protocol.hpp"
#include "wirebench/core/io.hpp"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wb::io::ioserial {

struct IoSerialSimVar {
    std::string name;
    std::string value;  // always the canonical text of its type
    bool out = false;
    IoSerialType type = IoSerialType::String;
};

// The simulator's type of a variable, read from its data-type name.
IoSerialType sim_type_of(std::string_view type_name);

// Change lines wait here for a client that does not read; past this many bytes the client is
// dropped (it learns the values again with "LIST" when it comes back).
inline constexpr std::size_t kMaxOutboxBytes = 1024 * 1024;

class IoSerialServer final : public DeviceServer {
public:
    static constexpr std::size_t kReadSize = 4096;
    // How long a client's read waits before queued change lines are sent.
    static constexpr std::chrono::milliseconds kFlushInterval{20};

    // Variables whose name holds CR, LF or '=' cannot be told to a client and are left out.
    IoSerialServer(const IoConfig& config, RequestLogPtr log);

    // Serves one link until it ends, fails, or stops reading for too long. `internal` is the host's
    // own monitor link: it is always answered and never logged.
    // A client may only listen to the change lines of the others: no idle rule, and one that
    // never sent a byte is a client as any other.
    ClientRules client_rules() const override {
        ClientRules rules;
        rules.idle = std::nullopt;
        rules.listening_clients = true;
        return rules;
    }
    Task<void> serve(CommPtr link, bool internal) override;
    std::vector<ValueUpdate> read_values() override;
    // Fails with "unknown variable '{}'" or "cannot write {} as {}"; tells every client.
    SessionResult<void> write_value(const WriteRequest& write) override;

    std::size_t client_count() const;

    struct Outbox {
        std::mutex mutex;
        std::string bytes;
        bool overflowed = false;
    };

private:
    // The answer to "LIST".
    std::string list_answer() const;
    // Applies a client's "name=value"; the change line to tell the others, or empty.
    std::string apply_set(const IoSerialLine& line);
    void broadcast(const std::string& line, const Outbox* sender);
    void remove(const Outbox* outbox);

    RequestLogPtr log_;
    mutable std::mutex table_mutex_;
    std::vector<IoSerialSimVar> table_;
    mutable std::mutex clients_mutex_;
    std::vector<std::shared_ptr<Outbox>> clients_;
};

std::shared_ptr<IoSerialServer> ioserial_create_server(const IoConfig& config, RequestLogPtr log);

}  // namespace wb::io::ioserial
