/*
 * Answers Modbus requests out of memory kept in a sparse, paged store. modbus_sim_handle checks a
 * request's data, reads or writes the store and returns either reply data or an exception code,
 * with a record of the memory it touched; modbus_sim_log_row turns that answer into a log row. The
 * store holds one byte per coil or input and two per register, low byte first, while requests
 * carry packed bits and registers high byte first, so helpers convert both ways. read_image and
 * write_image lock the store themselves; the other store methods and modbus_sim_handle do not, so
 * their caller must hold the mutex.
 */
#include "sim/modbus_sim.hpp"

#include "wirebench/core/bytes.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace wb::io::modbus {

namespace {

constexpr std::uint8_t kIllegalFunction = 1;
constexpr std::uint8_t kIllegalDataValue = 3;

// Data and records stay empty, so a refused request is logged without any memory fields.
PduAnswer refuse(std::uint8_t code) {
    PduAnswer a;
    a.exception = code;
    return a;
}

// Direction is 0 for a read, 1 for a write and 2 for both at once, which modbus_sim_log_row uses
// as an index. Start and count are in bits or registers, not in bytes of the store.
RequestRecord record(std::uint8_t direction, ModbusArea area, std::uint64_t start, std::uint64_t count,
                     std::optional<std::vector<std::uint8_t>> payload = std::nullopt) {
    RequestRecord r;
    r.direction = direction;
    r.area = area;
    r.start = start;
    r.count = count;
    r.payload = std::move(payload);
    return r;
}

// Appends in wire order, high byte first.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// The caller must have checked that `d` holds from + n bytes.
std::vector<std::uint8_t> copy(std::span<const std::uint8_t> d, std::size_t from, std::size_t n) {
    return std::vector<std::uint8_t>(d.begin() + static_cast<std::ptrdiff_t>(from),
                                     d.begin() + static_cast<std::ptrdiff_t>(from + n));
}

// Appends the byte count and then the bits, packed from the lowest bit up. Ten bits take two
// bytes, and the tenth (j = 9) becomes bit 1 of the second. The caller must keep q within
// kMaxReadBits, the size of the buffer.
void read_bits(const ModbusStore& store, ModbusArea area, std::uint8_t slave, std::uint16_t start, std::uint16_t q,
               std::vector<std::uint8_t>& out) {
    std::array<std::uint8_t, kMaxReadBits> raw{};
    store.read(area, slave, start, std::span<std::uint8_t>(raw.data(), q));
    out.push_back(static_cast<std::uint8_t>((q + 7) / 8));
    const std::size_t at = out.size();
    out.resize(at + (q + 7) / 8, 0);
    for (std::size_t j = 0; j < q; ++j)
        if (raw[j] != 0) out[at + j / 8] |= static_cast<std::uint8_t>(1u << (j % 8));
}

void read_registers(const ModbusStore& store, ModbusArea area, std::uint8_t slave, std::uint16_t start,
                    std::uint16_t q, std::vector<std::uint8_t>& out) {
    std::array<std::uint8_t, 2 * kMaxReadRegisters> raw{};
    // Register 5 is bytes 10 and 11 of the store, so the address is doubled in 64 bits.
    store.read(area, slave, 2 * std::uint64_t{start}, std::span<std::uint8_t>(raw.data(), 2 * std::size_t{q}));
    out.push_back(static_cast<std::uint8_t>(2 * q));
    for (std::size_t r = 0; r < q; ++r) {
        // The store has the low byte first: 0x1234 lies there as 34 12 and is sent as 12 34.
        out.push_back(raw[2 * r + 1]);
        out.push_back(raw[2 * r]);
    }
}

// Register values as they travel (high byte first) into the store (low byte first).
void write_registers(ModbusStore& store, std::uint8_t slave, std::uint16_t start, std::span<const std::uint8_t> wire) {
    // Callers limit the quantity before they get here; the buffer has room for the largest
    // register read, which also covers the writes.
    std::array<std::uint8_t, 2 * kMaxReadRegisters> raw{};
    const std::size_t n = wire.size() / 2;
    for (std::size_t r = 0; r < n; ++r) {
        raw[2 * r] = wire[2 * r + 1];
        raw[2 * r + 1] = wire[2 * r];
    }
    store.write(ModbusArea::HoldingRegister, slave, 2 * std::uint64_t{start},
                std::span<const std::uint8_t>(raw.data(), 2 * n));
}

// Answers by the sub-function in the first two bytes, which the caller has checked are there. Most
// cases also demand an exact number of bytes after it.
PduAnswer diagnostics(std::span<const std::uint8_t> d) {
    const std::uint16_t sub = static_cast<std::uint16_t>(d[0] << 8 | d[1]);
    const std::size_t extra = d.size() - 2;
    PduAnswer a;
    auto echo = [&] { a.data.assign(d.begin(), d.end()); };
    // Repeats the sub-function, followed by a value of zero.
    auto zero_counter = [&] {
        put16(a.data, sub);
        put16(a.data, 0);
    };
    switch (sub) {
    case 0: echo(); return a;
    case 1: {
        // Only the values 0x0000 and 0xFF00 are accepted.
        const bool ok = extra == 2 && ((d[2] == 0 && d[3] == 0) || (d[2] == 0xFF && d[3] == 0));
        if (!ok) return refuse(kIllegalDataValue);
        echo();
        return a;
    }
    case 2:
        if (extra != 2) return refuse(kIllegalDataValue);
        zero_counter();
        return a;
    case 3:
        if (extra != 1) return refuse(kIllegalDataValue);
        echo();
        return a;
    case 4:
        if (extra != 2) return refuse(kIllegalDataValue);
        put16(a.data, sub);
        return a;
    case 10:
    case 20:
        if (extra != 2) return refuse(kIllegalDataValue);
        echo();
        return a;
    default:
        // These report zero because the simulator counts nothing.
        if (sub >= 11 && sub <= 18) {
            if (extra != 2) return refuse(kIllegalDataValue);
            zero_counter();
            return a;
        }
        return refuse(kIllegalFunction);
    }
}

// Reads d[0] to d[2] unchecked, so the caller must pass at least three bytes.
PduAnswer device_identification(std::span<const std::uint8_t> d, const ServerIdentity& id) {
    if (d[0] != 14) return refuse(kIllegalFunction);
    const std::uint8_t read_code = d[1];
    if (read_code < 1 || read_code > 4) return refuse(kIllegalDataValue);
    const std::uint8_t object = d[2];
    // An object number above 2 leaves this empty and is still answered, with length 0.
    std::string value;
    if (object == 0) value = id.vendor;
    if (object == 1) value = id.product;
    if (object == 2) value = fmt::format("{}.{}", id.major, id.minor);
    // The length is sent in a single byte, so the text has to be cut before it is cast.
    if (value.size() > 200) value.resize(200);
    PduAnswer a;
    // The last three entries before the text are a single object's count, number and length.
    a.data = {14, read_code, 0x01, 0x00, object, 1, object, static_cast<std::uint8_t>(value.size())};
    a.data.insert(a.data.end(), value.begin(), value.end());
    return a;
}

}  // namespace

