#pragma once
// The simulated device memory and the answer to one request PDU, shared by every link the
// simulator serves.

#include "wirebench/core/stats.hpp"
#include "wirebench/io/modbus/frames.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace wb::io::modbus {

// The register store: per (area, slave) a sparse table of bytes that reads 0 where nothing was
// written. Bit areas hold one byte per coil or input (1 ON, 0 OFF; any non-zero reads ON);
// register areas hold register r at bytes 2r (low byte) and 2r + 1 (high byte). The caller holds
// `mutex` around every call except the two *_image operations, which take it themselves.
class ModbusStore {
public:
    ModbusStore();
    ~ModbusStore();
    ModbusStore(const ModbusStore&) = delete;
    ModbusStore& operator=(const ModbusStore&) = delete;

    std::mutex mutex;

    void read(ModbusArea area, std::uint8_t slave, std::uint64_t address, std::span<std::uint8_t> out) const;
    void write(ModbusArea area, std::uint8_t slave, std::uint64_t address, std::span<const std::uint8_t> bytes);
    std::uint8_t get(ModbusArea area, std::uint8_t slave, std::uint64_t address) const;
    void set(ModbusArea area, std::uint8_t slave, std::uint64_t address, std::uint8_t value);

    // The read plan's view (locks): `count` image bytes from image byte `start`. Bit areas pack
    // eight coils per byte, least significant bit first; register areas are the stored bytes.
    std::vector<std::uint8_t> read_image(ModbusArea area, std::uint8_t slave, std::uint64_t start, std::uint64_t count);
    // Stores image bytes at image byte `start` (bit areas: every bit of every byte).
    void write_image(ModbusArea area, std::uint8_t slave, std::uint64_t start, std::span<const std::uint8_t> bytes);

private:
    static constexpr std::size_t kPage = 256;
    using Page = std::array<std::uint8_t, kPage>;
    struct Table {
        std::unordered_map<std::uint64_t, std::unique_ptr<Page>> pages;
    };
    const Page* find_page(ModbusArea area, std::uint8_t slave, std::uint64_t page) const;
    Page& page_for_write(ModbusArea area, std::uint8_t slave, std::uint64_t page);

    std::array<std::unique_ptr<Table>, 4 * 256> tables_;
};

// What handling a request changed, for the request log.
struct RequestRecord {
    std::uint8_t direction = 0;  // 0 read, 1 write, 2 read-modify-write
    ModbusArea area = ModbusArea::HoldingRegister;
    std::uint64_t start = 0;
    std::uint64_t count = 0;
    std::optional<std::vector<std::uint8_t>> payload;
};

// The simulator's identity (function 43, and the revision of function 17).
struct ServerIdentity {
    std::string vendor = "WireBench";
    std::string product = "WireBench Modbus Server";
    std::uint8_t major = 1;
    std::uint8_t minor = 0;
};

struct PduAnswer {
    std::uint8_t exception = 0;      // 0: a normal answer
    std::vector<std::uint8_t> data;  // the answer's bytes after the function code
    std::vector<RequestRecord> records;
};

// Answers one request: `data` is everything after the function code. The caller holds the
// store's mutex. `slave` is the store's slave (0 for every request when the slave id is ignored).
PduAnswer modbus_sim_handle(ModbusStore& store, std::uint8_t slave, std::uint8_t function,
                            std::span<const std::uint8_t> data, const ServerIdentity& identity);

// The request-log row of one served request (alternating name and text cells), with the gate's
// mark of a reply held back after the error cell.
std::vector<std::string> modbus_sim_log_row(std::uint8_t unit, std::uint8_t store_slave, std::uint8_t function,
                                            std::size_t request_length, std::size_t response_length,
                                            const PduAnswer& answer, const ReplyGate& gate);

}  // namespace wb::io::modbus
