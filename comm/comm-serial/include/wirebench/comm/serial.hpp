#pragma once
// The serial line transport: a byte stream on a serial port (RS-232/RS-485), used the same way
// whether the program is the master or the simulated device on the line.
//
// Port names are device paths; a name without "/" is taken under /dev/ ("ttyUSB0" opens
// /dev/ttyUSB0). The port must be a character device and is opened exclusively: a second opener,
// in this process or another, is refused with "Device or resource busy".

#include "wirebench/core/comm.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace wb::comm {

enum class SerialParity : std::uint8_t { None = 0, Odd = 1, Even = 2 };
enum class SerialDataBits : std::uint8_t { Five = 0, Six = 1, Seven = 2, Eight = 3 };

class CommSerialFactory final : public CommFactory {
public:
    CommType comm_type() const override { return CommType::Serial; }
    std::string_view view_id() const override { return "comm.serial"; }
    bool is_server() const override { return false; }
    // port "", baudRate 9600, dataBits 8, parity "None", stopBits 1, whatever the protocol.
    nlohmann::json default_settings(std::string_view io_type) const override;
    // `port` (non-empty) and `baudRate` (1 to 4294967295) are required; `dataBits` 5, 6 or 7
    // select those sizes and anything else eight; `parity` exactly "Odd" or "Even", anything
    // else none; `stopBits` exactly 2 selects two. Failures are CommError::InvalidSetting.
    CommResult<CommConnectorPtr> create_connector(const nlohmann::json& settings, CommLogPtr log) const override;
    // The server side of a line (the simulator on "serverMode"): reads the settings as
    // create_connector does and opens the port at once, failing as connect does. The line is the
    // only client: the first accept hands it out, a later one fails with CommError::Io "serial
    // line already handed out". port() is 0.
    Task<CommResult<CommListenerPtr>> listen(nlohmann::json settings, CommLogPtr log) const override;
};

// The serial-line factory the registry lists (one per process).
const CommSerialFactory& serial_factory();

class CommSerialConnector final : public CommConnector {
public:
    CommSerialConnector(std::string port, std::uint32_t baud_rate, bool two_stop_bits, SerialParity parity,
                        SerialDataBits data_bits, CommLogPtr log);

    const std::string& port() const { return port_; }
    std::uint32_t baud_rate() const { return baud_rate_; }
    bool two_stop_bits() const { return two_stop_bits_; }
    SerialParity parity() const { return parity_; }
    SerialDataBits data_bits() const { return data_bits_; }

    // Opens the port, puts it in raw mode with the line settings (no flow control, DTR and RTS
    // low) and yields a SerialComm; CommError::ConnectionFailed with the system's message
    // otherwise. Never suspends.
    Task<CommResult<CommPtr>> connect() override;

private:
    std::string port_;
    std::uint32_t baud_rate_;
    bool two_stop_bits_;
    SerialParity parity_;
    SerialDataBits data_bits_;
    CommLogPtr log_;
};

// The open port. Reads, writes and discards hold one asynchronous mutex for their whole duration
// (a write waits while a read waits for data). The first I/O failure or the end of the stream
// closes the link; a closed link reads 0, refuses writes with "link closed" and discards nothing.
// The port itself is released when the link is destroyed, with its exclusive mode cleared, so
// that any user or program may open it again.
class SerialComm final : public Comm {
public:
    struct Port;  // the open descriptor behind its mutex
    SerialComm(std::shared_ptr<Port> port, CommLogPtr log);
    ~SerialComm() override;

    Task<CommResult<std::size_t>> read(std::span<std::uint8_t> buf) override;
    // Success means every byte was handed to the port, not that it left the line.
    Task<CommResult<void>> write(std::span<const std::uint8_t> bytes) override;
    bool is_connected() const override { return open_->load(); }
    void close() override { open_->store(false); }
    // Drops what the port has already received, at most 32768 bytes per call; never waits for
    // more. drain_input does the same.
    Task<void> discard_input() override;

private:
    friend int serial_native_handle(const SerialComm& comm);
    std::shared_ptr<Port> port_;
    std::shared_ptr<std::atomic<bool>> open_;
    CommLogPtr log_;
};

}  // namespace wb::comm
