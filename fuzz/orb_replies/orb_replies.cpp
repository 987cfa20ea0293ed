// What the plant system's services answer, over arbitrary bytes: a reply body decoded to events
// and read by every contract reader, and the text forms the imports parse.
//
// - No reader fails or reads out of its events, whatever the nesting.
// - Every GUID a reader keeps prints and parses back to itself.
// - A Modicon address text parses or is refused, never anything else.
//
// Input: a binary XML body (no dictionary).
#include "fuzz.hpp"

#include "wirebench/io/orb/client.hpp"
#include "wirebench/wcf/manual_impls.hpp"

namespace {

using namespace wb;
using namespace wb::wcf;

void check_guid(const std::optional<Guid>& g) {
    if (!g) return;
    auto back = parse_guid(guid_to_string(*g));
    fuzz::check(back.has_value() && *back == *g, "a GUID that does not print and parse back");
}

int one_input(const std::uint8_t* data, std::size_t size) {
    const XmlEvents events = parse_nbfx(std::span<const std::uint8_t>(data, size), SessionDictionary{});
    const std::int32_t nos[] = {1, 3};
    for (const auto& r : read_block_data(events)) {
        check_guid(r.entity_id);
        check_guid(r.block_id_of_point);
    }
    for (const auto& p : read_sim_plcs(events)) check_guid(p.plc_id);
    (void)read_modicon_plcs(events);
    for (const auto& p : read_sim_point_addresses(events, nos)) check_guid(p.entity_id);
    for (const auto& p : read_modicon_point_addresses(events, nos)) check_guid(p.entity_id);
    for (const auto& c : read_point_confs(events)) check_guid(c.owner_entity_id);
    (void)read_block_algorithms(events);
    (void)read_sub_products(events);
    for (const auto& [g, text] : read_language_values(events)) check_guid(g);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)io::orb::parse_modicon_address(text);
    check_guid(parse_guid_opt(std::string(text)));
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return one_input(data, size); }
