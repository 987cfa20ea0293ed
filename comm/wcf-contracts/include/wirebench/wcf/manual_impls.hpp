#pragma once
// The contracts of the plant system that we call: the PLC configuration services (simulated S7
// and Modicon PLCs) and the Orb block, point, algorithm and language services. Each operation
// has a body writer, a reply reader over the operation's result and, for the PLC services, the
// one-shot call. Readers are lenient: every field is optional, a value that does not parse leaves
// its field empty and unknown elements are ignored.

#include "wirebench/core/task.hpp"
#include "wirebench/wcf/contract.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wb::wcf {

// A GUID as the 16 bytes of its text form, in text order.
using Guid = std::array<std::uint8_t, 16>;

// 32 hex digits, 8-4-4-4-12, the hyphenated form in braces or behind "urn:uuid:"; either case.
// The text is taken as given (callers trim). The error describes the fault.
std::expected<Guid, std::string> parse_guid(std::string_view text);
// Trimmed, then parsed; nothing when it does not parse.
std::optional<Guid> parse_guid_opt(const std::optional<std::string>& text);
// Lower-case hyphenated, 36 characters.
std::string guid_to_string(const Guid& guid);

inline constexpr std::string_view kArraysNamespace = "http://schemas.microsoft.com/2003/10/Serialization/Arrays";
inline constexpr std::string_view kSchemaInstanceNamespace = "http://www.w3.org/2001/XMLSchema-instance";

// ---- PLC configuration

struct SimPlc {
    std::optional<std::string> designation;
    std::optional<std::int32_t> plc_no;
    std::optional<Guid> plc_id;
    std::optional<std::int32_t> plc_type;
    std::optional<bool> s7300_plc;
    std::optional<std::int32_t> net_type;
    std::optional<std::string> dest_tsap_for_poll, source_tsap_a;
    std::optional<std::string> ip_address_aa, ip_address_ab, ip_address_ba, ip_address_bb;
    std::optional<std::string> mac_addr_a, mac_addr_b;
    std::optional<std::int32_t> rack, slot, rack_sec, slot_sec;
    std::optional<std::int32_t> poll_time;
    std::optional<bool> active;
};

struct ModiconPlc {
    std::optional<std::string> designation;
    std::optional<std::int32_t> plc_no;
    std::optional<Guid> plc_id;
    std::optional<std::int32_t> plc_type;
    std::optional<std::string> ip_address_a, ip_address_b;
    std::optional<std::int32_t> poll_period;
    std::optional<bool> active;
    std::optional<std::string> system;
};

struct SimAddress {
    std::optional<std::int32_t> address_type, address_block, address_word, address_bit;
    bool operator==(const SimAddress&) const = default;
};

struct ModiconAddress {
    std::optional<std::string> address;
    std::optional<std::string> address_type;
    std::optional<std::int64_t> converted_register;
    std::optional<std::int64_t> converted_offset;
    std::optional<std::int32_t> converted_size;
    std::optional<std::int64_t> converted_bit_mask;
    std::optional<std::string> converted_type_id;
    std::optional<bool> is_symbolic;
    bool operator==(const ModiconAddress&) const = default;
};

template <class Address>
struct PointAddresses {
    std::optional<Guid> entity_id;
    std::optional<std::int32_t> plc_no;
    std::optional<bool> is_analog;
    std::optional<Address> input_address, output_address1, output_address2, block_address;
};
struct SimPointAddresses : PointAddresses<SimAddress> {
    std::optional<std::string> designation;
};
struct ModiconPointAddresses : PointAddresses<ModiconAddress> {
    std::optional<std::string> pointcode;
};

// Readers over a reply's events (the whole reply; they find the operation's result).
std::vector<SimPlc> read_sim_plcs(Events reply);
std::vector<ModiconPlc> read_modicon_plcs(Events reply);
std::vector<SimPointAddresses> read_sim_point_addresses(Events reply, std::span<const std::int32_t> plc_nos);
std::vector<ModiconPointAddresses> read_modicon_point_addresses(Events reply, std::span<const std::int32_t> plc_nos);

