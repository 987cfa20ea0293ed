#include "wirebench/io/opcua/service.hpp"

#include "wirebench/io/opcua/opcua.hpp"
#include "wirebench/io/opcua/session.hpp"

#include <fmt/format.h>

namespace wb::opcua {


Task<UaResult<std::vector<DataValue>>> opcua_read(SecureChannel& channel, const NodeId& authentication_token,
                                                  std::span<const NodeId> nodes) {
    ByteWriter w;
    opcua_request_header(w, authentication_token, 10, kServiceTimeoutHintMs);
    write_f64(w, 0);  // maxAge
    write_u32(w, 3);  // timestampsToReturn Neither
    write_i32(w, static_cast<std::int32_t>(nodes.size()));
    for (const auto& n : nodes) {
        write_node_id(w, n);
        write_u32(w, kValueAttribute);
        write_string(w, std::optional<std::string>{});
        write_qualified_name(w, QualifiedName{});
    }
    const Bytes request = w.take();
    auto body = co_await opcua_send_request(channel, kReadRequestId, request);
    if (!body) co_return ua_fail(body.error());
    auto r = opcua_check_response(*body, kReadResponseId);
    if (!r) co_return ua_fail(r.error());
    auto count = r->read_count();
    if (!count) co_return ua_fail(count.error());
    std::vector<DataValue> values;
    values.reserve(*count);
    for (std::size_t i = 0; i < *count; ++i) {
        auto dv = r->read_data_value();
        if (!dv) co_return ua_fail(dv.error());
        values.push_back(std::move(*dv));
    }
    co_return values;
}

Task<UaResult<std::vector<std::uint32_t>>> opcua_write(SecureChannel& channel, const NodeId& authentication_token,
                                                       std::span<const WriteValue> values) {
    ByteWriter w;
    opcua_request_header(w, authentication_token, 11, kServiceTimeoutHintMs);
    write_i32(w, static_cast<std::int32_t>(values.size()));
    for (const auto& v : values) {
        write_node_id(w, v.node);
        write_u32(w, kValueAttribute);
        write_string(w, std::optional<std::string>{});
        DataValue dv;
        dv.value = v.value;
        write_data_value(w, dv);
    }
    const Bytes request = w.take();
    auto body = co_await opcua_send_request(channel, kWriteRequestId, request);
    if (!body) co_return ua_fail(body.error());
    auto r = opcua_check_response(*body, kWriteResponseId);
    if (!r) co_return ua_fail(r.error());
    auto count = r->read_count();
    if (!count) co_return ua_fail(count.error());
    std::vector<std::uint32_t> statuses;
    statuses.reserve(*count);
    for (std::size_t i = 0; i < *count; ++i) {
        auto s = r->read_u32();
        if (!s) co_return ua_fail(s.error());
        statuses.push_back(*s);
    }
    co_return statuses;
}

Task<UaResult<std::vector<BrowseReference>>> opcua_browse(SecureChannel& channel, const NodeId& authentication_token,
                                                          const NodeId& node) {
    ByteWriter w;
    opcua_request_header(w, authentication_token, 12, kServiceTimeoutHintMs);
    write_node_id(w, NodeId{});  // view: the whole address space
    write_i64(w, 0);
    write_u32(w, 0);
    write_u32(w, 0);  // requestedMaxReferencesPerNode: no limit asked
    write_i32(w, 1);
    write_node_id(w, node);
    write_u32(w, 0);  // Forward
    write_node_id(w, NodeId::numeric(0, 33));  // HierarchicalReferences
    write_bool(w, true);
    write_u32(w, 0);   // all node classes
    write_u32(w, 63);  // all fields
    const Bytes request = w.take();
    auto body = co_await opcua_send_request(channel, kBrowseRequestId, request);
    if (!body) co_return ua_fail(body.error());
    auto r = opcua_check_response(*body, kBrowseResponseId);
    if (!r) co_return ua_fail(r.error());
    std::vector<BrowseReference> out;
    auto results = r->read_count();
    if (!results) co_return ua_fail(results.error());
    for (std::size_t i = 0; i < *results; ++i) {
        // A bad status of a result only means it has no references.
        if (auto status = r->read_u32(); !status) co_return ua_fail(status.error());
        if (auto cp = r->read_byte_string(); !cp) co_return ua_fail(cp.error());
        auto refs = r->read_count();
        if (!refs) co_return ua_fail(refs.error());
        for (std::size_t k = 0; k < *refs; ++k) {
            if (auto t = r->read_node_id(); !t) co_return ua_fail(t.error());
            if (auto f = r->read_bool(); !f) co_return ua_fail(f.error());
            auto target = r->read_expanded_node_id();
            if (!target) co_return ua_fail(target.error());
            auto name = r->read_qualified_name();
            if (!name) co_return ua_fail(name.error());
            auto display = r->read_localized_text();
            if (!display) co_return ua_fail(display.error());
            auto cls = r->read_u32();
            if (!cls) co_return ua_fail(cls.error());
            if (auto td = r->read_expanded_node_id(); !td) co_return ua_fail(td.error());
            out.push_back(BrowseReference{std::move(*target), std::move(*name), std::move(*display), *cls});
        }
    }
    co_return out;
}

}  // namespace wb::opcua
