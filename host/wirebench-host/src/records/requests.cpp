/*
 * Fixes the JSON keys of three request structs; commType and variable are the two fields that go
 * through defaulted.
 */
#include "wirebench/host/records/requests.hpp"

namespace wb::host {

const json::Record& json_record(json::Tag<CreateConnectionInput>) {
    static const json::Record r("CreateConnectionInput", {
        json::required<&CreateConnectionInput::name>("name"),
        json::required<&CreateConnectionInput::io_name>("ioName"),
        json::defaulted<&CreateConnectionInput::comm_type>("commType"),
    });
    return r;
}

const json::Record& json_record(json::Tag<TableRequest>) {
    static const json::Record r("TableRequest", {
        json::required<&TableRequest::source_id>("sourceId"),
        json::defaulted<&TableRequest::variable>("variable"),
        json::required<&TableRequest::header>("header"),
    });
    return r;
}

}  // namespace wb::host

namespace wb {

// Defined in wb and not in wb::host because argument-dependent lookup on Tag<WriteRequest>
// searches the namespace of the type given to Tag.
const json::Record& json_record(json::Tag<WriteRequest>) {
    static const json::Record r("WriteRequest", {
        json::required<&WriteRequest::name>("name"),
        json::required<&WriteRequest::value>("value"),
    });
    return r;
}

}  // namespace wb