// Request bodies.
Bytes get_plc_body(std::string_view ns);
Bytes get_plc_addresses_body(std::string_view ns, std::span<const std::int32_t> plc_nos);
// <name><guid xmlns="...Arrays">lower-case GUID</guid>...</name>
void write_guid_array(Bytes& out, std::string_view name, std::span<const Guid> guids);

// The one-shot calls; errors as texts ("Sim GetPlc: ...", "GetPlcAddresses: ...", or the open's).
Task<std::expected<std::vector<SimPlc>, std::string>> get_sim_plc(std::string host, std::uint16_t port);
Task<std::expected<std::vector<SimPointAddresses>, std::string>> get_sim_plc_addresses(std::string host,
                                                                                       std::uint16_t port,
                                                                                       std::vector<std::int32_t> plc_nos);
Task<std::expected<std::vector<ModiconPlc>, std::string>> get_plc(std::string host, std::uint16_t port);
Task<std::expected<std::vector<ModiconPointAddresses>, std::string>> get_plc_addresses(std::string host,
                                                                                       std::uint16_t port,
                                                                                       std::vector<std::int32_t> plc_nos);

// ---- Orb point and block contracts

struct OrbContract {
    std::string_view path;
    std::string_view ns;
    std::string_view interface_name;
};
inline constexpr OrbContract kBlockAlgoManager{
    "Tav.Orb.Pnt.BL.SM.BlockAlgoManager.BlockAlgoSvc/Tav.Orb.Pnt.CI.BL.BlockAlgoManager.M1.IBlockAlgoManager",
    "Tav.Orb.Ios.CI.BL.BlockAlgoManager.M1.N1", "IBlockAlgoManager"};
inline constexpr OrbContract kPointParameter{
    "Tav.Orb.Pnt.DA.SD.PointParameterSvc/Tav.Orb.Pnt.CI.DA.PointParameter.M1.IGetParameters",
    "Tav.Orb.Pnt.CI.DA.PointParameter.M1.N1", "IGetParameters"};
inline constexpr OrbContract kBlockAlgo{"Tav.Orb.Pnt.DA.SD.BlockAlgoSvc/Tav.Orb.Pnt.CI.DA.BlockAlgo.M1.IBlockAlgo",
                                        "Tav.Orb.Pnt.CI.DA.BlockAlgo.M1.N2", "IBlockAlgo"};
inline constexpr OrbContract kLanguage{
    "Tav.Core.Lan.BL.SE.Config.RegisterLanguage/Tav.Core.Lan.CI.BL.Config.M1.IRegisterLanguage",
    "Tav.Core.Lan.CI.BL.Config.M1.N1", "IRegisterLanguage"};

// A DataType element: absent, present with a code we could not read, or a code
// (0 None, 1 Double, 2 Binary, 3 Text).
struct CodeField {
    std::optional<std::int32_t> code;
    bool operator==(const CodeField&) const = default;
};

struct BlockValue {
    std::optional<CodeField> data_type;
    std::optional<double> double_value;
    std::optional<std::int32_t> binary_value;
    std::optional<std::string> text_value;
    std::optional<std::int32_t> write_rights;
};

// The BlockInValues of one record: one entry per key (a key met again replaces the earlier value,
// keeping the earlier place), held in ascending byte order of the keys in one flat array. Each
// entry also knows its place in the reply, for lookups that must take the first one met there.
class BlockValues {
public:
    struct Entry {
        std::string key;
        BlockValue value;
        std::uint32_t reply_index = 0;  // where the key was first met among the reply's entries
    };

    BlockValues() = default;
    // From entries in reply order, duplicates included (what the reply reader collects); their
    // reply_index is not read. The entries are moved from.
    static BlockValues from_reply_order(std::span<Entry> entries);

    // Ascending byte order of the keys.
    std::vector<Entry>::const_iterator begin() const { return entries_.begin(); }
    std::vector<Entry>::const_iterator end() const { return entries_.end(); }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }

    // By exact key; nothing when absent.
    const BlockValue* find(std::string_view key) const;
    // By exact key; throws std::out_of_range when absent.
    const BlockValue& at(std::string_view key) const;
    // The entry met first in the reply whose key equals `key` with the ASCII letters A to Z
    // folded (same length, other characters as they are); nothing when none does.
    const BlockValue* find_ignoring_ascii_case(std::string_view key) const;

