// The OPC DA client's DCOM and OPC reply readers and the wire VARIANT codec over arbitrary bytes.
//
// - Every reader of a server's reply stub takes any bytes without crashing or reserving room a
//   forged count asks for.
// - A wire VARIANT that reads writes back to bytes that read to the same value and write again
//   to the same bytes.
//
// Input: one byte choosing the reader; then the stub.
#include "fuzz.hpp"

#include "wirebench/io/opc_da/dcom.hpp"
#include "wirebench/io/opc_da/oaut.hpp"
#include "wirebench/io/opc_da/opc.hpp"

namespace {

using namespace wb::io::opc_da;

void variants(std::span<const std::uint8_t> bytes) {
    NdrReader r(bytes);
    for (int i = 0; i < 64 && r.remaining() > 0; ++i) {
        const std::size_t before = r.pos();
        auto v = read_wire_variant(r);
        if (!v) return;
        NdrWriter once;
        write_wire_variant(once, *v);
        NdrReader again(once.data());
        auto back = read_wire_variant(again);
        wb::fuzz::check(back.has_value(), "a written VARIANT does not read");
        NdrWriter twice;
        write_wire_variant(twice, *back);
        wb::fuzz::check(once.data() == twice.data(), "a VARIANT does not survive a round trip");
        if (r.pos() <= before) return;
    }
}

int one_input(const std::uint8_t* data, std::size_t size) {
    wb::fuzz::Input in(data, size);
    const std::uint8_t which = in.u8();
    const auto stub = in.rest();
    const Guid iids[] = {dcom_ids::kIUnknown};
    switch (which % 13) {
        case 0: (void)objref_parse(stub); break;
        case 1: (void)scm_parse_activation_reply(stub); break;
        case 2: (void)qi_outcome(parse_rem_query_interface_reply(stub, iids)); break;
        case 3: variants(stub); break;
        case 4: (void)parse_sync_read_reply(stub); break;
        case 5: (void)parse_add_items_reply(stub); break;
        case 6: (void)parse_add_group_reply(stub); break;
        case 7: (void)parse_enum_next_reply(stub); break;
        case 8: (void)parse_browse_item_ids_reply(stub); break;
        case 9: (void)parse_clsid_from_progid_reply(stub); break;
        case 10: (void)parse_sync_write_reply(stub); break;
        case 11: (void)parse_complex_ping_reply(stub); break;
        default: (void)parse_rem_release_reply(stub); break;
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return one_input(data, size); }
