#pragma once
// The per-driver pieces of the span poller that are fixed tables rather than protocol code:
// splitting limits, span alignment, the display texts of group keys and the classes of failed
// writes. The drivers' PollDriver types call these.

#include "wirebench/core/error.hpp"
#include "wirebench/core/varcontroller/split.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace wb::poller {

// --- ABx (PCCC files) ------------------------------------------------------------------------

inline constexpr SplitLimits kAbxLimits{239, 15, false};
// The most bytes one PCCC request carries.
inline constexpr std::uint64_t kAbxMaxRequest = 240;

// Element size in bytes by file type code (O 0, I 1, S 2, B 3, T 4, C 5, R 6, N 7, F 8, ST 9,
// A 10, L 11); 2 for a code outside the table.
std::uint64_t abx_element_size(std::uint8_t file_type);
// Start rounded down and end rounded up to whole elements; an empty range becomes one element.
SpanRange abx_align_span(std::uint8_t file_type, SpanRange range);
// 240 bytes cut down to whole elements (168 for string files).
std::uint64_t abx_max_span_length(std::uint8_t file_type);
// "N7", "ST12": the file type letters and the file number.
std::string abx_key_text(std::uint8_t file_type, std::uint16_t file_number);

// The kinds of the ABx driver's error, in its order.
enum class AbxErrorKind : std::uint8_t { Comm, Closed, Protocol, PcccStatus, Message, Timeout, SecondMessage };
// LinkFault: Comm, Closed, Protocol. Retry: STS 0x20, 0x30, 0x90, 0xA0, 0xB0, 0xC0, Timeout,
// SecondMessage. GiveUp: other STS, Message. The code (STS << 8 | EXT STS) only for a status reply.
WriteFailure abx_classify_write_error(std::vector<std::string> names, AbxErrorKind kind, std::uint8_t sts,
                                      std::uint8_t ext_sts, std::string text);

// --- ADS (index groups) ----------------------------------------------------------------------

inline constexpr SplitLimits kAdsLimits{99, 7, false};
// Values read by handle: one span per variable.
inline constexpr std::uint32_t kAdsHandleGroup = 0xF005;
SplitLimits ads_limits(std::uint32_t index_group);
// "0x" and at least four upper-case hex digits.
std::string ads_key_text(std::uint32_t index_group);

enum class AdsErrorKind : std::uint8_t { Link, Reply, Message };
// Reply 1861 or 1862: Retry; other replies and Message: GiveUp; Link (transport and anything
// else): LinkFault. The ADS error code only for a reply.
WriteFailure ads_classify_write_error(std::vector<std::string> names, AdsErrorKind kind, std::uint32_t code,
                                      std::string text);

// --- CLX (tags) ------------------------------------------------------------------------------

inline constexpr SplitLimits kClxLimits{8191, 8191, false};

// --- S7 (data blocks and areas) --------------------------------------------------------------

inline constexpr SplitLimits kS7Limits{199, 9, false};
// "DB10", "DI3", or the area's name: Counter, Peripheral, Input, Output, Memory, LocalData, Timer.
std::string s7_key_text(std::uint16_t db_number, std::uint8_t area_code);

enum class S7ErrorKind : std::uint8_t { Link, Header, Item };
// Header with class 0x83: Retry; other headers and Item: GiveUp; Link: LinkFault. The code is
// class << 8 | code for a header error, the return code for an item.
WriteFailure s7_classify_write_error(std::vector<std::string> names, S7ErrorKind kind, std::uint8_t error_class,
                                     std::uint8_t error_code, std::string text);

// --- Modbus (tables) -------------------------------------------------------------------------

// Register tables (code above 1) are read in whole registers: the range widened to even bounds.
SpanRange align_span_even(std::uint8_t table, SpanRange range);
// "S1 HoldingRegister".
std::string modbus_key_text(std::uint8_t slave, std::uint8_t table);

}  // namespace wb::poller