private:
    std::vector<Entry> entries_;
};

struct BlockAlgInValues {
    std::optional<Guid> entity_id;
    std::optional<Guid> block_id_of_point;
    std::optional<std::string> io_system;
    std::optional<std::string> last_updated;
    // Absent element: nothing; an element without entries: an empty set of values.
    std::optional<BlockValues> block_in_values;
};

struct RefType {
    std::optional<Guid> reference_entity, reference_type;
    std::optional<std::string> reference_name;
};
struct AlgorithmRef {
    std::optional<std::string> name, version;
    std::optional<std::int32_t> build_number;
    std::optional<Guid> ref_id, description_id;
};
struct TextElement {
    std::optional<Guid> text_id;
    std::optional<std::int32_t> text_no;
};
struct PointConf {
    std::optional<Guid> owner_entity_id;
    std::vector<RefType> reference_list;
    std::optional<AlgorithmRef> status_alg, block_alg, point_type_def;
    std::optional<std::string> point_function_block_type, point_function_block_subtype;
    std::optional<double> gain, offset;
    std::optional<bool> internal_high_low_warning, op_alarm_suppressed;
    std::vector<TextElement> text_list;
    std::optional<bool> op_ins, block_poll_on;
};

struct ValueTextParameterItem {
    std::optional<Guid> ref, owner_id;
    std::optional<std::int32_t> value;
    std::optional<Guid> value_text_id;
};
struct BlockAlgoParameter {
    std::optional<Guid> parameter_ref;
    std::optional<CodeField> parameter_type;  // from its Value__ child
    std::optional<std::string> parameter_key;
    std::optional<Guid> parameter_name_id;
    std::optional<std::int32_t> write_access, size;
    std::optional<bool> normalize;
    std::optional<std::int32_t> conversion;
    std::optional<double> gain, offset;
    std::optional<std::int32_t> format;
    std::optional<Guid> unit_id;
    std::optional<double> min_write_value, max_write_value;
    std::optional<std::int32_t> sort_order_no;
    std::optional<std::string> grouping_text;
    std::optional<Guid> address_ref;
    std::optional<std::int32_t> read_offset, read_bit_no, write_offset, write_bit_no;
    std::optional<std::string> read_item, write_item;
    std::optional<Guid> value_text_ref;
    std::vector<ValueTextParameterItem> value_text_list;
    std::optional<std::int32_t> text2_index;
};
struct BlockAlgorithm {
    std::optional<Guid> algoid;
    std::optional<std::string> name, version;
    std::optional<std::int32_t> build_number;
    std::optional<std::vector<BlockAlgoParameter>> parameter_list;
};

using LanguageTexts = std::map<Guid, std::string>;

// Text to double: trimmed, decimal, also inf/infinity/nan in any case, optional sign.
std::optional<double> parse_f64_text(const std::optional<std::string>& text);

std::vector<BlockAlgInValues> read_block_data(Events reply);
std::vector<PointConf> read_point_confs(Events reply);
std::vector<BlockAlgorithm> read_block_algorithms(Events reply);
std::vector<std::string> read_sub_products(Events reply);
std::vector<std::pair<Guid, std::string>> read_language_values(Events reply);

Bytes get_block_data_body(std::span<const Guid> entities);
Bytes point_static_config_body(std::span<const Guid> entities);
Bytes get_block_algo_parameters_and_text_body(std::string_view io_system, std::span<const Guid> algorithms);
Bytes get_all_sub_products_body();
Bytes get_all_language_values_body(std::string_view sub_product);

// One GetBlockData request on the caller's session (the block algorithm manager's client); the
// entities are sent as given.
Task<std::expected<std::vector<BlockAlgInValues>, WcfError>> get_block_data(ContractClient& client,
                                                                             std::vector<Guid> entities);

}  // namespace wb::wcf
