/*
 * Translates OPC UA ids, status codes and values to and from the forms users see: NodeId text,
 * type names, status names and JSON. Reading turns a Variant into JSON with a visitor. Writing
 * starts at json_to_variant, which settles the type from the node or from the JSON itself, and
 * continues in json_to_typed, where integers are widened to 128 bits and checked against the
 * target's range. Numbers that do not fit are refused with a message rather than clamped. The
 * functions keep no state beyond constant tables, so they can be called in any order.
 */
#include "wirebench/io/opcua/node_id.hpp"

#include "wirebench/core/ascii.hpp"
#include "wirebench/core/bytes.hpp"
#include "wirebench/core/decoder.hpp"
#include "wirebench/core/settings.hpp"
#include "wirebench/core/typed_value.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace wb::io::opcua {

namespace {

// Must stay sorted by code, because opcua_status_name searches it by halving. The low 16 bits of
// each code are zero, to match the masked key used there.
constexpr StatusEntry kStatusTable[] = {
    {0x00000000u, "Good"},
    {0x002D0000u, "GoodSubscriptionTransferred"},
    {0x002E0000u, "GoodCompletesAsynchronously"},
    {0x002F0000u, "GoodOverload"},
    {0x00300000u, "GoodClamped"},
    {0x00960000u, "GoodLocalOverride"},
    {0x00A20000u, "GoodEntryInserted"},
    {0x00A30000u, "GoodEntryReplaced"},
    {0x00A50000u, "GoodNoData"},
    {0x00A60000u, "GoodMoreData"},
    {0x00A70000u, "GoodCommunicationEvent"},
    {0x00A80000u, "GoodShutdownEvent"},
    {0x00A90000u, "GoodCallAgain"},
    {0x00AA0000u, "GoodNonCriticalTimeout"},
    {0x00BA0000u, "GoodResultsMayBeIncomplete"},
    {0x00D90000u, "GoodDataIgnored"},
    {0x00DC0000u, "GoodEdited"},
    {0x00DD0000u, "GoodPostActionFailed"},
    {0x00DF0000u, "GoodRetransmissionQueueNotSupported"},
    {0x00E00000u, "GoodDependentValueChanged"},
    {0x00EB0000u, "GoodSubNormal"},
    {0x00EF0000u, "GoodPasswordChangeRequired"},
    {0x01160000u, "GoodEdited_DependentValueChanged"},
    {0x01170000u, "GoodEdited_DominantValueChanged"},
    {0x01180000u, "GoodEdited_DominantValueChanged_DependentValueChanged"},
    {0x04010000u, "GoodCascadeInitializationAcknowledged"},
    {0x04020000u, "GoodCascadeInitializationRequest"},
    {0x04030000u, "GoodCascadeNotInvited"},
    {0x04040000u, "GoodCascadeNotSelected"},
    {0x04070000u, "GoodFaultStateActive"},
    {0x04080000u, "GoodInitiateFaultState"},
    {0x04090000u, "GoodCascade"},
    {0x40000000u, "Uncertain"},
    {0x406C0000u, "UncertainReferenceOutOfServer"},
    {0x408F0000u, "UncertainNoCommunicationLastUsableValue"},
    {0x40900000u, "UncertainLastUsableValue"},
    {0x40910000u, "UncertainSubstituteValue"},
    {0x40920000u, "UncertainInitialValue"},
    {0x40930000u, "UncertainSensorNotAccurate"},
    {0x40940000u, "UncertainEngineeringUnitsExceeded"},
    {0x40950000u, "UncertainSubNormal"},
    {0x40A40000u, "UncertainDataSubNormal"},
    {0x40BC0000u, "UncertainReferenceNotDeleted"},
    {0x40C00000u, "UncertainNotAllNodesAvailable"},
    {0x40DE0000u, "UncertainDominantValueChanged"},
    {0x40E20000u, "UncertainDependentValueChanged"},
    {0x40F20000u, "UncertainOverRange"},
    {0x40F30000u, "UncertainUnderRange"},
    {0x42080000u, "UncertainTransducerInManual"},
    {0x42090000u, "UncertainSimulatedValue"},
    {0x420A0000u, "UncertainSensorCalibration"},
    {0x420F0000u, "UncertainConfigurationError"},
    {0x80000000u, "Bad"},
    {0x80010000u, "BadUnexpectedError"},
    {0x80020000u, "BadInternalError"},
    {0x80030000u, "BadOutOfMemory"},
    {0x80040000u, "BadResourceUnavailable"},
    {0x80050000u, "BadCommunicationError"},
    {0x80060000u, "BadEncodingError"},
    {0x80070000u, "BadDecodingError"},
    {0x80080000u, "BadEncodingLimitsExceeded"},
    {0x80090000u, "BadUnknownResponse"},
    {0x800A0000u, "BadTimeout"},
    {0x800B0000u, "BadServiceUnsupported"},
    {0x800C0000u, "BadShutdown"},
    {0x800D0000u, "BadServerNotConnected"},
    {0x800E0000u, "BadServerHalted"},
    {0x800F0000u, "BadNothingToDo"},
    {0x80100000u, "BadTooManyOperations"},
    {0x80110000u, "BadDataTypeIdUnknown"},
    {0x80120000u, "BadCertificateInvalid"},
    {0x80130000u, "BadSecurityChecksFailed"},
    {0x80140000u, "BadCertificateTimeInvalid"},
    {0x80150000u, "BadCertificateIssuerTimeInvalid"},
    {0x80160000u, "BadCertificateHostNameInvalid"},
    {0x80170000u, "BadCertificateUriInvalid"},
    {0x80180000u, "BadCertificateUseNotAllowed"},
    {0x80190000u, "BadCertificateIssuerUseNotAllowed"},
    {0x801A0000u, "BadCertificateUntrusted"},
    {0x801B0000u, "BadCertificateRevocationUnknown"},
    {0x801C0000u, "BadCertificateIssuerRevocationUnknown"},
    {0x801D0000u, "BadCertificateRevoked"},
    {0x801E0000u, "BadCertificateIssuerRevoked"},
    {0x801F0000u, "BadUserAccessDenied"},
    {0x80200000u, "BadIdentityTokenInvalid"},
    {0x80210000u, "BadIdentityTokenRejected"},
    {0x80220000u, "BadSecureChannelIdInvalid"},
    {0x80230000u, "BadInvalidTimestamp"},
    {0x80240000u, "BadNonceInvalid"},
    {0x80250000u, "BadSessionIdInvalid"},
    {0x80260000u, "BadSessionClosed"},
    {0x80270000u, "BadSessionNotActivated"},
    {0x80280000u, "BadSubscriptionIdInvalid"},
    {0x802A0000u, "BadRequestHeaderInvalid"},
    {0x802B0000u, "BadTimestampsToReturnInvalid"},
    {0x802C0000u, "BadRequestCancelledByClient"},
    {0x80310000u, "BadNoCommunication"},
    {0x80320000u, "BadWaitingForInitialData"},
    {0x80330000u, "BadNodeIdInvalid"},
    {0x80340000u, "BadNodeIdUnknown"},
    {0x80350000u, "BadAttributeIdInvalid"},
    {0x80360000u, "BadIndexRangeInvalid"},
    {0x80370000u, "BadIndexRangeNoData"},
    {0x80380000u, "BadDataEncodingInvalid"},
    {0x80390000u, "BadDataEncodingUnsupported"},
    {0x803A0000u, "BadNotReadable"},
    {0x803B0000u, "BadNotWritable"},
    {0x803C0000u, "BadOutOfRange"},
    {0x803D0000u, "BadNotSupported"},
    {0x803E0000u, "BadNotFound"},
    {0x803F0000u, "BadObjectDeleted"},
    {0x80400000u, "BadNotImplemented"},
    {0x80410000u, "BadMonitoringModeInvalid"},
    {0x80420000u, "BadMonitoredItemIdInvalid"},
    {0x80430000u, "BadMonitoredItemFilterInvalid"},
    {0x80440000u, "BadMonitoredItemFilterUnsupported"},
    {0x80450000u, "BadFilterNotAllowed"},
    {0x80460000u, "BadStructureMissing"},
    {0x80470000u, "BadEventFilterInvalid"},
    {0x80480000u, "BadContentFilterInvalid"},
    {0x80490000u, "BadFilterOperandInvalid"},
    {0x804A0000u, "BadContinuationPointInvalid"},
    {0x804B0000u, "BadNoContinuationPoints"},
    {0x804C0000u, "BadReferenceTypeIdInvalid"},
    {0x804D0000u, "BadBrowseDirectionInvalid"},
    {0x804E0000u, "BadNodeNotInView"},
    {0x804F0000u, "BadServerUriInvalid"},
    {0x80500000u, "BadServerNameMissing"},
    {0x80510000u, "BadDiscoveryUrlMissing"},
    {0x80520000u, "BadSemaphoreFileMissing"},
    {0x80530000u, "BadRequestTypeInvalid"},
    {0x80540000u, "BadSecurityModeRejected"},
    {0x80550000u, "BadSecurityPolicyRejected"},
    {0x80560000u, "BadTooManySessions"},
    {0x80570000u, "BadUserSignatureInvalid"},
    {0x80580000u, "BadApplicationSignatureInvalid"},
    {0x80590000u, "BadNoValidCertificates"},
    {0x805A0000u, "BadRequestCancelledByRequest"},
    {0x805B0000u, "BadParentNodeIdInvalid"},
    {0x805C0000u, "BadReferenceNotAllowed"},
    {0x805D0000u, "BadNodeIdRejected"},
    {0x805E0000u, "BadNodeIdExists"},
    {0x805F0000u, "BadNodeClassInvalid"},
    {0x80600000u, "BadBrowseNameInvalid"},
    {0x80610000u, "BadBrowseNameDuplicated"},
    {0x80620000u, "BadNodeAttributesInvalid"},
    {0x80630000u, "BadTypeDefinitionInvalid"},
    {0x80640000u, "BadSourceNodeIdInvalid"},
    {0x80650000u, "BadTargetNodeIdInvalid"},
    {0x80660000u, "BadDuplicateReferenceNotAllowed"},
    {0x80670000u, "BadInvalidSelfReference"},
    {0x80680000u, "BadReferenceLocalOnly"},
    {0x80690000u, "BadNoDeleteRights"},
    {0x806A0000u, "BadServerIndexInvalid"},
    {0x806B0000u, "BadViewIdUnknown"},
    {0x806D0000u, "BadTooManyMatches"},
    {0x806E0000u, "BadQueryTooComplex"},
    {0x806F0000u, "BadNoMatch"},
    {0x80700000u, "BadMaxAgeInvalid"},
    {0x80710000u, "BadHistoryOperationInvalid"},
    {0x80720000u, "BadHistoryOperationUnsupported"},
    {0x80730000u, "BadWriteNotSupported"},
    {0x80740000u, "BadTypeMismatch"},
    {0x80750000u, "BadMethodInvalid"},
    {0x80760000u, "BadArgumentsMissing"},
    {0x80770000u, "BadTooManySubscriptions"},
    {0x80780000u, "BadTooManyPublishRequests"},
    {0x80790000u, "BadNoSubscription"},
    {0x807A0000u, "BadSequenceNumberUnknown"},
    {0x807B0000u, "BadMessageNotAvailable"},
    {0x807C0000u, "BadInsufficientClientProfile"},
    {0x807D0000u, "BadTcpServerTooBusy"},
    {0x807E0000u, "BadTcpMessageTypeInvalid"},
    {0x807F0000u, "BadTcpSecureChannelUnknown"},
    {0x80800000u, "BadTcpMessageTooLarge"},
    {0x80810000u, "BadTcpNotEnoughResources"},
    {0x80820000u, "BadTcpInternalError"},
    {0x80830000u, "BadTcpEndpointUrlInvalid"},
    {0x80840000u, "BadRequestInterrupted"},
    {0x80850000u, "BadRequestTimeout"},
    {0x80860000u, "BadSecureChannelClosed"},
    {0x80870000u, "BadSecureChannelTokenUnknown"},
    {0x80880000u, "BadSequenceNumberInvalid"},
    {0x80890000u, "BadConfigurationError"},
    {0x808A0000u, "BadNotConnected"},
    {0x808B0000u, "BadDeviceFailure"},
    {0x808C0000u, "BadSensorFailure"},
    {0x808D0000u, "BadOutOfService"},
    {0x808E0000u, "BadDeadbandFilterInvalid"},
    {0x80970000u, "BadRefreshInProgress"},
    {0x80980000u, "BadConditionAlreadyDisabled"},
    {0x80990000u, "BadConditionDisabled"},
    {0x809A0000u, "BadEventIdUnknown"},
    {0x809B0000u, "BadNoData"},
    {0x809D0000u, "BadDataLost"},
    {0x809E0000u, "BadDataUnavailable"},
    {0x809F0000u, "BadEntryExists"},
    {0x80A00000u, "BadNoEntryExists"},
    {0x80A10000u, "BadTimestampNotSupported"},
    {0x80AB0000u, "BadInvalidArgument"},
    {0x80AC0000u, "BadConnectionRejected"},
    {0x80AD0000u, "BadDisconnect"},
    {0x80AE0000u, "BadConnectionClosed"},
    {0x80AF0000u, "BadInvalidState"},
    {0x80B00000u, "BadEndOfStream"},
    {0x80B10000u, "BadNoDataAvailable"},
    {0x80B20000u, "BadWaitingForResponse"},
    {0x80B30000u, "BadOperationAbandoned"},
    {0x80B40000u, "BadExpectedStreamToBlock"},
    {0x80B50000u, "BadWouldBlock"},
    {0x80B60000u, "BadSyntaxError"},
    {0x80B70000u, "BadMaxConnectionsReached"},
    {0x80B80000u, "BadRequestTooLarge"},
    {0x80B90000u, "BadResponseTooLarge"},
    {0x80BB0000u, "BadEventNotAcknowledgeable"},
    {0x80BD0000u, "BadInvalidTimestampArgument"},
    {0x80BE0000u, "BadProtocolVersionUnsupported"},
    {0x80BF0000u, "BadStateNotActive"},
    {0x80C10000u, "BadFilterOperatorInvalid"},
    {0x80C20000u, "BadFilterOperatorUnsupported"},
    {0x80C30000u, "BadFilterOperandCountMismatch"},
    {0x80C40000u, "BadFilterElementInvalid"},
    {0x80C50000u, "BadFilterLiteralInvalid"},
    {0x80C60000u, "BadIdentityChangeNotSupported"},
    {0x80C80000u, "BadNotTypeDefinition"},
    {0x80C90000u, "BadViewTimestampInvalid"},
    {0x80CA0000u, "BadViewParameterMismatch"},
    {0x80CB0000u, "BadViewVersionInvalid"},
    {0x80CC0000u, "BadConditionAlreadyEnabled"},
    {0x80CD0000u, "BadDialogNotActive"},
    {0x80CE0000u, "BadDialogResponseInvalid"},
    {0x80CF0000u, "BadConditionBranchAlreadyAcked"},
    {0x80D00000u, "BadConditionBranchAlreadyConfirmed"},
    {0x80D10000u, "BadConditionAlreadyShelved"},
    {0x80D20000u, "BadConditionNotShelved"},
    {0x80D30000u, "BadShelvingTimeOutOfRange"},
    {0x80D40000u, "BadAggregateListMismatch"},
    {0x80D50000u, "BadAggregateNotSupported"},
    {0x80D60000u, "BadAggregateInvalidInputs"},
    {0x80D70000u, "BadBoundNotFound"},
    {0x80D80000u, "BadBoundNotSupported"},
    {0x80DA0000u, "BadAggregateConfigurationRejected"},
    {0x80DB0000u, "BadTooManyMonitoredItems"},
    {0x80E10000u, "BadDominantValueChanged"},
    {0x80E30000u, "BadDependentValueChanged"},
    {0x80E40000u, "BadRequestNotAllowed"},
    {0x80E50000u, "BadTooManyArguments"},
    {0x80E60000u, "BadSecurityModeInsufficient"},
    {0x80E70000u, "BadDataSetIdInvalid"},
    {0x80E80000u, "BadTransactionPending"},
    {0x80E90000u, "BadLocked"},
    {0x80EA0000u, "BadIndexRangeDataMismatch"},
    {0x80EC0000u, "BadRequiresLock"},
    {0x80ED0000u, "BadLocaleNotSupported"},
    {0x80EE0000u, "BadServerTooBusy"},
    {0x80F00000u, "BadNoValue"},
    {0x80F10000u, "BadTransactionFailed"},
    {0x810D0000u, "BadCertificateChainIncomplete"},
    {0x810E0000u, "BadLicenseExpired"},
    {0x810F0000u, "BadLicenseLimitsExceeded"},
    {0x81100000u, "BadLicenseNotAvailable"},
    {0x81110000u, "BadNotExecutable"},
    {0x81120000u, "BadNumericOverflow"},
    {0x81130000u, "BadRequestNotComplete"},
    {0x81140000u, "BadCertificatePolicyCheckFailed"},
    {0x81150000u, "BadAlreadyExists"},
    {0x81190000u, "BadEdited_OutOfRange"},
    {0x811A0000u, "BadInitialValue_OutOfRange"},
    {0x811B0000u, "BadOutOfRange_DominantValueChanged"},
    {0x811C0000u, "BadEdited_OutOfRange_DominantValueChanged"},
    {0x811D0000u, "BadOutOfRange_DominantValueChanged_DependentValueChanged"},
    {0x811E0000u, "BadEdited_OutOfRange_DominantValueChanged_DependentValueChanged"},
    {0x811F0000u, "BadTicketRequired"},
    {0x81200000u, "BadTicketInvalid"},
};
// Notices a row that was added or lost, but not one in the wrong place. Adding a code means
// changing this count as well.
static_assert(std::size(kStatusTable) == 274);

// Optional "+", then decimal digits only, within T.
template <class T>
std::optional<T> parse_decimal(std::string_view s) {
    // The limit is the maximum of T, so the cast below loses nothing: 65536 as a namespace is
    // refused, not wrapped to 0.
    const auto v = parse_unsigned_decimal(s, std::numeric_limits<T>::max());
    if (!v) return std::nullopt;
    return static_cast<T>(*v);
}

// Returns -1 for anything but a hex digit, which parse_guid tests before it combines two digits.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Takes the digits in printed order and returns the bytes in wire order, as read_guid delivers
// them. Dashes are dropped wherever they stand; after that exactly 32 hex digits must be left, so
// a GUID in braces is refused.
std::optional<Guid> parse_guid(std::string_view value) {
    std::string digits;
    for (char c : value)
        if (c != '-') digits += c;
    if (digits.size() != 32) return std::nullopt;
    std::array<std::uint8_t, 16> printed{};
    for (std::size_t i = 0; i < 16; ++i) {
        const int hi = hex_digit(digits[2 * i]);
        const int lo = hex_digit(digits[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // Two digits make one byte: "3F" gives 3 * 16 + 15 = 63.
        printed[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    // Data1, Data2 and Data3 are printed most significant first and sent little-endian.
    Guid g{};
    // Reverses the first field; the assignments below do the same for the two 16-bit fields. Text
    // starting 01020304-0506-0708 yields the bytes 04 03 02 01 06 05 08 07.
    for (int i = 0; i < 4; ++i) g[i] = printed[3 - i];
    g[4] = printed[5];
    g[5] = printed[4];
    g[6] = printed[7];
    g[7] = printed[6];
    // The last eight bytes are a plain byte sequence and are sent as printed.
    for (int i = 8; i < 16; ++i) g[i] = printed[i];
    return g;
}

}  // namespace

// The reverse of parse_guid: the index order 3 2 1 0, 5 4, 7 6 puts the little-endian fields back
// into printed order. The text has upper-case digits and the usual four dashes.
std::string opcua_guid_text(const Guid& g) {
    return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                       g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14],
                       g[15]);
}

// Reads an optional "ns=N;" followed by one of i=, s=, g= or b=. For example, "ns=2;s=Line.Speed"
// gives namespace 2 and the string id Line.Speed. Without the prefix the namespace keeps its
// default. The error is a text that quotes the trimmed input.
std::expected<NodeId, std::string> opcua_parse_node_id(std::string_view input) {
    // Owns the characters that rest, kind and value below only point into, so it has to outlive
    // them.
    const std::string trimmed = trim_unicode_space(input);
    if (trimmed.empty()) return std::unexpected("empty NodeId");
    auto failure = [&](std::string detail) {
        return std::unexpected(fmt::format("NodeId \"{}\": {}", trimmed, detail));
    };
    std::string_view rest = trimmed;
    NodeId id;
    if (rest.starts_with("ns=")) {
        rest.remove_prefix(3);
        // The first semicolon ends the namespace. Later ones belong to the identifier:
        // "ns=2;s=a;b" has the string id "a;b".
        const auto semi = rest.find(';');
        if (semi == std::string_view::npos) return failure("ns= without ';'");
        const auto ns_text = rest.substr(0, semi);
        const auto ns = parse_decimal<std::uint16_t>(ns_text);
        if (!ns) return failure(fmt::format("invalid namespace \"{}\"", ns_text));
        id.ns = *ns;
        rest.remove_prefix(semi + 1);
    }
    // Splits at the first equals sign only, so a string id may contain more of them: "s=a=b" gives
    // "a=b".
    const auto eq = rest.find('=');
    if (eq == std::string_view::npos) return failure("missing identifier (expected i=/s=/g=/b=)");
    const auto kind = rest.substr(0, eq);
    const auto value = rest.substr(eq + 1);
    if (kind == "i") {
        const auto n = parse_decimal<std::uint32_t>(value);
        if (!n) return failure(fmt::format("invalid numeric id \"{}\"", value));
        id.id = *n;
    } else if (kind == "s") {
        // Taken as it stands, without unescaping. "s=" with nothing after it is accepted as an
        // empty string id.
        id.id = std::string(value);
    } else if (kind == "g") {
        const auto g = parse_guid(value);
        if (!g) return failure(fmt::format("invalid GUID \"{}\"", value));
        id.id = *g;
    } else if (kind == "b") {
        auto b = base64_decode_lenient(value);
        if (!b) return failure(fmt::format("invalid base64 \"{}\"", value));
        id.id = std::move(*b);
    } else {
        return failure(fmt::format("unknown id kind \"{}=\"", kind));
    }
    return id;
}

// Writes the form opcua_parse_node_id reads. Namespace 0 is left out, so a standard node shows as
// "i=85" rather than "ns=0;i=85".
std::string opcua_node_id_text(const NodeId& id) {
    std::string out = id.ns != 0 ? fmt::format("ns={};", id.ns) : std::string{};
    if (const auto* n = std::get_if<std::uint32_t>(&id.id)) return out + fmt::format("i={}", *n);
    if (const auto* s = std::get_if<std::string>(&id.id)) return out + "s=" + *s;
    if (const auto* g = std::get_if<Guid>(&id.id)) return out + "g=" + opcua_guid_text(*g);
    return out + "b=" + base64_encode(std::get<Bytes>(id.id));
}

// Accepts OPC UA names, PLC names and short forms, ignoring case and surrounding space. The PLC
// meaning decides the width: "int" and "uint" have 16 bits, "dint" and "dword" 32, "lint" and
// "lword" 64, while "long" and "ulong" have 32. The ids listed are the ones json_to_typed can
// convert, so a new row needs a case there too.
std::optional<std::uint8_t> opcua_data_type_id(std::string_view name) {
    struct Row {
        std::string_view name;
        std::uint8_t id;
    };
    static constexpr Row kRows[] = {
        {"bool", 1},      {"boolean", 1},   {"sbyte", 2},     {"i8", 2},        {"byte", 3},    {"u8", 3},
        {"usint", 3},     {"int16", 4},     {"i16", 4},       {"int", 4},       {"short", 4},   {"uint16", 5},
        {"u16", 5},       {"uint", 5},      {"word", 5},      {"ushort", 5},    {"int32", 6},   {"i32", 6},
        {"dint", 6},      {"long", 6},      {"uint32", 7},    {"u32", 7},       {"udint", 7},   {"dword", 7},
        {"ulong", 7},     {"int64", 8},     {"i64", 8},       {"lint", 8},      {"uint64", 9},  {"u64", 9},
        {"ulint", 9},     {"lword", 9},     {"float", 10},    {"f32", 10},      {"real", 10},   {"double", 11},
        {"f64", 11},      {"lreal", 11},    {"string", 12},   {"str", 12},      {"datetime", 13}, {"date", 13},
        {"statuscode", 19},
    };
    std::string key = trim_unicode_space(name);
    // The rows are compared exactly, so their names have to be in lower case.
    for (auto& c : key) c = to_lower_ascii(c);
    for (const auto& row : kRows)
        if (row.name == key) return row.id;
    return std::nullopt;
}

// Built-in ids start at 1, hence the index one below: 1 is "Boolean" and 25 "DiagnosticInfo". Id
// 0, the null variant, and ids above 25 give "unknown type".
std::string_view opcua_builtin_type_name(std::uint8_t type_id) {
    static constexpr std::string_view kNames[] = {
        "Boolean",       "SByte",          "Byte",          "Int16",           "UInt16",     "Int32",
        "UInt32",        "Int64",          "UInt64",        "Float",           "Double",     "String",
        "DateTime",      "Guid",           "ByteString",    "XmlElement",      "NodeId",     "ExpandedNodeId",
        "StatusCode",    "QualifiedName",  "LocalizedText", "ExtensionObject", "DataValue",  "Variant",
        "DiagnosticInfo"};
    if (type_id >= 1 && type_id <= 25) return kNames[type_id - 1];
    return "unknown type";
}

std::span<const StatusEntry> opcua_status_table() { return kStatusTable; }

// Finds the symbolic name of a code. One that is not in the table is still named by its severity,
// so the answer is never empty.
std::string_view opcua_status_name(std::uint32_t code) {
    // The low half holds extra information bits rather than the code itself, so 0x80340001 is
    // looked up as 0x80340000, BadNodeIdUnknown.
    const std::uint32_t key = code & 0xFFFF0000u;
    const auto* end = std::end(kStatusTable);
    const auto* it = std::lower_bound(std::begin(kStatusTable), end, key,
                                      [](const StatusEntry& e, std::uint32_t k) { return e.code < k; });
    // lower_bound stops at the first row that is not smaller, which may be the next higher code,
    // so the match has to be confirmed.
    if (it != end && it->code == key) return it->name;
    // The top two bits give the severity. 0x80F20000 is not in the table and comes out as "Bad",
    // as does anything from 0x80000000 up.
    if (code < 0x40000000u) return "Good";
    if (code < 0x80000000u) return "Uncertain";
    return "Bad";
}

// Shows the full code with its low bits, which the name lookup ignores, as in "BadNodeIdUnknown
// (0x80340000)".
std::string opcua_status_text(std::uint32_t code) {
    return fmt::format("{} (0x{:08X})", opcua_status_name(code), code);
}

// Says why a value cannot be shown, or nothing when it can. The JSON conversion gives null for
// such values, so this text is what sets them apart from a real null.
std::optional<std::string> opcua_unsupported_value(const Variant& v) {
    if (const auto* a = std::get_if<VariantArray>(&v.value)) {
        // The first undecoded element speaks for the whole array. The call recurses because
        // elements of type Variant can be arrays themselves; an array without elements counts as
        // supported.
        for (const auto& e : a->elements)
            if (auto text = opcua_unsupported_value(e)) return text;
        return std::nullopt;
    }
    if (const auto* u = std::get_if<UnsupportedValue>(&v.value))
        return fmt::format("{} values are not supported (a structure or other type the client does not decode)",
                           opcua_builtin_type_name(u->type_id));
    return std::nullopt;
}

namespace {

// The distance from 1601, where OPC UA starts counting, to 1970, in ticks of 100 ns: 11644473600
// seconds times 10000000.
constexpr std::int64_t kUnixEpochTicks = 116444736000000000;

// JSON has no notation for NaN or infinity, so both become null.
nlohmann::json float_json(double v) {
    if (!std::isfinite(v)) return nullptr;
    return v;
}

// Visits the value held by a Variant. Integers are widened to 64 bits with their signedness kept,
// which matches the two integer types nlohmann::json stores.
struct ToJson {
    nlohmann::json operator()(const Empty&) const { return nullptr; }
    nlohmann::json operator()(bool v) const { return v; }
    nlohmann::json operator()(std::int8_t v) const { return static_cast<std::int64_t>(v); }
    nlohmann::json operator()(std::uint8_t v) const { return static_cast<std::uint64_t>(v); }
    nlohmann::json operator()(std::int16_t v) const { return static_cast<std::int64_t>(v); }
    nlohmann::json operator()(std::uint16_t v) const { return static_cast<std::uint64_t>(v); }
    nlohmann::json operator()(std::int32_t v) const { return static_cast<std::int64_t>(v); }
    nlohmann::json operator()(std::uint32_t v) const { return static_cast<std::uint64_t>(v); }
    nlohmann::json operator()(std::int64_t v) const { return v; }
    nlohmann::json operator()(std::uint64_t v) const { return v; }
    // The widening is exact and shows the float's true value: 0.1f appears as about 0.10000000149,
    // not 0.1.
    nlohmann::json operator()(float v) const { return float_json(static_cast<double>(v)); }
    nlohmann::json operator()(double v) const { return float_json(v); }
    nlohmann::json operator()(const std::optional<std::string>& v) const {
        if (!v) return nullptr;
        return *v;
    }
    // Gives nanoseconds since 1970. Ten million ticks after the epoch, one second, come out as
    // 1000000000.
    nlohmann::json operator()(const DateTime& v) const {
        // Zero ticks stands for "no time", not for a moment in 1601.
        if (v.ticks == 0) return nullptr;
        std::int64_t diff = 0;
        std::int64_t ns = 0;
        // Signed 64-bit nanoseconds reach only from about 1677 to 2262, while ticks go far beyond.
        // A time outside becomes null instead of a wrapped number.
        if (__builtin_sub_overflow(v.ticks, kUnixEpochTicks, &diff) || __builtin_mul_overflow(diff, 100, &ns))
            return nullptr;
        return ns;
    }
    nlohmann::json operator()(const Guid& v) const { return opcua_guid_text(v); }
    nlohmann::json operator()(const std::optional<Bytes>& v) const {
        // A null byte string is null, an empty one an empty array. Otherwise each byte becomes a
        // number from 0 to 255.
        if (!v) return nullptr;
        auto arr = nlohmann::json::array();
        for (auto b : *v) arr.push_back(static_cast<std::uint64_t>(b));
        return arr;
    }
    nlohmann::json operator()(const NodeId& v) const { return opcua_node_id_text(v); }
    nlohmann::json operator()(const StatusCode& v) const { return static_cast<std::uint64_t>(v.code); }
    // Only the name is shown, without its namespace index; a missing name becomes an empty text.
    // The localized text below drops its locale in the same way.
    nlohmann::json operator()(const QualifiedName& v) const { return v.name.value_or(std::string{}); }
    nlohmann::json operator()(const LocalizedText& v) const { return v.text.value_or(std::string{}); }
    nlohmann::json operator()(const VariantArray& v) const {
        auto arr = nlohmann::json::array();
        // Visiting with the same visitor handles elements that are arrays themselves, giving
        // nested JSON arrays.
        for (const auto& e : v.elements) arr.push_back(std::visit(*this, e.value));
        return arr;
    }
    // Callers that need the reason for this null ask opcua_unsupported_value.
    nlohmann::json operator()(const UnsupportedValue&) const { return nullptr; }
};

// The value as the user wrote it, for the range message: a text trimmed, anything else compact.
std::string shown_value(const nlohmann::json& v) {
    if (v.is_string()) return trim_unicode_space(v.get_ref<const std::string&>());
    return v.dump();
}

// Builds one wording for all types, such as "value 300 is out of range for Byte (0 to 255)".
OpcUaError out_of_range(const nlohmann::json& v, std::string_view type, std::string_view range) {
    return OpcUaError::message(fmt::format("value {} is out of range for {} ({})", shown_value(v), type, range));
}

// Beyond 2^64 in either direction is out of every range; the sign is kept.
constexpr __int128 kBeyondAnyRange = static_cast<__int128>(1) << 65;

// Drops the fraction toward zero: 3.9 gives 3 and -3.9 gives -3. NaN has no integer reading and
// yields nothing.
std::optional<__int128> truncated_integer(double d) {
    if (std::isnan(d)) return std::nullopt;
    const double t = std::trunc(d);
    if (t >= 18446744073709551616.0) return kBeyondAnyRange;
    if (t <= -18446744073709551616.0) return -kBeyondAnyRange;
    return static_cast<__int128>(t);
}

// A decimal integer text (optional sign) at full width: the generic text reading stops at the
// signed 64-bit range and would turn the top of UInt64 into Int64's maximum.
std::optional<__int128> decimal_integer(std::string_view t) {
    bool negative = false;
    if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    // Catches both an empty text and a sign with nothing after it.
    if (t.empty()) return std::nullopt;
    __int128 n = 0;
    for (const char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        // Stops adding once the value is past the limit but goes on checking that the rest are
        // digits. The value stays below about ten times 2^65, far from overflowing 128 bits,
        // however long the text is.
        if (n < kBeyondAnyRange) n = n * 10 + (c - '0');
    }
    // Brings an overshoot back to the common limit, so long texts and large doubles give the same
    // result.
    if (n > kBeyondAnyRange) n = kBeyondAnyRange;
    return negative ? -n : n;
}

// The integer a JSON value stands for, widened so that both 64-bit ranges fit.
std::optional<__int128> json_integer(const nlohmann::json& v) {
    // Has to come first: nlohmann::json also reports unsigned numbers as integers, and reading one
    // above Int64's maximum as signed would turn it negative.
    if (v.is_number_unsigned()) return static_cast<__int128>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<__int128>(v.get<std::int64_t>());
    if (v.is_number_float()) return truncated_integer(v.get<double>());
    if (v.is_string()) {
        const std::string t = trim_unicode_space(v.get_ref<const std::string&>());
        // Plain decimal digits are tried first because they are exact over the whole range:
        // "18446744073709551615" stays UInt64's maximum.
        if (auto n = decimal_integer(t)) return n;
        // A number text in another form (a float, a radix literal): a float text is taken at
        // its full width, never saturated.
        if (auto lit = parse_int_literal(t)) {
            // The literal keeps 64 bits: without a minus sign, a top bit set is an unsigned value.
            if (*lit < 0 && !t.starts_with('-')) return static_cast<__int128>(static_cast<std::uint64_t>(*lit));
            return static_cast<__int128>(*lit);
        }
        // A text such as "3.7" is read as a double and then truncated to 3, just like a JSON
        // number.
        if (auto d = value_as_f64(v)) return truncated_integer(*d);
    }
    // Booleans, null, arrays and objects come here, as do texts that none of the forms above
    // matched; value_as_i64 decides whether they have an integer reading.
    const auto i = value_as_i64(v);
    if (!i) return std::nullopt;
    return static_cast<__int128>(*i);
}

// Converts to exactly the type T, because the type passed to Variant selects the alternative and
// with it the type id sent to the server. The `type` text is used only in the error message.
template <class T>
UaResult<Variant> integer_variant(const nlohmann::json& v, std::string_view type) {
    const auto n = json_integer(v);
    if (!n) return ua_fail(OpcUaError::message("not an integer: " + v.dump()));
    // Both limits are widened to 128 bits, so comparing signed with unsigned cannot go wrong: -1
    // is below 0 for UInt16 and is refused, not read as 65535.
    constexpr auto lo = static_cast<__int128>(std::numeric_limits<T>::min());
    constexpr auto hi = static_cast<__int128>(std::numeric_limits<T>::max());
    if (*n < lo || *n > hi)
        return ua_fail(out_of_range(v, type,
                                    fmt::format("{} to {}", std::numeric_limits<T>::min(), std::numeric_limits<T>::max())));
    return Variant(static_cast<T>(*n));
}

// Converts one element or scalar to the given built-in type. Ids without a case, Guid and
// ByteString among them, are refused at the end. Arrays are expected to be taken apart by
// json_to_variant first.
UaResult<Variant> json_to_typed(const nlohmann::json& v, std::uint8_t type_id) {
    switch (type_id) {
    case 1: {
        // A text with neither a boolean nor a numeric reading is refused rather than read as false.
        if (v.is_string()) {
            const std::string t = trim_unicode_space(v.get_ref<const std::string&>());
            const bool word = iequals_ascii(t, "true") || iequals_ascii(t, "false");
            // An empty text passes this test and is left to value_truthy, as are "true", "false"
            // and texts with a numeric reading.
            if (!t.empty() && !word && !value_as_f64(v))
                return ua_fail(OpcUaError::message("not a boolean: " + v.dump()));
        }
        const auto b = value_truthy(v);
        if (!b) return ua_fail(OpcUaError::message("not a boolean: " + v.dump()));
        return Variant(*b);
    }
    case 2: return integer_variant<std::int8_t>(v, "SByte");
    case 3: return integer_variant<std::uint8_t>(v, "Byte");
    case 4: return integer_variant<std::int16_t>(v, "Int16");
    case 5: return integer_variant<std::uint16_t>(v, "UInt16");
    case 6: return integer_variant<std::int32_t>(v, "Int32");
    case 7: return integer_variant<std::uint32_t>(v, "UInt32");
    case 8: return integer_variant<std::int64_t>(v, "Int64");
    case 9: return integer_variant<std::uint64_t>(v, "UInt64");
    // A status code has the range of a UInt32 but its own type id, so the checked number is
    // wrapped again. Returned as a plain UInt32 it would go out as type 7 instead of 19.
    case 19: {
        auto r = integer_variant<std::uint32_t>(v, "StatusCode");
        if (!r) return r;
        return Variant(StatusCode{std::get<std::uint32_t>(r->value)});
    }
    case 10: {
        const auto d = value_as_f64(v);
        if (!d) return ua_fail(OpcUaError::message("not a number: " + v.dump()));
        constexpr double kMax = std::numeric_limits<float>::max();
        // A finite double beyond the float range, such as 1e39, is refused before the cast. NaN
        // and infinity pass, since a float can hold them. Digits a float cannot keep are rounded
        // without an error.
        if (std::isfinite(*d) && std::fabs(*d) > kMax)
            return ua_fail(out_of_range(v, "Float", fmt::format("{} to {}", -kMax, kMax)));
        return Variant(static_cast<float>(*d));
    }
    case 11: {
        const auto d = value_as_f64(v);
        if (!d) return ua_fail(OpcUaError::message("not a number: " + v.dump()));
        return Variant(*d);
    }
    case 12: {
        // Null is written as an empty string, not as a null one.
        if (v.is_null()) return Variant(std::optional<std::string>(std::string{}));
        if (v.is_string()) return Variant(std::optional<std::string>(v.get<std::string>()));
        // Anything else is written as its compact JSON text: the number 42 becomes "42" and the
        // boolean true becomes "true".
        return Variant(std::optional<std::string>(v.dump()));
    }
    // Takes the same nanoseconds since 1970 that ToJson produces, so a value that was read can be
    // written back.
    case 13: {
        // Nanoseconds since 1970 as a signed 64-bit count; a text past it is refused, not clamped.
        const auto wide = json_integer(v);
        if (!wide) return ua_fail(OpcUaError::message("not an integer: " + v.dump()));
        constexpr auto lo = std::numeric_limits<std::int64_t>::min();
        constexpr auto hi = std::numeric_limits<std::int64_t>::max();
        if (*wide < lo || *wide > hi) return ua_fail(out_of_range(v, "DateTime", fmt::format("{} to {} ns since 1970", lo, hi)));
        const std::optional<std::int64_t> n = static_cast<std::int64_t>(*wide);
        // floor(n / 100): integer division rounds toward zero, so step down for negative remainders.
        std::int64_t q = *n / 100;
        // With n = -150 the division gives -1 and the remainder is -50, so q becomes -2, the tick
        // at or before that time. For -200 the remainder is 0 and q stays -2.
        if (*n % 100 < 0) --q;
        // Cannot overflow: q lies within about 9.2e16 of zero and the offset is about 1.16e17. The
        // sum is therefore always positive and never hits 0, which would read back as "no time".
        return Variant(DateTime{q + kUnixEpochTicks});
    }
    default: break;
    }
    return ua_fail(OpcUaError::message(fmt::format("cannot coerce JSON to OPC UA built-in type id {} ({})", type_id,
                                                   opcua_builtin_type_name(type_id))));
}

}  // namespace

// Never fails: a value without a JSON form becomes null.
nlohmann::json opcua_variant_to_json(const Variant& v) { return std::visit(ToJson{}, v.value); }

// The entry point for writes. With type_known set, type_id decides and the JSON is converted to
// it; otherwise type_id is ignored and the type is inferred from the JSON value.
UaResult<Variant> json_to_variant(const nlohmann::json& value, bool type_known, std::uint8_t type_id) {
    if (value.is_array()) {
        // Without a known type an array is taken as Int32 (id 6), since all its elements must
        // share one type. They go through the same conversion as scalars, so 2.7 becomes 2 and
        // 3000000000 is refused.
        const std::uint8_t element_type = type_known ? type_id : 6;
        VariantArray arr{element_type, {}};
        arr.elements.reserve(value.size());
        for (const auto& e : value) {
            // VariantArray is a flat list, so only one dimension can be written.
            if (e.is_array()) return ua_fail(OpcUaError::message("nested arrays are not supported"));
            auto v = json_to_typed(e, element_type);
            // One element that cannot be converted refuses the whole array; nothing is written in
            // part.
            if (!v) return v;
            arr.elements.push_back(std::move(*v));
        }
        return Variant(std::move(arr));
    }
    // Null is included here: for a known type the conversion decides what it means, and only
    // without one does it become a null variant.
    if (type_known) return json_to_typed(value, type_id);
    if (value.is_null()) return Variant{};
    if (value.is_boolean()) return Variant(value.get<bool>());
    if (value.is_number_float()) return Variant(value.get<double>());
    // Tested before is_number_integer, which is also true for unsigned numbers. The narrowest of
    // Int32, Int64 and UInt64 that fits is taken: 5 becomes Int32, 3000000000 Int64 and
    // 9223372036854775808 UInt64.
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return Variant(u);
        const auto i = static_cast<std::int64_t>(u);
        if (i <= std::numeric_limits<std::int32_t>::max()) return Variant(static_cast<std::int32_t>(i));
        return Variant(i);
    }
    if (value.is_number_integer()) {
        const auto i = value.get<std::int64_t>();
        // Numbers stored as signed, negative ones above all, follow the same rule: -5 becomes
        // Int32 and -3000000000 becomes Int64.
        if (i >= std::numeric_limits<std::int32_t>::min() && i <= std::numeric_limits<std::int32_t>::max())
            return Variant(static_cast<std::int32_t>(i));
        return Variant(i);
    }
    // Strings are held as optional so that null can be told from empty; a JSON string is never
    // null here.
    if (value.is_string()) return Variant(std::optional<std::string>(value.get<std::string>()));
    // Of the JSON a client can send, objects end here: they have no built-in type to map to.
    return ua_fail(OpcUaError::message("cannot infer OPC UA type from JSON " + value.dump()));
}

}  // namespace wb::io::opcua
