// The loaders' one-shot calls of the Orb services.

#include "wirebench/io/orb/client.hpp"

#include "wirebench/core/settings.hpp"
#include "wirebench/wcf/wsrm.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>
#include <tuple>

namespace wb::io::orb {

namespace {

// Copies the contract's texts into strings the request owns. The operation name serves both as the
// operation and as the label.
wcf::OneShot one_shot(const wcf::OrbContract& contract, std::string_view operation, std::string host, std::uint16_t port,
                      std::string dump_label) {
    wcf::OneShot s;
    s.host = std::move(host);
    s.port = port;
    s.path = std::string(contract.path);
    s.ns = std::string(contract.ns);
    s.interface_name = std::string(contract.interface_name);
    s.operation = std::string(operation);
    s.label = std::string(operation);
    s.dump_label = std::move(dump_label);
    return s;
}

}  // namespace

// The arguments are taken by value because a coroutine outlives the call expression that starts
// it; references could dangle once it suspends.
Task<std::expected<std::vector<wcf::PointConf>, std::string>> point_static_config(std::string host, std::uint16_t port,
                                                                                  std::vector<wcf::Guid> entities) {
    // This reply is not dumped: an empty dump label.
    auto reply = co_await wcf::call_once(one_shot(wcf::kPointParameter, "PointStaticConfig", std::move(host), port, ""),
                                         wcf::point_static_config_body(entities));
    if (!reply) co_return std::unexpected(reply.error());
    co_return wcf::read_point_confs(reply->events);
}

Task<std::expected<std::vector<wcf::BlockAlgorithm>, std::string>> get_block_algo_parameters_and_text(
    std::string host, std::uint16_t port, std::string io_system, std::vector<wcf::Guid> algorithms) {
    auto reply = co_await wcf::call_once(
        one_shot(wcf::kBlockAlgo, "GetBlockAlgoParametersAndText", std::move(host), port, ""),
        wcf::get_block_algo_parameters_and_text_body(io_system, algorithms));
    if (!reply) co_return std::unexpected(reply.error());
    // The names are collected as views into the reply's events, which stay alive until the
    // coroutine returns. The dump comes before the parsing, so it shows the elements even where
    // the reader finds nothing it knows.
    if (wcf::env_flag_set("ORB_DEBUG")) {
        std::vector<std::string_view> names;
        for (const auto& e : reply->events) {
            if (e.kind == wcf::XmlEvent::Kind::StartElement) names.push_back(e.name);
        }
        const std::string line = fmt::format("[ORB_DEBUG] GetBlockAlgoParametersAndText io={} ids={} response elements: {}\n",
                                             io_system, algorithms.size(), wcf::debug_list(names));
        std::fputs(line.c_str(), stderr);
    }
    co_return wcf::read_block_algorithms(reply->events);
}

// Uses one session for several calls, unlike the loaders above, so it opens and terminates the
// session itself. Only a failed open or a failed product list is an error; later failures just
// leave texts out.
Task<std::expected<wcf::LanguageTexts, std::string>> get_all_sub_products(std::string host, std::uint16_t port) {
    auto opened = co_await wcf::open_reliable_session(std::move(host), port, std::string(wcf::kLanguage.path));
    if (!opened) co_return std::unexpected(opened.error());
    wcf::ContractClient client(opened->via, std::string(wcf::kLanguage.ns), opened->session);
    const std::string iface(wcf::kLanguage.interface_name);
    auto products = co_await client.call(iface, "GetAllSubProducts", wcf::get_all_sub_products_body(), "GetAllSubProducts");
    if (!products) {
        // After anything but a fault the session may be out of step: nothing more is sent.
        if (products.error().kind == wcf::WcfErrorKind::SoapFault) co_await opened->session.terminate(opened->via);
        co_return std::unexpected(wcf::operation_error("GetAllSubProducts", products.error()));
    }
    wcf::LanguageTexts texts;
    // Cleared by a failure other than a fault. The terminate message is then skipped too, and the
    // texts gathered so far are returned as a success.
    bool in_step = true;
    for (const auto& name : wcf::read_sub_products(products->events)) {
        auto values = co_await client.call(iface, "GetAllLanguageValues", wcf::get_all_language_values_body(name),
                                           "GetAllLanguageValues");
        // A fault costs only that sub-product; after any other failure the session may be out
        // of step, so nothing more is sent on it.
        if (!values && values.error().kind == wcf::WcfErrorKind::SoapFault) continue;
        if (!values) {
            in_step = false;
            break;
        }
        // Where two sub-products carry the same GUID, the later one's text wins.
        for (auto& [guid, text] : wcf::read_language_values(values->events)) texts.insert_or_assign(guid, std::move(text));
    }
    if (in_step) co_await opened->session.terminate(opened->via);
    co_return texts;
}

}  // namespace wb::io::orb

