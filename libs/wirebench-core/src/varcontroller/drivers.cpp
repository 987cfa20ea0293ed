/*
 * Supplies the protocol-dependent rules that the span poller needs: how a byte range is widened to
 * what the device can address, how long a request may be, how an address area is shown to the
 * user, and how a failed write is classed. The functions keep no state and reach no device. Each
 * classifier moves the variable names and the text into a WriteFailure and picks Retry, GiveUp or
 * LinkFault. That class steers the batch: LinkFault makes PollerCore::span_failed give up the
 * spans that follow, while the other two let them go ahead.
 */
#include "wirebench/core/varcontroller/drivers.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

namespace wb::poller {

namespace {

constexpr std::array<std::string_view, 12> kAbxFileLetters = {"O", "I", "S", "B", "T", "C",
                                                              "R", "N", "F", "ST", "A", "L"};
// Indexed by file type in step with kAbxFileLetters, so an entry added to one table must be added
// to the other at the same position.
constexpr std::array<std::uint8_t, 12> kAbxElementSizes = {2, 2, 2, 2, 6, 6, 6, 2, 4, 84, 2, 4};

WriteFailure failure(std::vector<std::string> names, WriteErrorClass cls, std::string text,
                     std::optional<std::uint32_t> code = std::nullopt) {
    WriteFailure f(std::move(names), cls, std::move(text));
    f.code = code;
    return f;
}

}  // namespace

// Types beyond the table count as two bytes, so the result is never zero and the callers can
// divide by it.
std::uint64_t abx_element_size(std::uint8_t file_type) {
    return file_type < kAbxElementSizes.size() ? kAbxElementSizes[file_type] : 2;
}

// Rounds the start down and the end up to whole elements. For file type 4, with 6 bytes per
// element, start 8 and length 5 end at 13 and become start 6 and length 12.
SpanRange abx_align_span(std::uint8_t file_type, SpanRange range) {
    const std::uint64_t e = abx_element_size(file_type);
    const std::uint64_t start = range.start / e * e;
    const std::uint64_t end = (range.end() + e - 1) / e * e;
    // An empty range that already lies on an element boundary would come out with length 0; it is
    // widened to one element.
    return SpanRange{start, end - start < e ? e : end - start};
}

// Rounds the request limit down to whole elements, so that a span of this length still passes
// abx_align_span unchanged.
std::uint64_t abx_max_span_length(std::uint8_t file_type) {
    const std::uint64_t e = abx_element_size(file_type);
    return kAbxMaxRequest - kAbxMaxRequest % e;
}

std::string abx_key_text(std::uint8_t file_type, std::uint16_t file_number) {
    if (file_type < kAbxFileLetters.size()) return fmt::format("{}{}", kAbxFileLetters[file_type], file_number);
    return fmt::format("?{}", file_number);
}

WriteFailure abx_classify_write_error(std::vector<std::string> names, AbxErrorKind kind, std::uint8_t sts,
                                      std::uint8_t ext_sts, std::string text) {
    switch (kind) {
    case AbxErrorKind::Comm:
    case AbxErrorKind::Closed:
    case AbxErrorKind::Protocol: return failure(std::move(names), WriteErrorClass::LinkFault, std::move(text));
    case AbxErrorKind::PcccStatus: {
        const bool passing = sts == 0x20 || sts == 0x30 || sts == 0x90 || sts == 0xA0 || sts == 0xB0 || sts == 0xC0;
        // The status goes in the high byte and the extended status in the low byte: 0x20 and 0x05
        // give 0x2005. Only the status decides between Retry and GiveUp.
        const std::uint32_t code = (std::uint32_t{sts} << 8) | ext_sts;
        return failure(std::move(names), passing ? WriteErrorClass::Retry : WriteErrorClass::GiveUp, std::move(text),
                       code);
    }
    case AbxErrorKind::Message: return failure(std::move(names), WriteErrorClass::GiveUp, std::move(text));
    case AbxErrorKind::Timeout:
    case AbxErrorKind::SecondMessage: return failure(std::move(names), WriteErrorClass::Retry, std::move(text));
    }
    // Reached only by a kind that is none of the enumerators above; it is treated like a broken
    // link.
    return failure(std::move(names), WriteErrorClass::LinkFault, std::move(text));
}

SplitLimits ads_limits(std::uint32_t index_group) {
    // With the separate flag set, split_spans gives each variable its own span and looks at
    // neither of the two zero limits.
    if (index_group == kAdsHandleGroup) return SplitLimits{0, 0, true};
    return kAdsLimits;
}

std::string ads_key_text(std::uint32_t index_group) { return fmt::format("0x{:04X}", index_group); }

WriteFailure ads_classify_write_error(std::vector<std::string> names, AdsErrorKind kind, std::uint32_t code,
                                      std::string text) {
    switch (kind) {
    case AdsErrorKind::Reply: {
        const bool passing = code == 1861 || code == 1862;
        return failure(std::move(names), passing ? WriteErrorClass::Retry : WriteErrorClass::GiveUp, std::move(text),
                       code);
    }
    case AdsErrorKind::Message: return failure(std::move(names), WriteErrorClass::GiveUp, std::move(text));
    // Leaves the switch for the LinkFault return below, which also takes any value outside the
    // enumeration.
    case AdsErrorKind::Link: break;
    }
    return failure(std::move(names), WriteErrorClass::LinkFault, std::move(text));
}

std::string s7_key_text(std::uint16_t db_number, std::uint8_t area_code) {
    switch (area_code) {
    case 0x84: return fmt::format("DB{}", db_number);
    case 0x85: return fmt::format("DI{}", db_number);
    case 0x1C: return "Counter";
    case 0x80: return "Peripheral";
    case 0x81: return "Input";
    case 0x82: return "Output";
    case 0x83: return "Memory";
    case 0x86: return "LocalData";
    // Every area code not listed above is shown as a timer, not just one particular code.
    default: return "Timer";
    }
}

WriteFailure s7_classify_write_error(std::vector<std::string> names, S7ErrorKind kind, std::uint8_t error_class,
                                     std::uint8_t error_code, std::string text) {
    switch (kind) {
    case S7ErrorKind::Header: {
        // Class 0x83 with code 0x04 gives 0x8304. The class alone decides whether the write is
        // retried.
        const std::uint32_t code = (std::uint32_t{error_class} << 8) | error_code;
        return failure(std::move(names), error_class == 0x83 ? WriteErrorClass::Retry : WriteErrorClass::GiveUp,
                       std::move(text), code);
    }
    // An item error has no class byte, so the bare error code is stored, and it is never retried.
    case S7ErrorKind::Item: return failure(std::move(names), WriteErrorClass::GiveUp, std::move(text), error_code);
    case S7ErrorKind::Link: break;
    }
    return failure(std::move(names), WriteErrorClass::LinkFault, std::move(text));
}

// Tables 0 and 1 keep their range; for the others both start and length are made even. Start 5
// with length 2 first becomes start 4 with length 3, then length 4, so the old end stays covered.
SpanRange align_span_even(std::uint8_t table, SpanRange range) {
    if (table <= 1) return range;
    if (range.start % 2 != 0) {
        range.start -= 1;
        range.length += 1;
    }
    if (range.length % 2 != 0) range.length += 1;
    return range;
}

std::string modbus_key_text(std::uint8_t slave, std::uint8_t table) {
    static constexpr std::array<std::string_view, 4> kTables = {"DiscreteInput", "Coil", "InputRegister",
                                                                "HoldingRegister"};
    if (table < kTables.size()) return fmt::format("S{} {}", slave, kTables[table]);
    return fmt::format("S{} Table{}", slave, table);
}

}  // namespace wb::poller