// --- Store ------------------------------------------------------------------------------------

ModbusStore::ModbusStore() = default;
ModbusStore::~ModbusStore() = default;

// Returns null when nothing has created the page; read takes that as zeros. Each pair of area and
// slave has its own table: area value 2 with slave 5 is slot 2 * 256 + 5 = 517.
const ModbusStore::Page* ModbusStore::find_page(ModbusArea area, std::uint8_t slave, std::uint64_t page) const {
    const auto& table = tables_[static_cast<std::size_t>(area) * 256 + slave];
    if (!table) return nullptr;
    auto it = table->pages.find(page);
    return it == table->pages.end() ? nullptr : it->second.get();
}

// Creates the table and a zeroed page when they are missing, so it should be called only when
// there is something to store.
ModbusStore::Page& ModbusStore::page_for_write(ModbusArea area, std::uint8_t slave, std::uint64_t page) {
    auto& table = tables_[static_cast<std::size_t>(area) * 256 + slave];
    if (!table) table = std::make_unique<Table>();
    // The lookup inserts an empty entry for an unknown page, which the next line fills.
    auto& p = table->pages[page];
    if (!p) p = std::make_unique<Page>(Page{});
    return *p;
}

// Copies piece by piece, each ending at a page border at the latest. Five bytes that start two
// before a border take two from the first page and three from the next. The address is in store
// bytes, so for bit areas it is the bit number.
void ModbusStore::read(ModbusArea area, std::uint8_t slave, std::uint64_t address, std::span<std::uint8_t> out) const {
    std::size_t done = 0;
    while (done < out.size()) {
        const std::uint64_t at = address + done;
        const std::uint64_t in_page = at % kPage;
        const std::size_t n = std::min<std::size_t>(out.size() - done, kPage - in_page);
        const Page* p = find_page(area, slave, at / kPage);
        if (p) {
            std::copy_n(p->begin() + static_cast<std::ptrdiff_t>(in_page), n, out.begin() + static_cast<std::ptrdiff_t>(done));
        } else {
            std::fill_n(out.begin() + static_cast<std::ptrdiff_t>(done), n, 0);
        }
        done += n;
    }
}

