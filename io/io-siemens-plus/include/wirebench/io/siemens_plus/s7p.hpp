#pragma once
// The S7p encodings: fixed-width big-endian integers, VLQ, typed values (PValue), objects
// (PObject), item addresses and the object qualifier; request and reply headers; and PlusError,
// the error of every S7 Plus operation. Pure functions over byte buffers, no I/O.

#include "wirebench/core/bytes.hpp"
#include "wirebench/core/error.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace wb::io::siemens_plus {

// ---------------------------------------------------------------------------------------------
// PlusError

struct PlusError {
    enum class Kind : std::uint8_t {
        Comm,              // "comm error: {}"
        ConnectionClosed,  // "connection closed"
        Protocol,          // "protocol error: {}"
        UnexpectedEnd,     // "unexpected end of buffer at offset {}"
        Tls,               // "tls error: {}"
    };
    Kind kind = Kind::Protocol;
    CommError comm;          // Comm
    std::string text;        // Protocol, Tls
    std::size_t offset = 0;  // UnexpectedEnd

    static PlusError from_comm(CommError e) { return {Kind::Comm, std::move(e), {}, 0}; }
    static PlusError closed() { return {Kind::ConnectionClosed, {}, {}, 0}; }
    static PlusError protocol(std::string t) { return {Kind::Protocol, {}, std::move(t), 0}; }
    static PlusError unexpected_end(std::size_t at) { return {Kind::UnexpectedEnd, {}, {}, at}; }
    static PlusError tls(std::string t) { return {Kind::Tls, {}, std::move(t), 0}; }
    friend bool operator==(const PlusError&, const PlusError&) = default;
};

std::string to_string(const PlusError& e);

template <class T>
using PlusResult = std::expected<T, PlusError>;

// ---------------------------------------------------------------------------------------------
// Types

enum class EDataType : std::uint8_t {
    Null = 0x00, Bool = 0x01, USInt = 0x02, UInt = 0x03, UDInt = 0x04, ULInt = 0x05, SInt = 0x06,
    Int = 0x07, DInt = 0x08, LInt = 0x09, Byte = 0x0A, Word = 0x0B, DWord = 0x0C, LWord = 0x0D,
    Real = 0x0E, LReal = 0x0F, Timestamp = 0x10, Timespan = 0x11, Rid = 0x12, Aid = 0x13,
    Blob = 0x14, WString = 0x15, Variant = 0x16, Struct = 0x17, S7String = 0x19,
};
// The name messages show ("Int", "Variant", ...); "0x18" style for codes without one.
std::string edatatype_name(std::uint8_t code);

enum class EDataTypeFlags : std::uint8_t { None = 0x00, Array = 0x10, AddressArray = 0x20, SparseArray = 0x40 };
std::string_view flags_name(EDataTypeFlags f);

struct PBlob {
    std::uint32_t root_id = 0;
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const PBlob&, const PBlob&) = default;
};

// Bool, UInt, Int, Real, LReal, WString, Blob.
using ScalarValue = std::variant<bool, std::uint64_t, std::int64_t, float, double, std::string, PBlob>;

struct PNull {
    friend bool operator==(PNull, PNull) = default;
};
struct PStruct {  // members are read past, not kept
    friend bool operator==(PStruct, PStruct) = default;
};
using SparseEntries = std::vector<std::pair<std::uint32_t, ScalarValue>>;
using PContent = std::variant<PNull, ScalarValue, std::vector<ScalarValue>, SparseEntries, PStruct>;

struct PValue {
    std::optional<std::vector<std::uint8_t>> raw;  // the bytes it was read from; none when built here
    PContent value = PNull{};
    EDataTypeFlags flags = EDataTypeFlags::None;
    std::uint8_t type = 0;  // EDataType code
    friend bool operator==(const PValue&, const PValue&) = default;
};

struct PObject {
    std::uint32_t relation_id = 0;
    std::uint32_t class_id = 0;
    std::uint32_t class_flags = 0;
    std::uint32_t attribute_id = 0;
    std::vector<std::pair<std::uint32_t, PValue>> attributes;
    std::vector<PObject> children;
    friend bool operator==(const PObject&, const PObject&) = default;
};

struct ItemAddress {
    std::uint32_t symbol_crc = 0;
    std::uint32_t area = 0;
    std::uint32_t sub_area = 0;
    std::vector<std::uint32_t> lids;
    friend bool operator==(const ItemAddress&, const ItemAddress&) = default;
};

struct ItemAddressHash {
    std::size_t operator()(const ItemAddress& a) const noexcept;
};

// Nesting of structs and objects that a reply may use.
inline constexpr std::size_t kMaxNesting = 32;

// ---------------------------------------------------------------------------------------------
// PlusReader: a cursor over one received PDU. A read that finds too few bytes fails with
// UnexpectedEnd at the position where it started and leaves the position unchanged.

class PlusReader {
public:
    explicit PlusReader(std::span<const std::uint8_t> bytes) : data_(bytes) {}
    std::size_t pos() const { return pos_; }
    std::size_t remaining() const { return data_.size() - pos_; }
    std::span<const std::uint8_t> since(std::size_t start) const { return data_.subspan(start, pos_ - start); }

    PlusResult<std::span<const std::uint8_t>> bytes(std::size_t n);
    PlusResult<std::uint8_t> u8();
    PlusResult<std::uint16_t> u16();
    PlusResult<std::uint32_t> u32();
    PlusResult<std::uint64_t> u64();

private:
    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Writers and readers

void vlq_write_u32(ByteWriter& out, std::uint32_t v);
void vlq_write_u64(ByteWriter& out, std::uint64_t v);
PlusResult<std::uint32_t> vlq_read_u32(PlusReader& r);
PlusResult<std::uint64_t> vlq_read_u64(PlusReader& r);

void s7p_write_scalar(ByteWriter& out, std::uint8_t type, const ScalarValue& v);
void s7p_write_pvalue(ByteWriter& out, const PValue& v);
PlusResult<ScalarValue> s7p_read_scalar(PlusReader& r, std::uint8_t type);
PlusResult<PValue> s7p_read_pvalue(PlusReader& r);

void s7p_write_object(ByteWriter& out, const PObject& o);
// Called after the 0xA1 tag.
PlusResult<PObject> s7p_read_object(PlusReader& r);

void s7p_write_item_address(ByteWriter& out, const ItemAddress& a);
// The 23-byte qualifier every read and write request carries.
void s7p_write_object_qualifier(ByteWriter& out);

void s7p_write_request_header(ByteWriter& out, std::uint16_t function, std::uint16_t sequence,
                              std::uint32_t session_id, std::uint8_t transport_flags);
// Skips the protocol-version byte the transport puts in front; the function code.
PlusResult<std::uint16_t> s7p_read_response_header(PlusReader& r);

struct SetResponse {
    std::uint64_t return_value = 0;
    std::vector<std::pair<std::uint32_t, std::uint64_t>> errors;  // (item number, error code)
};
PlusResult<SetResponse> s7p_read_set_response(PlusReader& r);

nlohmann::json scalar_to_json(const ScalarValue& v);
nlohmann::json pvalue_to_json(const PValue& v);

}  // namespace wb::io::siemens_plus
