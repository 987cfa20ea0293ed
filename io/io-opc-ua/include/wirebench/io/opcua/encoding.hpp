#pragma once
// The OPC UA Binary encoding as the client uses it: the in-memory forms of the built-in types,
// a reader over one received body and writers that append to a request body.
//
// Everything a peer sends is bounded before use: a count larger than the bytes left fails
// before anything is reserved, and nested Variants, DataValues and DiagnosticInfos stop at
// kMaxNesting levels.

#include "wirebench/core/bytes.hpp"
#include "wirebench/io/opcua/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace wb::io::opcua {

using Bytes = std::vector<std::uint8_t>;
using Guid = std::array<std::uint8_t, 16>;  // wire order: Data1, Data2, Data3 little-endian, Data4

inline constexpr int kMaxNesting = 32;

struct NodeId {
    // numeric, string, guid, opaque
    using Identifier = std::variant<std::uint32_t, std::string, Guid, Bytes>;
    std::uint16_t ns = 0;
    Identifier id = std::uint32_t{0};

    bool is_numeric() const { return std::holds_alternative<std::uint32_t>(id); }
    std::uint32_t numeric() const { return is_numeric() ? std::get<std::uint32_t>(id) : 0; }
    static NodeId numeric(std::uint16_t ns, std::uint32_t v) { return {ns, v}; }
    friend bool operator==(const NodeId&, const NodeId&) = default;
};

struct QualifiedName {
    std::uint16_t ns = 0;
    std::optional<std::string> name;
    friend bool operator==(const QualifiedName&, const QualifiedName&) = default;
};

struct LocalizedText {
    std::optional<std::string> locale;
    std::optional<std::string> text;
    friend bool operator==(const LocalizedText&, const LocalizedText&) = default;
};

struct ExtensionObject {
    NodeId type_id;
    std::optional<Bytes> body;
    friend bool operator==(const ExtensionObject&, const ExtensionObject&) = default;
};

struct DateTime {
    std::int64_t ticks = 0;  // 100 ns since 1601-01-01 00:00 UTC
    friend bool operator==(const DateTime&, const DateTime&) = default;
};

struct StatusCode {
    std::uint32_t code = 0;
    friend bool operator==(const StatusCode&, const StatusCode&) = default;
};

struct Variant;

struct VariantArray {
    std::uint8_t element_type = 0;
    std::vector<Variant> elements;
    friend bool operator==(const VariantArray&, const VariantArray&);
};

// A value of a type the client keeps only as its encoded body (without the encoding byte).
struct UnsupportedValue {
    std::uint8_t type_id = 0;
    Bytes bytes;
    friend bool operator==(const UnsupportedValue&, const UnsupportedValue&) = default;
};

struct Empty {
    friend bool operator==(const Empty&, const Empty&) = default;
};

// Alternatives in the order of the built-in kinds; the index is not the wire type id.
using VariantValue = std::variant<Empty, bool, std::int8_t, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t,
                                  std::uint32_t, std::int64_t, std::uint64_t, float, double,
                                  std::optional<std::string>, DateTime, Guid, std::optional<Bytes>, NodeId, StatusCode,
                                  QualifiedName, LocalizedText, VariantArray, UnsupportedValue>;

struct Variant {
    VariantValue value;

    Variant() = default;
    template <class T>
        requires std::is_constructible_v<VariantValue, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, Variant>)
    Variant(T&& v) : value(std::forward<T>(v)) {}

    bool empty() const { return std::holds_alternative<Empty>(value); }
    // The built-in type id on the wire: 0 for Empty, the element type for an Array.
    std::uint8_t type_id() const;
    friend bool operator==(const Variant&, const Variant&) = default;
};

inline bool operator==(const VariantArray& a, const VariantArray& b) {
    return a.element_type == b.element_type && a.elements == b.elements;
}

struct DataValue {
    Variant value;
    std::uint32_t status = 0;
    std::int64_t source_timestamp = 0;
    std::int64_t server_timestamp = 0;
    friend bool operator==(const DataValue&, const DataValue&) = default;
};

struct ResponseHeader {
    std::uint32_t request_handle = 0;
    std::uint32_t service_result = 0;
};

struct UserTokenPolicy {
    std::optional<std::string> policy_id;
    std::uint32_t token_type = 0;  // 0 Anonymous, 1 UserName, 2 Certificate, 3 IssuedToken
    std::optional<std::string> security_policy_uri;
};

