#pragma once
// The Barcode simulator: plays a scanner. Every value the host writes becomes a code that all
// connected clients receive as one CR LF ended line; what clients send is read and dropped, so a
// client that hangs up is noticed at once.

#include "targets.hpp"
#include "wirebench/core/async.hpp"
#include "wirebench/core/io.hpp"

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace wb::io::barcode {

class BarcodeServer final : public DeviceServer {
public:
    // A client that falls this many codes behind loses the oldest ones.
    static constexpr std::size_t kChannelSlots = 64;
    static constexpr std::size_t kReadSize = 256;

    BarcodeServer(const IoConfig& config, RequestLogPtr log);

    // Sends every code written from now on to the link until the link ends or fails. `internal`
    // is the host's own monitor link: its codes are not logged. Clients are counted by the host
    // that accepted them, not here.
    Task<void> serve(CommPtr link, bool internal) override;
    // A scanner's clients only listen: one that never sent a byte is a client as any other, with
    // no idle rule.
    ClientRules client_rules() const override {
        ClientRules rules;
        rules.idle = std::nullopt;
        rules.listening_clients = true;
        return rules;
    }
    // Per target: the last code, or whether the last code is its match code.
    std::vector<ValueUpdate> read_values() override;
    // Sends a code: a match target's code when the value reads true (nothing when false), else
    // the value's text. Fails with "cannot write {} as a bool" for a match target whose value has
    // no truth reading. A code is sent as ISO-8859-1, as a scanner does; one that holds CR or LF
    // (it would be several scans) or a character beyond U+00FF is refused.
    SessionResult<void> write_value(const WriteRequest& write) override;

    std::size_t subscriber_count() const { return channel_.receiver_count(); }

private:
    std::vector<BarcodeTarget> targets_;
    Broadcast<std::string> channel_{kChannelSlots};
    mutable std::mutex last_mutex_;
    std::optional<std::string> last_;
    RequestLogPtr log_;
};

std::shared_ptr<BarcodeServer> barcode_create_server(const IoConfig& config, RequestLogPtr log);

}  // namespace wb::io::barcode
