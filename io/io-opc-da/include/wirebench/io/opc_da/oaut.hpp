#pragma once
// OLE Automation VARIANTs: the client's own form of an item value, its wire form inside DCOM
// stubs, and the conversions to and from the JSON values the rest of the system carries.

#include "wirebench/io/opc_da/error.hpp"
#include "wirebench/io/opc_da/rpc/ndr.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace wb::io::opc_da {

// VARTYPE numbers the client reads or writes.
enum : std::uint16_t {
    kVtEmpty = 0, kVtNull = 1, kVtI2 = 2, kVtI4 = 3, kVtR4 = 4, kVtR8 = 5, kVtCy = 6, kVtDate = 7,
    kVtBstr = 8, kVtError = 10, kVtBool = 11, kVtVariant = 12, kVtUnknown = 13, kVtI1 = 16,
    kVtUi1 = 17, kVtUi2 = 18, kVtUi4 = 19, kVtI8 = 20, kVtUi8 = 21, kVtInt = 22, kVtUint = 23,
    kVtArray = 0x2000, kVtByRef = 0x4000,
};

struct OleVariant {
    enum class Kind : std::uint8_t { Empty, Null, I1, UI1, I2, UI2, I4, UI4, I8, UI8, R4, R8, Bool, Bstr, Date, Cy, Unsupported };

    Kind kind = Kind::Empty;
    std::int64_t i = 0;         // I1, I2, I4, I8, Cy (the currency value times 10000)
    std::uint64_t u = 0;        // UI1, UI2, UI4, UI8
    double f = 0;               // R4 (exactly the single), R8, Date (days since 1899-12-30)
    bool b = false;             // Bool
    std::string text;           // Bstr (UTF-8)
    std::uint16_t vartype = 0;  // Unsupported: the VARTYPE as received, flag bits included

    static OleVariant of(Kind k) { OleVariant v; v.kind = k; return v; }
    static OleVariant signed_int(Kind k, std::int64_t x) { OleVariant v; v.kind = k; v.i = x; return v; }
    static OleVariant unsigned_int(Kind k, std::uint64_t x) { OleVariant v; v.kind = k; v.u = x; return v; }
    static OleVariant real(Kind k, double x) { OleVariant v; v.kind = k; v.f = x; return v; }
    static OleVariant boolean(bool x) { OleVariant v; v.kind = Kind::Bool; v.b = x; return v; }
    static OleVariant bstr(std::string s) { OleVariant v; v.kind = Kind::Bstr; v.text = std::move(s); return v; }
    static OleVariant unsupported(std::uint16_t vt) { OleVariant v; v.kind = Kind::Unsupported; v.vartype = vt; return v; }

    // The VARTYPE this value is written with.
    std::uint16_t vt() const;

    friend bool operator==(const OleVariant&, const OleVariant&) = default;
};

// One wire VARIANT from the reader's position (aligned to 8 first). Arrays, by-reference values
// and types the client does not read are skipped by their declared size and come back as
// Unsupported. Fails with the NDR underrun, the skip's size failure, or Decode for a BSTR that
// is not valid UTF-16.
OpcDaResult<OleVariant> read_wire_variant(NdrReader& r);

// Appends one wire VARIANT (aligned to 8 first). Never fails.
void write_wire_variant(NdrWriter& w, const OleVariant& v);

// The JSON value an update carries: null for Empty, Null and Unsupported and for non-finite
// reals; a Date becomes nanoseconds since 1970-01-01 UTC; a currency its decimal value.
nlohmann::json ole_variant_to_json(const OleVariant& v);

// The value to write to an item of canonical type `canonical`, or the failure text
// "value {} not convertible to VARTYPE 0x{}". Integers outside the target's range are refused,
// never cut.
std::expected<OleVariant, std::string> json_to_ole_variant(const nlohmann::json& value, std::uint16_t canonical);

// Strict UTF-16 to UTF-8: an unpaired surrogate fails with Decode.
OpcDaResult<std::string> utf16_to_utf8(std::u16string_view units);
// Lenient UTF-16 to UTF-8: unpaired surrogates become U+FFFD.
std::string utf16_to_utf8_lossy(std::u16string_view units);

}  // namespace wb::io::opc_da
