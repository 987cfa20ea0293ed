#pragma once
// The Linux side of a serial port: opening the device exclusively and setting the line through
// termios2, which takes any baud rate (BOTHER) and not just the fixed Bxxx list.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace wb::comm {

class SerialComm;

namespace line {

enum class Parity : std::uint8_t { None, Odd, Even };

struct Settings {
    std::uint32_t baud = 9600;
    int data_bits = 8;  // 5 to 8
    Parity parity = Parity::None;
    bool two_stop_bits = false;
};

// "ttyS0" -> "/dev/ttyS0"; a name holding "/" is a path already.
std::string device_path(std::string_view port);

// Opens a character device read/write, non-blocking, never as our controlling terminal, and
// takes it for this process alone (an advisory lock that holds even against root, plus the
// terminal's exclusive mode). The texts are the system's messages, "Device or resource busy"
// when someone else has the port.
std::expected<int, std::string> open_exclusive(const std::string& path);

// Gives up what open_exclusive took and closes the descriptor. The terminal's exclusive mode
// outlives the descriptor that set it: left set, the port could be opened again only by root.
void close_exclusive(int fd);

// Whether a terminal is in exclusive mode now (for tests).
bool is_exclusive(int fd);

// Raw mode (no echo, no line editing, no character translation), the given size, parity and
// stop bits, no flow control, receiver on, modem lines ignored; then DTR and RTS low where the
// port has them.
std::expected<void, std::string> configure(int fd, const Settings& settings);

// What the driver reports now; fails with "Invalid parity bits setting encountered" for mark or
// space parity.
std::expected<Settings, std::string> read_back(int fd);

// Drops what has already arrived without waiting: up to 64 reads of 512 bytes, stopping at the
// first read that finds nothing. `error` holds the system's message of a failing read.
struct Discarded {
    std::size_t bytes = 0;
    std::optional<std::string> error;
};
Discarded discard_waiting(int fd);

// Bytes received and not yet read (for tests and diagnostics).
std::size_t bytes_waiting(int fd);

}  // namespace line

// The descriptor of an open link (for tests).
int serial_native_handle(const SerialComm& comm);

}  // namespace wb::comm