struct EndpointDescription {
    std::optional<std::string> endpoint_url;
    std::optional<Bytes> server_certificate;
    std::uint32_t security_mode = 0;  // 1 None, 2 Sign, 3 SignAndEncrypt
    std::optional<std::string> security_policy_uri;
    std::vector<UserTokenPolicy> user_identity_tokens;
};

// Reads values from the body of one received message, field after field. A failed read is a
// Decode error; the rest of the body is then left unread. It views the body, which must outlive it.
class UaReader {
public:
    explicit UaReader(std::span<const std::uint8_t> body) : data_(body) {}

    std::size_t pos() const { return pos_; }
    std::size_t remaining() const { return data_.size() - pos_; }
    std::span<const std::uint8_t> rest() const { return data_.subspan(pos_); }

    UaResult<std::uint8_t> read_u8();
    UaResult<bool> read_bool();
    UaResult<std::uint16_t> read_u16();
    UaResult<std::int16_t> read_i16();
    UaResult<std::int32_t> read_i32();
    UaResult<std::uint32_t> read_u32();
    UaResult<std::int64_t> read_i64();
    UaResult<std::uint64_t> read_u64();
    UaResult<float> read_f32();
    UaResult<double> read_f64();
    UaResult<Guid> read_guid();
    UaResult<std::optional<std::string>> read_string();
    UaResult<std::optional<Bytes>> read_byte_string();
    // The bytes themselves, without a length prefix.
    UaResult<std::span<const std::uint8_t>> read_raw(std::size_t n);

    UaResult<NodeId> read_node_id();
    UaResult<NodeId> read_expanded_node_id();
    UaResult<QualifiedName> read_qualified_name();
    UaResult<LocalizedText> read_localized_text();
    UaResult<ExtensionObject> read_extension_object();
    UaResult<void> skip_diagnostic_info();
    UaResult<DataValue> read_data_value();
    UaResult<Variant> read_variant();

    UaResult<ResponseHeader> read_response_header();
    UaResult<std::vector<EndpointDescription>> read_endpoint_descriptions();

    // An Int32 element count for a list about to be read: negative gives 0; a count larger than
    // the bytes left fails with the end-of-buffer text, so nothing is reserved for it.
    UaResult<std::size_t> read_count();

private:
    UaResult<void> need(std::size_t n) const;
    UaResult<Variant> read_value(std::uint8_t type_id);
    UaResult<void> enter();
    void leave() { --depth_; }

    std::span<const std::uint8_t> data_;
    std::size_t pos_ = 0;
    int depth_ = 0;
};

// Writers append to a request body; they cannot fail.
void write_u8(ByteWriter& w, std::uint8_t v);
void write_bool(ByteWriter& w, bool v);
void write_u16(ByteWriter& w, std::uint16_t v);
void write_i32(ByteWriter& w, std::int32_t v);
void write_u32(ByteWriter& w, std::uint32_t v);
void write_i64(ByteWriter& w, std::int64_t v);
void write_u64(ByteWriter& w, std::uint64_t v);
void write_f32(ByteWriter& w, float v);
void write_f64(ByteWriter& w, double v);
void write_guid(ByteWriter& w, const Guid& g);
void write_string(ByteWriter& w, const std::optional<std::string>& s);
void write_string(ByteWriter& w, std::string_view s);
inline void write_string(ByteWriter& w, const std::string& s) { write_string(w, std::string_view(s)); }
inline void write_string(ByteWriter& w, const char* s) { write_string(w, std::string_view(s)); }
void write_byte_string(ByteWriter& w, const std::optional<Bytes>& b);
void write_node_id(ByteWriter& w, const NodeId& id);
void write_qualified_name(ByteWriter& w, const QualifiedName& q);
void write_localized_text(ByteWriter& w, const LocalizedText& t);
void write_extension_object(ByteWriter& w, const ExtensionObject& e);
// An Array is written without dimensions; an Array element that is itself an Array has no
// encoding, which json_to_variant keeps out.
void write_variant(ByteWriter& w, const Variant& v);
// Only the value: mask 0x01 and the Variant, or 0x00 for Empty.
void write_data_value(ByteWriter& w, const DataValue& dv);

}  // namespace wb::io::opcua
