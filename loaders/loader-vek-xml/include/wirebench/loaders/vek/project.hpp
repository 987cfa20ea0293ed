#pragma once
// A laboratory-system project as exported: one XML document per configuration section, loose or
// packed into zip archives (solution and standard files are such archives). The project keeps
// the documents' root elements, grouped by section name in load order; every query walks them
// again, so nothing derived goes stale.

#include <pugixml.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace wb::loaders::vek {

struct VekProject {
    // Section name (the root element's local name) -> its documents, in load order.
    std::map<std::string, std::vector<std::unique_ptr<pugi::xml_document>>, std::less<>> sections;
};

using ProjectResult = std::expected<VekProject, std::string>;

// Files larger than this, or entries and archives inflating past theirs, are refused.
inline constexpr std::uint64_t kMaxProjectFileBytes = 256ull << 20;
inline constexpr std::uint64_t kMaxArchiveEntryBytes = 64ull << 20;
inline constexpr std::uint64_t kMaxArchiveBytes = 512ull << 20;
// The variables one load may make. A point type is defined once and made for every point that
// has it, so a small file can name millions; beyond this the load fails rather than hold them.
inline constexpr std::size_t kMaxProjectVariables = 100'000;
// "the selected points make more than 100000 variables; select fewer points"
std::string too_many_variables_text();

// A file ending in ".xml" (any case) is one document; anything else is a zip archive.
ProjectResult load_project_file(const std::string& path);
// Every file in order, merged; the first failure instead.
ProjectResult load_project_files(std::span<const std::string> paths);
// One file in memory: an archive when it starts with a zip signature, else one document. `name`
// only labels what a dropped document is reported as.
ProjectResult load_project_bytes(std::span<const std::uint8_t> bytes, std::string_view name = {});
struct NamedBuffer {
    std::string_view name;
    std::span<const std::uint8_t> bytes;
};
ProjectResult load_project_buffers(std::span<const NamedBuffer> buffers);
// Every ".xml" entry with content, placeholders replaced.
ProjectResult read_project_archive(std::span<const std::uint8_t> bytes, std::string_view name = {});

// Appends the other project's documents after this one's, section by section.
void merge_project(VekProject& into, VekProject&& from);

// Every `element` child of the roots of `section`'s documents, documents in load order.
std::vector<pugi::xml_node> section_elements(const VekProject& project, std::string_view section,
                                             std::string_view element);

// Direct children by local name (case-sensitive), in document order.
std::vector<pugi::xml_node> children_named(pugi::xml_node element, std::string_view name);
// The first such child's own text and CDATA, Unicode white space trimmed; empty when absent.
std::string child_text(pugi::xml_node element, std::string_view name);
// That text as a signed 32-bit decimal ("+"/"-" and digits only); 0 for anything else.
std::int32_t child_i32(pugi::xml_node element, std::string_view name);
// That text as a decimal real; 0.0 for anything else.
double child_f64(pugi::xml_node element, std::string_view name);

struct SimPointRecord {
    std::string designation, plc, input_type;
    std::int32_t input_block = 0, input_word = 0, input_bit = 0;
    std::string output_type1;
    std::int32_t output_block1 = 0, output_word1 = 0, output_bit1 = 0;
    std::string output_type2;
    std::int32_t output_block2 = 0, output_word2 = 0, output_bit2 = 0;
    std::string parameter_type;
    std::int32_t parameter_block = 0, parameter_word = 0;
};

struct ModiconPointRecord {
    std::string designation, plc, input_type, inp_addr, output_type1, out_addr1, output_type2, out_addr2,
        parameter_type, prm_addr;
};

// The selected points (exact designations) of the Siemens or Modicon configuration, in element
// order; a point listed twice comes twice.
std::vector<SimPointRecord> read_sim_points(const VekProject& project, std::span<const std::string> selected);
std::vector<ModiconPointRecord> read_modicon_points(const VekProject& project, std::span<const std::string> selected);

// One block parameter of one selected point, resolved for one IO system.
struct PointBlockParameter {
    std::string designation;
    std::string parameter_key;
    std::string name;  // display text, may be empty
    std::string unit;  // display text, may be empty
    std::string grouping_text;
    double min_write_value = 0.0;
    double max_write_value = 0.0;
    std::int32_t read_offset = 0;
    std::int32_t read_bit_no = 0;
    std::int32_t type = 0;
    std::int32_t size = 0;
    std::int32_t write_access = 0;
    std::int32_t format = 0;
    std::int32_t sort_order_no = 0;
};

// The block parameters of the selected points for `io_system` ("SIM" or "Modicon"): the
// project's definitions first, the built-in ones where the project has none. Fails with
// too_many_variables_text() beyond kMaxProjectVariables.
std::expected<std::vector<PointBlockParameter>, std::string> collect_block_parameters(
    const VekProject& project, std::string_view io_system, std::span<const std::string> selected);

using LanguageMap = std::unordered_map<std::string, std::string>;
// Every "Language" text of the project, under its designation and "<section>::<designation>".
LanguageMap build_language_map(const VekProject& project);
// The project's text for a key, else the built-in one, else none.
std::optional<std::string> lookup_text(const LanguageMap& map, std::string_view key);

}  // namespace wb::loaders::vek
