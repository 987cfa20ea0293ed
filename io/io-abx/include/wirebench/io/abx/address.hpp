#pragma once
// What the PCCC client and its simulator share about data tables: the controller families, the
// file types, the address grammar ("N7:10", "B3:2/5", "T4:1.ACC", "ST9:1") and the 32-bit word
// swap some controllers need.

#include "wirebench/core/variable.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wb::io::abx {

enum class PlcFamily : std::uint8_t { Slc500 = 0, MicroLogix = 1, Plc5 = 2 };

// "Slc500", "MicroLogix", "Plc5".
std::string_view family_name(PlcFamily family);

// Data-table file types by their internal code.
enum class AbxFileType : std::uint8_t { O = 0, I, S, B, T, C, R, N, F, ST, A, L };
inline constexpr std::size_t kAbxFileTypeCount = 12;

// The letters of the address text ("N", "ST").
std::string_view file_type_letters(AbxFileType type);
// The file-type byte PCCC carries on the wire (0x89 for N).
std::uint8_t pccc_file_type(AbxFileType type);
// The file type of a wire byte; none for a byte that is not one of the twelve.
std::optional<AbxFileType> file_type_from_pccc(std::uint8_t byte);
// Bytes of one element (2, 4, 6 or 84).
std::uint64_t element_bytes(AbxFileType type);

struct AbxAddressRecord {
    std::string name;
    std::string type_name;
    AbxFileType file_type = AbxFileType::N;
    std::uint16_t file_number = 0;
    std::uint16_t element = 0;
    std::uint8_t word = 0;
    std::uint8_t bit = 0;
    bool has_bit = false;
    std::uint64_t byte_offset = 0;
    std::uint8_t bit_in_byte = 0;
    std::uint32_t size_in_bits = 0;
};

// One entry per variable: its record, or its error text.
using AbxAddressEntry = std::expected<AbxAddressRecord, std::string>;

// Trimmed, ASCII lower-cased and compared with the known spellings; none when unknown.
std::optional<PlcFamily> abx_parse_family(std::string_view text);

// One entry per variable, in order. `family` only names the controller in error texts.
std::vector<AbxAddressEntry> abx_parse_address(const std::vector<VariableDef>& variables, PlcFamily family);

// Reverses the order of the 16-bit words inside every whole element of `element_size` bytes;
// sizes below 4 or odd change nothing, a trailing partial element is left as it is.
void abx_swap_words(std::span<std::uint8_t> bytes, std::uint64_t element_size);

// The protocol settings both sides read: plcFamily (an unknown text counts as Slc500), df1Crc,
// swapWords.
struct AbxSettings {
    PlcFamily family = PlcFamily::Slc500;
    bool crc = false;
    bool swap_words = false;
};
AbxSettings abx_read_settings(const nlohmann::json& settings);

}  // namespace wb::io::abx
