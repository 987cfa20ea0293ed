#pragma once
// The laboratory system's standard device definitions, for projects that reference a standard
// point type without carrying its definition or texts. Constant data, shared and never changed.
//
// This build knows every row's key but the full column data of only a few rows: a row without
// its data keeps its place in the list but yields no variable, since an invented offset, bit,
// type or write flag would address the wrong thing in a PLC.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace wb::loaders::vek {

struct BuiltinAddress {
    std::string_view io_system;
    std::int32_t read_offset = 0;
    std::int32_t read_bit_no = 0;
};

// The columns of a parameter row besides its key.
struct BuiltinParamDetail {
    std::string_view parameter_name_id;
    std::string_view unit_id;
    std::string_view grouping_text;
    BuiltinAddress address;  // every standard row has exactly one
    double min_write_value = 0.0;
    double max_write_value = 0.0;
    std::int32_t sort_order_no = 0;
    std::int32_t type = 0;
    std::int32_t size = 0;
    std::int32_t write_access = 0;
    std::int32_t format = 0;
};

struct BuiltinParamRow {
    std::string_view parameter_key;
    std::optional<BuiltinParamDetail> detail;  // none: not known to this build
};

// The block algorithm id of a standard point type (exact, case-sensitive), or none.
std::optional<std::string_view> builtin_point_type(std::string_view name);
// The parameter rows of a standard block algorithm, in row order, or none.
std::optional<std::span<const BuiltinParamRow>> builtin_block_algo(std::string_view id);
// The display text of a standard text key, or none.
std::optional<std::string_view> builtin_text(std::string_view key);

}  // namespace wb::loaders::vek
