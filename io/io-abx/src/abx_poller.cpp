/*
 * Sorts addresses and failures for the core's poller: parsed entries become pollable variables,
 * failed ones become fixed error rows, and driver errors become the poller's own error kinds. The
 * client session and the simulator build their pollers here, so both reject the same addresses.
 */
#include "abx_poller.hpp"

namespace wb::io::abx {

WriteFailure abx_write_outcome(std::vector<std::string> names, const AbxError& e) {
    using K = AbxError::Kind;
    using P = poller::AbxErrorKind;
    P kind = P::Protocol;
    switch (e.kind) {
    case K::Comm: kind = P::Comm; break;
    case K::Closed: kind = P::Closed; break;
    case K::Protocol: kind = P::Protocol; break;
    case K::PcccStatus: kind = P::PcccStatus; break;
    // A drained line error is retried like a timeout.
    case K::Timeout:
    case K::LineError: kind = P::Timeout; break;
    // An address error is raised before any request goes out, so sending the same write again
    // would only repeat it.
    case K::Address: kind = P::Message; break;
    }
    return poller::abx_classify_write_error(std::move(names), kind, e.sts, e.ext_sts, to_string(e));
}

AbxPoller abx_poller_new(const std::vector<AbxAddressEntry>& entries, const std::vector<VariableDef>& variables) {
    std::vector<poller::PollVariable<AbxKey>> vars;
    std::vector<ValueUpdate> rejected;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        if (!e) {
            ValueUpdate row;
            // A failed entry holds only its error, so the name comes from the variable at the same
            // index. The two vectors must therefore run in parallel, with no entry skipped.
            row.name = variables[i].name;
            row.value = nullptr;
            row.ok = false;
            row.error = e.error();
            rejected.push_back(std::move(row));
            continue;
        }
        poller::PollVariable<AbxKey> v;
        v.name = e->name;
        v.type_name = e->type_name;
        v.key = AbxKey{e->file_type, e->file_number};
        v.offset = e->byte_offset;
        v.bit = e->bit_in_byte;
        v.size_in_bits = e->size_in_bits;
        vars.push_back(std::move(v));
    }
    return AbxPoller(AbxDriver{}, vars, std::move(rejected));
}

}  // namespace wb::io::abx