void ModbusStore::write(ModbusArea area, std::uint8_t slave, std::uint64_t address,
                        std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const std::uint64_t at = address + done;
        const std::uint64_t in_page = at % kPage;
        const std::size_t n = std::min<std::size_t>(bytes.size() - done, kPage - in_page);
        const auto part = bytes.subspan(done, n);
        // Zeros into memory that was never written change nothing.
        const bool all_zero = std::all_of(part.begin(), part.end(), [](std::uint8_t b) { return b == 0; });
        // A page that already exists must take the zeros too, or old values would survive.
        if (!all_zero || find_page(area, slave, at / kPage)) {
            Page& p = page_for_write(area, slave, at / kPage);
            std::copy(part.begin(), part.end(), p.begin() + static_cast<std::ptrdiff_t>(in_page));
        }
        done += n;
    }
}

std::uint8_t ModbusStore::get(ModbusArea area, std::uint8_t slave, std::uint64_t address) const {
    std::uint8_t b = 0;
    read(area, slave, address, std::span<std::uint8_t>(&b, 1));
    return b;
}

void ModbusStore::set(ModbusArea area, std::uint8_t slave, std::uint64_t address, std::uint8_t value) {
    write(area, slave, address, std::span<const std::uint8_t>(&value, 1));
}

// Returns `count` bytes in the layout of the read planner, where bit areas are packed eight to a
// byte. Takes the lock itself, so the whole span comes from one moment.
std::vector<std::uint8_t> ModbusStore::read_image(ModbusArea area, std::uint8_t slave, std::uint64_t start,
                                                  std::uint64_t count) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(count), 0);
    std::lock_guard lock(mutex);
    if (!is_bit_area(area)) {
        read(area, slave, start, out);
        return out;
    }
    std::vector<std::uint8_t> bits(out.size() * 8);
    // Byte 3 of the image is bits 24 to 31, each a byte of its own in the store.
    read(area, slave, start * 8, bits);
    for (std::size_t i = 0; i < bits.size(); ++i)
        if (bits[i] != 0) out[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    return out;
}

// The reverse of read_image. In bit areas all eight bits of every given byte are written, so a
// caller that wants to change one bit must supply the current state of the others.
void ModbusStore::write_image(ModbusArea area, std::uint8_t slave, std::uint64_t start,
                              std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex);
    if (!is_bit_area(area)) {
        write(area, slave, start, bytes);
        return;
    }
    std::vector<std::uint8_t> bits(bytes.size() * 8);
    // Spreads each byte from its lowest bit up: i = 9 takes bit 1 of the second byte.
    for (std::size_t i = 0; i < bits.size(); ++i) bits[i] = (bytes[i / 8] >> (i % 8)) & 1;
    write(area, slave, start * 8, bits);
}

// --- Requests ---------------------------------------------------------------------------------

