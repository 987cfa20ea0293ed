/*
 * Fits S7 addresses and limits to the core's generic poller. s7_poller_new turns parsed addresses
 * into poll variables with byte offsets, and S7Driver answers the poller's questions about span
 * limits, alignment and errors. The PDU size is copied into the driver when the poller is built,
 * so it has to be known by then.
 */
#pragma once
// The S7 driver as the core's span poller sees it: (DB, area) keys, 2-byte elements for Timer
// and Counter, request sizes from the negotiated PDU, error texts and write-failure classes.

#include "wirebench/core/varcontroller/drivers.hpp"
#include "wirebench/core/varcontroller/poller.hpp"
#include "wirebench/io/siemens/codec.hpp"
#include "wirebench/io/siemens/system.hpp"

#include <string>
#include <vector>

namespace wb::io::siemens {

struct S7Key {
    std::uint16_t db = 0;
    std::uint8_t area = 0x84;
    friend bool operator==(const S7Key&, const S7Key&) = default;
};

struct S7Driver {
    using Key = S7Key;
    using Error = S7Error;
    static constexpr ByteOrder kByteOrder = ByteOrder::BigEndian;

    std::uint16_t pdu_size = kS7RequestedPdu;

    poller::SplitLimits limits(const Key&) const { return poller::kS7Limits; }
    // Timer and Counter spans cover whole elements.
    poller::SpanRange finish_span(const Key& key, poller::SpanRange range) const {
        // An element cannot be transferred by halves, so the range is aligned to 2 bytes; byte
        // areas keep theirs unchanged.
        return s7_is_element_area(key.area) ? poller::align_span_even(2, range) : range;
    }
    // Uses the same functions as the span jobs' check, so a span kept within this limit passes
    // there when both sides use the same PDU size.
    std::uint64_t max_span_length(const Key& key, poller::SpanPurpose purpose) const {
        return purpose == poller::SpanPurpose::Read ? s7_max_read_bytes(pdu_size, key.area)
                                                    : s7_max_write_bytes(pdu_size, key.area);
    }
    std::string key_text(const Key& key) const { return poller::s7_key_text(key.db, key.area); }
    std::string error_text(const Error& e) const { return to_string(e); }
    WriteFailure classify_write_error(std::vector<std::string> names, const Error& e) const {
        using K = S7Error::Kind;
        const auto kind = e.kind == K::Header ? poller::S7ErrorKind::Header
                          : e.kind == K::Item ? poller::S7ErrorKind::Item
                                              : poller::S7ErrorKind::Link;
        // Item errors carry their code in return_code, the other kinds in error_code.
        const std::uint8_t code = e.kind == K::Item ? e.return_code : e.error_code;
        return poller::s7_classify_write_error(std::move(names), kind, e.error_class, code, to_string(e));
    }
};

using S7Poller = poller::Poller<S7Driver>;

// The poller over parsed addresses: element areas at byte 2 × element.
inline S7Poller s7_poller_new(const S7ParsedAddresses& parsed, std::uint16_t pdu_size) {
    S7Driver driver;
    driver.pdu_size = pdu_size;
    std::vector<poller::PollVariable<S7Key>> vars;
    vars.reserve(parsed.addresses.size());
    for (const auto& a : parsed.addresses) {
        poller::PollVariable<S7Key> v;
        v.name = a.name;
        v.type_name = a.type_name;
        v.key = S7Key{a.db, a.area};
        // Element 5 starts at byte 10. Widening to 64 bits before doubling keeps large element
        // numbers from overflowing.
        v.offset = s7_is_element_area(a.area) ? std::uint64_t{a.address} * 2 : a.address;
        v.bit = a.bit;
        v.size_in_bits = a.size_in_bits;
        vars.push_back(std::move(v));
    }
    // Parse errors travel with the good variables instead of stopping the build.
    return S7Poller(driver, vars, parsed.errors);
}

}  // namespace wb::io::siemens
