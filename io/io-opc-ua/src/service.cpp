/*
 * Builds and decodes the Read, Write and Browse exchanges, and splits long reads and writes into
 * several requests. An exchange writes header and body, awaits the reply, checks it against the
 * expected response id and decodes a counted list; the first error ends it. The split functions
 * measure each item, let opcua_batches() form ranges within a count limit and a byte budget, and
 * send one range after the other; opcua_operation_limits() asks the server for such count limits.
 * The coroutines hold references and spans, so channel, token, nodes and values must outlive the
 * task.
 */
#include "wirebench/io/opcua/service.hpp"

#include "wirebench/io/opcua/node_id.hpp"
#include "wirebench/io/opcua/opcua.hpp"
#include "wirebench/io/opcua/session.hpp"

#include <fmt/format.h>

namespace wb::io::opcua {


// read_item_size() counts these same fields, so a change here needs one there.
void write_read_item(ByteWriter& w, const NodeId& node, std::uint32_t attribute) {
    write_node_id(w, node);
    write_u32(w, attribute);
    write_string(w, std::optional<std::string>{});  // no index range
    write_qualified_name(w, QualifiedName{});       // the default encoding
}

// `request` is taken by value so that its bytes live in the coroutine frame during the await. The
// result is as long as the server's list; matching it to the nodes asked for is left to the
// caller.
Task<UaResult<std::vector<DataValue>>> opcua_read_exchange(SecureChannel& channel, Bytes request) {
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

Task<UaResult<std::vector<DataValue>>> opcua_read(SecureChannel& channel, const NodeId& authentication_token,
                                                  std::span<const NodeId> nodes) {
    ByteWriter w;
    opcua_request_header(w, authentication_token, 10, kServiceTimeoutHintMs);
    write_f64(w, 0);  // maxAge
    write_u32(w, 3);  // timestampsToReturn Neither
    write_i32(w, static_cast<std::int32_t>(nodes.size()));
    for (const auto& n : nodes) write_read_item(w, n, kValueAttribute);
    co_return co_await opcua_read_exchange(channel, w.take());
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
        // Only the value is set; status and timestamps are left at their defaults.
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
    // Statuses keep the order of the reply. A bad one is passed on as data; only a failed exchange
    // or a decoding error fails the call.
    std::vector<std::uint32_t> statuses;
    statuses.reserve(*count);
    for (std::size_t i = 0; i < *count; ++i) {
        auto s = r->read_u32();
        if (!s) co_return ua_fail(s.error());
        statuses.push_back(*s);
    }
    co_return statuses;
}

namespace {

// One BrowseResult: its references appended to `out`, its continuation point returned (absent
// or empty when the node has no more). A bad status only means the node has no references.
UaResult<std::optional<Bytes>> read_browse_result(UaReader& r, std::vector<BrowseReference>& out) {
    if (auto status = r.read_u32(); !status) return ua_fail(status.error());
    auto cp = r.read_byte_string();
    if (!cp) return ua_fail(cp.error());
    auto refs = r.read_count();
    if (!refs) return ua_fail(refs.error());
    for (std::size_t k = 0; k < *refs; ++k) {
        // The encoding has no lengths to skip by, so fields that are not kept, such as the
        // reference type and direction, must still be read in wire order.
        if (auto t = r.read_node_id(); !t) return ua_fail(t.error());
        if (auto f = r.read_bool(); !f) return ua_fail(f.error());
        auto target = r.read_expanded_node_id();
        if (!target) return ua_fail(target.error());
        auto name = r.read_qualified_name();
        if (!name) return ua_fail(name.error());
        auto display = r.read_localized_text();
        if (!display) return ua_fail(display.error());
        auto cls = r.read_u32();
        if (!cls) return ua_fail(cls.error());
        if (auto td = r.read_expanded_node_id(); !td) return ua_fail(td.error());
        out.push_back(BrowseReference{std::move(*target), std::move(*name), std::move(*display), *cls});
    }
    return std::move(*cp);
}

// The single BrowseResult of a Browse or BrowseNext response of one node.
UaResult<std::optional<Bytes>> read_browse_response(std::span<const std::uint8_t> body, std::uint32_t response_id,
                                                    std::vector<BrowseReference>& out) {
    auto r = opcua_check_response(body, response_id);
    if (!r) return ua_fail(r.error());
    auto results = r->read_count();
    if (!results) return ua_fail(results.error());
    std::optional<Bytes> continuation;
    for (std::size_t i = 0; i < *results; ++i) {
        auto cp = read_browse_result(*r, out);
        if (!cp) return ua_fail(cp.error());
        // The requests here name one node, so the first result's continuation point is the one
        // that counts; further results would still be decoded into `out`.
        if (i == 0) continuation = std::move(*cp);
    }
    return continuation;
}

Bytes browse_next_request(const NodeId& authentication_token, bool release, const Bytes& continuation_point) {
    ByteWriter w;
    opcua_request_header(w, authentication_token, 13, kServiceTimeoutHintMs);
    // True gives the point up without fetching more; false asks for the next page.
    write_bool(w, release);
    write_i32(w, 1);
    write_byte_string(w, continuation_point);
    return w.take();
}

}  // namespace

Task<UaResult<std::vector<BrowseReference>>> opcua_browse(SecureChannel& channel, const NodeId& authentication_token,
                                                          const NodeId& node) {
    ByteWriter w;
    opcua_request_header(w, authentication_token, 12, kServiceTimeoutHintMs);
    write_node_id(w, NodeId{});  // view: the whole address space
    // Timestamp and version of the view, both zero as no view is named.
    write_i64(w, 0);
    write_u32(w, 0);
    write_u32(w, 0);  // requestedMaxReferencesPerNode: no limit asked
    write_i32(w, 1);
    write_node_id(w, node);
    write_u32(w, 0);  // Forward
    write_node_id(w, NodeId::numeric(0, 33));  // HierarchicalReferences
    // Subtypes are included, so references such as Organizes and HasComponent match too.
    write_bool(w, true);
    write_u32(w, 0);   // all node classes
    write_u32(w, 63);  // all fields
    const Bytes request = w.take();
    auto body = co_await opcua_send_request(channel, kBrowseRequestId, request);
    if (!body) co_return ua_fail(body.error());
    std::vector<BrowseReference> out;
    auto continuation = read_browse_response(*body, kBrowseResponseId, out);
    if (!continuation) co_return ua_fail(continuation.error());
    // A server may hand the references out a few at a time: BrowseNext until the continuation
    // point is used up. Each call must bring something, so a server repeating empty pages ends
    // here too; past the cap the point is released, since the server keeps it for the session.
    std::size_t calls = 0;
    while (*continuation && !(*continuation)->empty()) {
        const Bytes point = std::move(**continuation);
        const std::size_t before = out.size();
        // Tested before each further call, so `out` can pass the cap by what the last page held
        // before the browse is refused.
        if (out.size() > kMaxBrowseReferences || ++calls > kMaxBrowseReferences) {
            // The reply is discarded: the call ends with the cap error whether or not the release
            // succeeds.
            const Bytes release = browse_next_request(authentication_token, true, point);
            (void)co_await opcua_send_request(channel, kBrowseNextRequestId, release);
            co_return ua_fail(OpcUaError::message(fmt::format(
                "node {} has more than {} references; the browser lists at most {}", opcua_node_id_text(node),
                kMaxBrowseReferences, kMaxBrowseReferences)));
        }
        const Bytes next = browse_next_request(authentication_token, false, point);
        auto next_body = co_await opcua_send_request(channel, kBrowseNextRequestId, next);
        if (!next_body) co_return ua_fail(next_body.error());
        continuation = read_browse_response(*next_body, kBrowseNextResponseId, out);
        if (!continuation) co_return ua_fail(continuation.error());
        // An empty page is accepted when it also ends the list. The point released is the new one,
        // since the old one was used by this call.
        if (out.size() == before && *continuation && !(*continuation)->empty()) {
            const Bytes release = browse_next_request(authentication_token, true, **continuation);
            (void)co_await opcua_send_request(channel, kBrowseNextRequestId, release);
            co_return ua_fail(OpcUaError::protocol("BrowseNext returned no references but another continuation point"));
        }
    }
    // Catches a last page that passed the cap but brought no continuation point, so that the loop
    // ended before its own test.
    if (out.size() > kMaxBrowseReferences)
        co_return ua_fail(OpcUaError::message(fmt::format("node {} has more than {} references; the browser lists at most {}",
                                                          opcua_node_id_text(node), kMaxBrowseReferences,
                                                          kMaxBrowseReferences)));
    co_return out;
}

namespace {

// Request header, type id and the fixed fields around the item list, with room for a long token.
constexpr std::size_t kRequestOverhead = 160;

// Encodes the node id to learn its length, then adds the fixed fields of write_read_item(): 4 for
// the attribute, 4 for the null index range, 2 + 4 for the empty qualified name. A 2-byte node id
// thus makes 16.
std::size_t read_item_size(const NodeId& n) {
    ByteWriter w;
    write_node_id(w, n);
    return w.take().size() + 4 + 4 + 6;
}

// The size of a value depends on its content, so the DataValue is encoded here just to be
// measured, and again when opcua_write() sends it. The two 4s are attribute and null index range.
std::size_t write_item_size(const WriteValue& v) {
    ByteWriter w;
    write_node_id(w, v.node);
    DataValue dv;
    dv.value = v.value;
    write_data_value(w, dv);
    return w.take().size() + 4 + 4;
}

// Returns 0, which opcua_batches() takes as no limit, when the value is missing, not a UInt32 or
// not good. The top two status bits hold the severity, so anything from 0x40000000 up is uncertain
// or worse.
std::uint32_t limit_value(const std::vector<DataValue>& values, std::size_t i) {
    if (i >= values.size() || values[i].status >= 0x40000000u) return 0;
    if (const auto* u = std::get_if<std::uint32_t>(&values[i].value.value)) return *u;
    return 0;
}

}  // namespace

Task<OperationLimits> opcua_operation_limits(SecureChannel& channel, const NodeId& authentication_token) {
    const std::vector<NodeId> nodes{NodeId::numeric(0, kMaxNodesPerReadNode), NodeId::numeric(0, kMaxNodesPerWriteNode),
                                    NodeId::numeric(0, kMaxMonitoredItemsPerCallNode)};
    OperationLimits limits;
    auto values = co_await opcua_read(channel, authentication_token, nodes);
    // Only a ServiceFault leads to a second try; after another failure the default limits are
    // returned, as this function reports no error.
    if (!values && values.error().kind == OpcUaError::Kind::ServiceFault) {
        // A server that takes fewer than three nodes per Read still tells them one at a time.
        std::vector<DataValue> single(nodes.size());
        for (std::size_t i = 0; i < nodes.size(); ++i) {
            auto one = co_await opcua_read(channel, authentication_token, std::span(nodes).subspan(i, 1));
            // A failed single read gets a bad status, which limit_value() turns into 0, so the
            // other limits can still be found.
            if (one && !one->empty()) single[i] = std::move(one->front());
            else single[i].status = 0x80000000u;
        }
        values = std::move(single);
    }
    if (!values) co_return limits;
    limits.max_nodes_per_read = limit_value(*values, 0);
    limits.max_nodes_per_write = limit_value(*values, 1);
    limits.max_monitored_items_per_call = limit_value(*values, 2);
    co_return limits;
}

// Cuts the items into consecutive half-open ranges, closing one when the next item would break the
// count limit or the byte budget. With sizes 40, 50, 30, 200, 10, budget 100 and no count limit,
// the ranges are [0,2), [2,3), [3,4) and [4,5): 90 + 30 is too much, and 200 goes alone.
std::vector<std::pair<std::size_t, std::size_t>> opcua_batches(std::span<const std::size_t> sizes,
                                                               std::size_t max_items, std::size_t budget) {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    std::size_t begin = 0;
    std::size_t used = 0;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        // `i > begin` admits the first item of a range whatever its size, so no range is empty and
        // an oversized item still gets its own.
        const bool full = i > begin && ((max_items != 0 && i - begin >= max_items) || used + sizes[i] > budget);
        if (full) {
            out.emplace_back(begin, i);
            begin = i;
            used = 0;
        }
        used += sizes[i];
    }
    if (begin < sizes.size()) out.emplace_back(begin, sizes.size());
    return out;
}

std::size_t opcua_request_budget(const SecureChannel& channel) {
    // Without security a chunk spends 8 bytes on the message header and 16 on ids and sequence
    // header. A send_limit of 8192 leaves 8168, and 8008 after the overhead.
    const std::size_t payload = channel.security ? channel.security->max_chunk_payload(channel.send_limit)
                                                 : channel.send_limit - 8 - 16;
    // The floor of 1 keeps the subtraction from wrapping and makes opcua_batches() put each item
    // in its own request.
    return payload > kRequestOverhead ? payload - kRequestOverhead : 1;
}

Task<UaResult<std::vector<std::optional<DataValue>>>> opcua_read_split(SecureChannel& channel,
                                                                      const NodeId& authentication_token,
                                                                      std::span<const NodeId> nodes,
                                                                      std::uint32_t max_per_call) {
    std::vector<std::size_t> sizes;
    sizes.reserve(nodes.size());
    for (const auto& n : nodes) sizes.push_back(read_item_size(n));
    // Starts as nullopt throughout, so a node missing from a short reply shows as unanswered.
    std::vector<std::optional<DataValue>> out(nodes.size());
    for (const auto& [begin, end] : opcua_batches(sizes, max_per_call, opcua_request_budget(channel))) {
        auto values = co_await opcua_read(channel, authentication_token, nodes.subspan(begin, end - begin));
        if (!values) co_return ua_fail(values.error());
        // The second bound stops an overlong reply from spilling into the next range.
        for (std::size_t i = 0; i < values->size() && begin + i < end; ++i) out[begin + i] = std::move((*values)[i]);
    }
    co_return out;
}

Task<UaResult<std::vector<std::optional<std::uint32_t>>>> opcua_write_split(SecureChannel& channel,
                                                                           const NodeId& authentication_token,
                                                                           std::span<const WriteValue> values,
                                                                           std::uint32_t max_per_call) {
    std::vector<std::size_t> sizes;
    sizes.reserve(values.size());
    for (const auto& v : values) sizes.push_back(write_item_size(v));
    std::vector<std::optional<std::uint32_t>> out(values.size());
    for (const auto& [begin, end] : opcua_batches(sizes, max_per_call, opcua_request_budget(channel))) {
        auto statuses = co_await opcua_write(channel, authentication_token, values.subspan(begin, end - begin));
        // Batches before the failing one have already been answered by the server, yet the caller
        // gets only the error and none of their statuses.
        if (!statuses) co_return ua_fail(statuses.error());
        for (std::size_t i = 0; i < statuses->size() && begin + i < end; ++i) out[begin + i] = (*statuses)[i];
    }
    co_return out;
}

}  // namespace wb::io::opcua