PduAnswer modbus_sim_handle(ModbusStore& store, std::uint8_t slave, std::uint8_t function,
                            std::span<const std::uint8_t> d, const ServerIdentity& identity) {
    ByteReader r(d);
    PduAnswer a;
    switch (function) {
    case 1:
    case 2: {
        if (d.size() < 4) return refuse(kIllegalDataValue);
        const std::uint16_t start = r.u16be();
        const std::uint16_t q = r.u16be();
        // The upper limit also protects the fixed buffer in read_bits.
        if (q < 1 || q > kMaxReadBits) return refuse(kIllegalDataValue);
        const ModbusArea area = function == 1 ? ModbusArea::Coil : ModbusArea::DiscreteInput;
        read_bits(store, area, slave, start, q, a.data);
        a.records.push_back(record(0, area, start, q));
        return a;
    }
    case 3:
    case 4: {
        if (d.size() < 4) return refuse(kIllegalDataValue);
        const std::uint16_t start = r.u16be();
        const std::uint16_t q = r.u16be();
        if (q < 1 || q > kMaxReadRegisters) return refuse(kIllegalDataValue);
        const ModbusArea area = function == 3 ? ModbusArea::HoldingRegister : ModbusArea::InputRegister;
        read_registers(store, area, slave, start, q, a.data);
        a.records.push_back(record(0, area, start, q));
        return a;
    }
    case 5: {
        if (d.size() < 4) return refuse(kIllegalDataValue);
        const std::uint16_t address = r.u16be();
        const std::uint16_t value = r.u16be();
        // The store holds 0 or 1 for a coil, whatever value was sent. The record below keeps the
        // bytes as they arrived.
        store.set(ModbusArea::Coil, slave, address, value != 0 ? 1 : 0);
        put16(a.data, address);
        put16(a.data, value != 0 ? 0xFF00 : 0x0000);
        a.records.push_back(record(1, ModbusArea::Coil, address, 1, copy(d, 2, 2)));
        return a;
    }
    case 6: {
        if (d.size() < 4) return refuse(kIllegalDataValue);
        const std::uint16_t address = r.u16be();
        write_registers(store, slave, address, d.subspan(2, 2));
        // The reply repeats the address and value of the request.
        a.data.assign(d.begin(), d.begin() + 4);
        a.records.push_back(record(1, ModbusArea::HoldingRegister, address, 1, copy(d, 2, 2)));
        return a;
    }
    case 7: a.data.push_back(0x00); return a;
    case 8:
        if (d.size() < 2) return refuse(kIllegalDataValue);
        return diagnostics(d);
    case 11:
        put16(a.data, 0);
        put16(a.data, 0);
        return a;
    case 15: {
        if (d.size() < 5) return refuse(kIllegalDataValue);
        const std::uint16_t start = r.u16be();
        const std::uint16_t q = r.u16be();
        const std::uint8_t count = r.u8();
        // Rounded up to whole bytes: 10 coils need 2. The count in the request has to agree
        // exactly, and that many bytes must really be there.
        const std::size_t bytes = (std::size_t{q} + 7) / 8;
        if (q < 1 || q > kMaxWriteBits || count != bytes || d.size() < 5 + bytes) return refuse(kIllegalDataValue);
        std::array<std::uint8_t, kMaxWriteBits> bits{};
        // Unpacks from the lowest bit: coil j = 9 comes from bit 1 of d[6]. Unused bits of the
        // last byte are left out.
        for (std::size_t j = 0; j < q; ++j) bits[j] = (d[5 + j / 8] >> (j % 8)) & 1;
        store.write(ModbusArea::Coil, slave, start, std::span<const std::uint8_t>(bits.data(), q));
        put16(a.data, start);
        put16(a.data, q);
        a.records.push_back(record(1, ModbusArea::Coil, start, q, copy(d, 5, bytes)));
        return a;
    }
    case 16: {
        if (d.size() < 5) return refuse(kIllegalDataValue);
        const std::uint16_t start = r.u16be();
        const std::uint16_t q = r.u16be();
        const std::uint8_t count = r.u8();
        // Computed in size_t and compared with the one-byte count, so a quantity too large for
        // that byte cannot match by wrapping.
        const std::size_t bytes = 2 * std::size_t{q};
        if (q < 1 || q > kMaxWriteRegisters || count != bytes || d.size() < 5 + bytes) return refuse(kIllegalDataValue);
        write_registers(store, slave, start, d.subspan(5, bytes));
        put16(a.data, start);
        put16(a.data, q);
        a.records.push_back(record(1, ModbusArea::HoldingRegister, start, q, copy(d, 5, bytes)));
        return a;
    }
    case 17:
        // The leading 3 is the number of bytes that follow.
        a.data = {3, identity.major, identity.minor, 0xFF};
        return a;
    case 22: {
        if (d.size() < 6) return refuse(kIllegalDataValue);
        const std::uint16_t ref = r.u16be();
        const std::uint16_t and_mask = r.u16be();
        const std::uint16_t or_mask = r.u16be();
        // The register's low byte is at 2 * ref and its high byte right after it. The steps from
        // here to the second set read, change and write back, so the lock must be held across
        // them.
        const std::uint64_t at = 2 * std::uint64_t{ref};
        const auto current =
            static_cast<std::uint16_t>(store.get(ModbusArea::HoldingRegister, slave, at + 1) << 8 |
                                       store.get(ModbusArea::HoldingRegister, slave, at));
        // Bits set in and_mask keep their value, the others come from or_mask: 0x1234 with masks
        // 0xFF00 and 0x0056 becomes 0x1256.
        const auto next = static_cast<std::uint16_t>((current & and_mask) | (or_mask & ~and_mask));
        store.set(ModbusArea::HoldingRegister, slave, at, static_cast<std::uint8_t>(next));
        store.set(ModbusArea::HoldingRegister, slave, at + 1, static_cast<std::uint8_t>(next >> 8));
        a.data.assign(d.begin(), d.begin() + 6);
        // A single record stands for both the read and the write; its payload is the two masks.
        a.records.push_back(record(2, ModbusArea::HoldingRegister, ref, 1, copy(d, 2, 4)));
        return a;
    }
    case 23: {
        if (d.size() < 9) return refuse(kIllegalDataValue);
        const std::uint16_t read_start = r.u16be();
        const std::uint16_t read_q = r.u16be();
        const std::uint16_t write_start = r.u16be();
        const std::uint16_t write_q = r.u16be();
        const std::uint8_t count = r.u8();
        const std::size_t bytes = 2 * std::size_t{write_q};
        if (read_q < 1 || read_q > kMaxReadRegisters || write_q < 1 || write_q > 121 || count != bytes ||
            d.size() < 9 + bytes)
            return refuse(kIllegalDataValue);
        // The write comes first, so a read of the same registers returns the new values.
        write_registers(store, slave, write_start, d.subspan(9, bytes));
        read_registers(store, ModbusArea::HoldingRegister, slave, read_start, read_q, a.data);
        // The read record must stay first: the log row takes Address from the first record and
        // WriteAddress from the second.
        a.records.push_back(record(0, ModbusArea::HoldingRegister, read_start, read_q));
        a.records.push_back(record(1, ModbusArea::HoldingRegister, write_start, write_q, copy(d, 9, bytes)));
        return a;
    }
    case 24:
        if (d.size() < 2) return refuse(kIllegalDataValue);
        put16(a.data, 2);
        put16(a.data, 0);
        return a;
    case 43:
        // device_identification reads three bytes without checking.
        if (d.size() < 3) return refuse(kIllegalDataValue);
        return device_identification(d, identity);
    default: return refuse(kIllegalFunction);
    }
}