// ---- Import helpers

namespace wb::io::orb {

// Only the name is rounded up to a type; the bit count is kept, so 12 gives ushort with 12 bits.
// The first test must come before the ranges, or 0 would end up as a byte.
TypeAndSize size_type_name(std::uint32_t n) {
    if (n == 0 || n > 64) return {"ushort", 16};
    if (n == 1) return {"bool", 1};
    if (n <= 8) return {"byte", n};
    if (n <= 16) return {"ushort", n};
    if (n <= 32) return {"uint", n};
    return {"ulong", n};
}

// The code picks the family and the size picks the width within it. Code 10 ignores the size, and
// code 4 is a float unless the size is exactly 64.
TypeAndSize orb_type_name(std::int32_t code, std::int32_t n) {
    switch (code) {
    case 10: return {"bool", 1};
    case 4: return n == 64 ? TypeAndSize{"double", 64} : TypeAndSize{"float", 32};
    // The size counts bytes here: 10 gives 80 bits, and anything below 1 gives 0.
    case 8: return {"string", n < 1 ? 0u : 8u * static_cast<std::uint32_t>(n)};
    case 1:
    case 11:
    case 13:
    case 15:
        switch (n) {
        case 1: return {"bool", 1};
        case 8: return {"byte", 8};
        case 16: return {"short", 16};
        case 32: return {"int", 32};
        case 64: return {"long", 64};
        // Odd widths keep their bits under the name int, so 24 gives int with 24 bits; sizes
        // outside 1 to 64 become a plain 32-bit int.
        default: return n >= 1 && n <= 64 ? TypeAndSize{"int", static_cast<std::uint32_t>(n)} : TypeAndSize{"int", 32};
        }
    case 2:
    case 3:
    case 12:
    case 14:
    case 16:
        switch (n) {
        case 1: return {"bool", 1};
        case 8: return {"byte", 8};
        case 16: return {"ushort", 16};
        case 32: return {"uint", 32};
        case 64: return {"ulong", 64};
        default: break;
        }
        break;
    default: break;
    }
    // Reached by unknown codes and by odd widths of the unsigned group. A negative size turns into
    // a huge unsigned number here and so ends as ushort/16.
    return size_type_name(static_cast<std::uint32_t>(n));
}

namespace {

// Accepts decimal digits only, over the whole text: a sign, a space, a trailing letter ("12a"), an
// empty text or a number too large for T gives nullopt.
template <class T>
std::optional<T> parse_unsigned(std::string_view v) {
    T out{};
    auto r = std::from_chars(v.data(), v.data() + v.size(), out);
    if (v.empty() || r.ec != std::errc{} || r.ptr != v.data() + v.size()) return std::nullopt;
    return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<ModiconAddressText> parse_modicon_address(std::string_view raw) {
    // `t` and its later slices point into this string, so it has to live as long as they do.
    const std::string trimmed = trim_unicode_space(raw);
    std::string_view t = trimmed;
    if (t.starts_with('%')) {
        t.remove_prefix(1);
        std::size_t d = 0;
        while (d < t.size() && !is_digit(t[d])) ++d;
        // Everything before the first digit is the prefix, folded to upper case: "%mw100" gives
        // "MW" and 100, hence register 99. Without digits the number part is empty and the parse
        // fails; so does "%MW10.3", because of the dot.
        std::string prefix(t.substr(0, d));
        for (auto& c : prefix) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        auto number = parse_unsigned<std::uint32_t>(t.substr(d));
        if (!number) return std::nullopt;
        static constexpr std::tuple<std::string_view, std::string_view, bool> kPrefixes[] = {
            {"MW", "HoldingRegister", false}, {"QW", "HoldingRegister", false}, {"MD", "HoldingRegister", true},
            {"MF", "HoldingRegister", true},  {"QD", "HoldingRegister", true},  {"QF", "HoldingRegister", true},
            {"IW", "InputRegister", false},   {"ID", "InputRegister", true},    {"IF", "InputRegister", true},
            {"M", "Coil", false},             {"Q", "Coil", false},             {"I", "DiscreteInput", false},
        };
        // The whole prefix must match, so "M" cannot catch "MW" and the order of the table does
        // not matter.
        for (const auto& [p, area, dw] : kPrefixes) {
            if (prefix == p) return ModiconAddressText{std::string(area), *number == 0 ? 0 : *number - 1ull, dw};
        }
        return std::nullopt;
    }
    // Separators and letters are dropped, which makes "1x0007" the same as "10007".
    std::string digits;
    for (char c : t) {
        if (is_digit(c)) digits += c;
    }
    // Twenty digits is the longest a 64-bit number can have, and it also keeps `power` below, at
    // most 10^19, within range. A 20-digit number that is still too large fails in the parse.
    if (digits.empty() || digits.size() > 20) return std::nullopt;
    auto value = parse_unsigned<std::uint64_t>(digits);
    if (!value) return std::nullopt;
    // Fewer than five digits leave no room for an area digit, so the whole number is a holding
    // register: "100" gives 99.
    if (digits.size() < 5) return ModiconAddressText{"HoldingRegister", *value == 0 ? 0 : *value - 1, false};
    static constexpr std::string_view kAreas[] = {"Coil", "DiscreteInput", "HoldingRegister", "InputRegister"};
    const int first = digits[0] - '0';
    const std::string area(first < 4 ? kAreas[first] : "HoldingRegister");
    // Strips the leading area digit by digit count, not by value, so leading zeros work. "40001"
    // leaves 1 and gives holding register 0; "10007" leaves 7 and gives discrete input 6; "00001"
    // gives coil 0. First digits from 4 up all mean a holding register.
    std::uint64_t power = 1;
    for (std::size_t i = 1; i < digits.size(); ++i) power *= 10;
    const std::uint64_t rest = *value % power;
    return ModiconAddressText{area, rest == 0 ? 0 : rest - 1, false};
}

// The text is tested for content only, not parsed, so true does not promise that
// parse_modicon_address accepts it.
bool modicon_address_usable(const wcf::ModiconAddress& a) {
    if (a.address && !trim_unicode_space(*a.address).empty()) return true;
    return a.converted_register && *a.converted_register > 0;
}

namespace {

std::uint32_t param_u32(const VariableDef& v, const char* key) {
    auto it = v.parameters.find(key);
    if (it == v.parameters.end()) return 0;
    return parse_unsigned<std::uint32_t>(it->second).value_or(0);
}

}  // namespace

// Compares numbers, not texts, so address 9 comes before 10. The bit decides only when block and
// address are equal, and variables without these fields sort first, as zeros.
bool compare_siemens_address(const VariableDef& a, const VariableDef& b) {
    auto key = [](const VariableDef& v) {
        return std::tuple{param_u32(v, "SiemensDb"), param_u32(v, "SiemensAddress"), param_u32(v, "SiemensBit")};
    };
    return key(a) < key(b);
}

bool compare_modbus_address(const VariableDef& a, const VariableDef& b) {
    auto key = [](const VariableDef& v) { return std::pair{param_u32(v, "ModbusAddress"), param_u32(v, "ModbusBit")}; };
    return key(a) < key(b);
}

namespace {

// An empty text counts as missing, so the callers' fallbacks apply to it as well.
std::optional<std::string> language_text(const std::optional<wcf::Guid>& id, const wcf::LanguageTexts& texts) {
    if (!id) return std::nullopt;
    auto it = texts.find(*id);
    if (it == texts.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

}  // namespace

// All four keys are present even when the parameter lacks the data; the gaps are filled with "" or
// "0".
TextMap block_parameter_display(const wcf::BlockAlgoParameter& p, const wcf::LanguageTexts& texts) {
    return TextMap{{"Gt", p.grouping_text.value_or("")},
                   {"Sort", std::to_string(p.sort_order_no.value_or(0))},
                   {"Unit", language_text(p.unit_id, texts).value_or("")},
                   {"Decimals", std::to_string(p.format.value_or(0))}};
}

// Point "P1" with key "SP" gives "P1.SP"; without a key the point's name stands alone, so several
// such parameters of one point would share it.
VariableDef block_parameter_variable(std::string_view point, const wcf::BlockAlgoParameter& p, const wcf::LanguageTexts& texts) {
    VariableDef v;
    const std::string key = p.parameter_key.value_or("");
    v.name = key.empty() ? std::string(point) : std::string(point) + "." + key;
    const std::int32_t code = p.parameter_type && p.parameter_type->code ? *p.parameter_type->code : 0;
    // With neither type nor size, code 0 and 16 bits fall through to ushort/16. A missing type
    // with size 1 still gives a bool.
    auto type = orb_type_name(code, p.size.value_or(16));
    v.type_name = type.type_name;
    v.size_in_bits = type.bits;
    // Absent write access means read-only.
    v.write = p.write_access && *p.write_access != 0;
    v.comment = language_text(p.parameter_name_id, texts).value_or(key);
    v.custom_data = block_parameter_display(p, texts);
    return v;
}

}  // namespace wb::io::orb