// Builds a flat list in which names and texts alternate, so entries must be added in pairs. The
// fields on the request come first, then the gate's mark, then the fields on memory.
std::vector<std::string> modbus_sim_log_row(std::uint8_t unit, std::uint8_t store_slave, std::uint8_t function,
                                            std::size_t request_length, std::size_t response_length,
                                            const PduAnswer& answer, const ReplyGate& gate) {
    std::vector<std::string> row;
    auto add = [&row](std::string name, std::string text) {
        row.push_back(std::move(name));
        row.push_back(std::move(text));
    };
    add("SlaveId", std::to_string(unit));
    add("Function", fmt::format("0x{:02X}", function));
    add("ReqLen", std::to_string(request_length));
    add("RespLen", std::to_string(response_length));
    if (answer.exception != 0)
        add("Error", answer.exception == kIllegalFunction ? "IllegalFunction" : "IllegalDataValue");
    gate.mark(row);
    // Refused requests and functions that touch no registers or bits end here.
    if (answer.records.empty()) return row;
    const RequestRecord& first = answer.records.front();
    bool mixed = false;
    // A read together with a write, as function 23 records them, is shown as RW.
    for (const auto& rec : answer.records) mixed = mixed || rec.direction != first.direction;
    static constexpr const char* kDir[] = {"R", "W", "RW"};
    add("Dir", mixed ? "RW" : kDir[std::min<std::uint8_t>(first.direction, 2)]);
    // The slave whose memory was used, which differs from the unit in the request when slave ids
    // are ignored.
    add("Key", fmt::format("S{} {}", store_slave, area_name(first.area)));
    add("Address", std::to_string(first.start));
    add("Count", std::to_string(first.count));
    if (answer.records.size() > 1) {
        add("WriteAddress", std::to_string(answer.records[1].start));
        add("WriteCount", std::to_string(answer.records[1].count));
    }
    // Logs the first payload found. Read records have none, so for function 23 this is the written
    // data.
    for (const auto& rec : answer.records) {
        if (!rec.payload) continue;
        const auto& p = *rec.payload;
        std::string text;
        // At most 64 bytes are printed; a payload of 100 shows the first 64 and an ellipsis.
        const std::size_t shown = std::min<std::size_t>(p.size(), 64);
        for (std::size_t i = 0; i < shown; ++i) {
            if (i > 0) text += ' ';
            text += fmt::format("{:02X}", p[i]);
        }
        if (p.size() > 64) text += "\u2026";
        add("Payload", std::move(text));
        break;
    }
    return row;
}

}  // namespace wb::io::modbus
