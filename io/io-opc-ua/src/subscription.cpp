/*
 * Encodes and decodes the services behind a data subscription: create it, add monitored items,
 * publish, and delete it. Each service has a builder that returns the request body, and a
 * coroutine that sends it; the parsers are separate, so encoding and decoding work without a
 * channel. The calls depend on each other in that order: the id from creation goes into the
 * monitored items, and the client handles given there come back with each published value to say
 * which node it belongs to. Publish also carries the acknowledgements of earlier notifications.
 */
#include "wirebench/io/opcua/subscription.hpp"

#include "wirebench/io/opcua/opcua.hpp"
#include "wirebench/io/opcua/service.hpp"
#include "wirebench/io/opcua/session.hpp"

namespace wb::io::opcua {

namespace {

// One fixed request handle per service, not a counter. opcua_publish picks out its response by the
// request id from posting, not by this handle.
constexpr std::uint32_t kCreateSubscriptionHandle = 20;
constexpr std::uint32_t kCreateMonitoredItemsHandle = 21;
constexpr std::uint32_t kPublishHandle = 22;
constexpr std::uint32_t kDeleteSubscriptionsHandle = 23;
constexpr std::uint32_t kTimestampsNeither = 3;
constexpr std::uint32_t kMonitoringReporting = 2;

// `name` becomes the whole expected, so the value is reached with `*name`. The macro declares a
// variable and returns from the enclosing function, so it needs a name unique in its scope, cannot
// be the unbraced body of an `if`, and does not work in a coroutine, which has to use co_return.
#define WB_UA_SUB_TRY(name, expr)                  \
    auto name = (expr);                            \
    if (!name) return ua_fail(name.error())

// The encoded size of one MonitoredItemCreateRequest: the NodeId and 38 fixed bytes.
std::size_t monitored_item_size(const NodeId& n) {
    ByteWriter w;
    write_node_id(w, n);
    // After the NodeId, attribute id, index range and data encoding take 4 + 4 + 6 = 14 bytes;
    // mode, handle, interval, empty filter, queue size and flag take 4 + 4 + 8 + 3 + 4 + 1 = 24. A
    // field added to opcua_create_monitored_items_request changes the 38.
    return w.take().size() + 38;
}

// Appends to `out`, so several data change notifications in one publish answer add up in order.
// The handle is the client handle chosen when the item was created. A value that fails to decode
// ends the whole publish parse.
UaResult<void> read_data_change(std::span<const std::uint8_t> body, PublishResult& out) {
    UaReader r(body);
    WB_UA_SUB_TRY(count, r.read_count());
    for (std::size_t i = 0; i < *count; ++i) {
        WB_UA_SUB_TRY(handle, r.read_u32());
        WB_UA_SUB_TRY(value, r.read_data_value());
        out.data_changes.push_back(MonitoredValue{*handle, std::move(*value)});
    }
    return {};
}

}  // namespace

Bytes opcua_create_subscription_request(const NodeId& authentication_token, double publishing_interval_ms) {
    ByteWriter w;
    opcua_request_header(w, authentication_token, kCreateSubscriptionHandle, kServiceTimeoutHintMs);
    write_f64(w, publishing_interval_ms);
    write_u32(w, kRequestedLifetimeCount);
    write_u32(w, kRequestedMaxKeepAliveCount);
    write_u32(w, 0);  // maxNotificationsPerPublish: no limit
    // Publishing is enabled from the start, so no separate call has to switch it on.
    write_bool(w, true);
    write_u8(w, 0);  // priority
    return w.take();
}

UaResult<std::uint32_t> opcua_parse_create_subscription(std::span<const std::uint8_t> body) {
    WB_UA_SUB_TRY(r, opcua_check_response(body, kCreateSubscriptionResponseId));
    WB_UA_SUB_TRY(id, r->read_u32());
    // The revised interval, lifetime and keep-alive count: the client keeps to its own cycle.
    WB_UA_SUB_TRY(interval, r->read_f64());
    // The values are dropped, but reading them turns a truncated answer into an error.
    WB_UA_SUB_TRY(lifetime, r->read_u32());
    WB_UA_SUB_TRY(keep_alive, r->read_u32());
    return *id;
}

Task<UaResult<std::uint32_t>> opcua_create_subscription(SecureChannel& channel, const NodeId& authentication_token,
                                                        double publishing_interval_ms) {
    const Bytes request = opcua_create_subscription_request(authentication_token, publishing_interval_ms);
    auto body = co_await opcua_send_request(channel, kCreateSubscriptionRequestId, request);
    if (!body) co_return ua_fail(body.error());
    co_return opcua_parse_create_subscription(*body);
}

// Item k gets the client handle `first_client_handle + k`. With a first handle of 100, the third
// node reports its values under 102. Handles must not overlap within a subscription, or values
// could not be told apart.
Bytes opcua_create_monitored_items_request(const NodeId& authentication_token, std::uint32_t subscription_id,
                                           std::span<const NodeId> nodes, std::uint32_t first_client_handle) {
    ByteWriter w;
    opcua_request_header(w, authentication_token, kCreateMonitoredItemsHandle, kServiceTimeoutHintMs);
    write_u32(w, subscription_id);
    write_u32(w, kTimestampsNeither);
    write_i32(w, static_cast<std::int32_t>(nodes.size()));
    for (std::size_t k = 0; k < nodes.size(); ++k) {
        write_read_item(w, nodes[k], kValueAttribute);  // what to monitor
        write_u32(w, kMonitoringReporting);
        write_u32(w, first_client_handle + static_cast<std::uint32_t>(k));
        write_f64(w, -1.0);  // sample at the publishing interval
        // An empty extension object means no filter.
        write_extension_object(w, ExtensionObject{});
        write_u32(w, kMonitoredQueueSize);
        write_bool(w, true);  // discardOldest
    }
    return w.take();
}

// Results come in the order of the requested nodes. A bad status of a single item is not an error
// here; it is passed on in its MonitoredItemResult for the caller to judge.
UaResult<std::vector<MonitoredItemResult>> opcua_parse_create_monitored_items(std::span<const std::uint8_t> body) {
    WB_UA_SUB_TRY(r, opcua_check_response(body, kCreateMonitoredItemsResponseId));
    WB_UA_SUB_TRY(count, r->read_count());
    std::vector<MonitoredItemResult> out;
    out.reserve(*count);
    for (std::size_t i = 0; i < *count; ++i) {
        WB_UA_SUB_TRY(status, r->read_u32());
        WB_UA_SUB_TRY(id, r->read_u32());
        // Sampling interval, queue size and filter are not kept, but must be read to reach the
        // next item.
        WB_UA_SUB_TRY(sampling, r->read_f64());
        WB_UA_SUB_TRY(queue, r->read_u32());
        WB_UA_SUB_TRY(filter, r->read_extension_object());
        out.push_back(MonitoredItemResult{*status, *id});
    }
    return out;
}

// Creates the items in as many calls as the server's limit and the request size demand. The output
// has one entry per node in the order of `nodes`, and an entry stays empty when the server
// returned no result for it. An error in one batch ends the call without the results of earlier
// batches.
Task<UaResult<std::vector<std::optional<MonitoredItemResult>>>> opcua_create_monitored_items_split(
    SecureChannel& channel, const NodeId& authentication_token, std::uint32_t subscription_id,
    std::span<const NodeId> nodes, std::uint32_t max_per_call) {
    std::vector<std::size_t> sizes;
    sizes.reserve(nodes.size());
    for (const auto& n : nodes) sizes.push_back(monitored_item_size(n));
    std::vector<std::optional<MonitoredItemResult>> out(nodes.size());
    // Batches are half-open index ranges. If only the count limits them, 250 nodes with 100 per
    // call give 0 to 100, 100 to 200 and 200 to 250. Passing `begin` as first handle makes each
    // client handle equal the node's index in `nodes`.
    for (const auto& [begin, end] : opcua_batches(sizes, max_per_call, opcua_request_budget(channel))) {
        const Bytes request = opcua_create_monitored_items_request(
            authentication_token, subscription_id, nodes.subspan(begin, end - begin), static_cast<std::uint32_t>(begin));
        auto body = co_await opcua_send_request(channel, kCreateMonitoredItemsRequestId, request);
        if (!body) co_return ua_fail(body.error());
        auto results = opcua_parse_create_monitored_items(*body);
        if (!results) co_return ua_fail(results.error());
        // The second condition keeps an answer with too many results from writing into the next
        // batch's entries or past the end.
        for (std::size_t i = 0; i < results->size() && begin + i < end; ++i) out[begin + i] = (*results)[i];
    }
    co_return out;
}

// The timeout hint is 0, meaning none, because a server may hold a publish request until it has
// something to report. Acknowledged sequence numbers let the server drop those notifications from
// its resend queue.
Bytes opcua_publish_request(const NodeId& authentication_token, std::span<const Acknowledgement> acknowledgements) {
    ByteWriter w;
    opcua_request_header(w, authentication_token, kPublishHandle, 0);
    write_i32(w, static_cast<std::int32_t>(acknowledgements.size()));
    for (const auto& a : acknowledgements) {
        write_u32(w, a.subscription_id);
        write_u32(w, a.sequence_number);
    }
    return w.take();
}

UaResult<PublishResult> opcua_parse_publish(std::span<const std::uint8_t> body) {
    WB_UA_SUB_TRY(r, opcua_check_response(body, kPublishResponseId));
    PublishResult out;
    WB_UA_SUB_TRY(id, r->read_u32());
    out.subscription_id = *id;
    WB_UA_SUB_TRY(available, r->read_count());
    // The sequence numbers still available for resending are skipped; only the one of this message
    // is kept, for the caller to acknowledge.
    for (std::size_t i = 0; i < *available; ++i) {
        WB_UA_SUB_TRY(seq, r->read_u32());
    }
    WB_UA_SUB_TRY(more, r->read_bool());
    out.more_notifications = *more;
    WB_UA_SUB_TRY(seq, r->read_u32());
    out.sequence_number = *seq;
    WB_UA_SUB_TRY(publish_time, r->read_i64());
    WB_UA_SUB_TRY(count, r->read_count());
    for (std::size_t i = 0; i < *count; ++i) {
        WB_UA_SUB_TRY(data, r->read_extension_object());
        // Notifications of other types, or without a body, are passed over without an error.
        if (data->type_id.ns != 0 || !data->type_id.is_numeric() || !data->body) continue;
        if (data->type_id.numeric() == kDataChangeNotificationId) {
            // Set before the values are read, so it is true even for a notification with an empty
            // list.
            out.has_data_change = true;
            if (auto read = read_data_change(*data->body, out); !read) return ua_fail(read.error());
        } else if (data->type_id.numeric() == kStatusChangeNotificationId) {
            UaReader s(*data->body);
            WB_UA_SUB_TRY(status, s.read_u32());
            out.status_change = *status;
        }
    }
    return out;
}

Task<UaResult<PublishResult>> opcua_publish(SecureChannel& channel, const NodeId& authentication_token,
                                            std::span<const Acknowledgement> acknowledgements) {
    const Bytes request = opcua_publish_request(authentication_token, acknowledgements);
    auto rid = co_await opcua_post_request(channel, kPublishRequestId, request);
    if (!rid) co_return ua_fail(rid.error());
    // Sending and receiving are separate steps here, and the response is asked for by the id that
    // posting returned.
    auto body = co_await opcua_receive_response(channel, *rid, true);
    if (!body) co_return ua_fail(body.error());
    co_return opcua_parse_publish(*body);
}

Bytes opcua_delete_subscriptions_request(const NodeId& authentication_token, std::span<const std::uint32_t> ids) {
    ByteWriter w;
    opcua_request_header(w, authentication_token, kDeleteSubscriptionsHandle, kServiceTimeoutHintMs);
    write_i32(w, static_cast<std::int32_t>(ids.size()));
    for (auto id : ids) write_u32(w, id);
    return w.take();
}

// Reports a failure of the call as a whole. The status codes for single ids are not read.
Task<UaResult<void>> opcua_delete_subscriptions(SecureChannel& channel, const NodeId& authentication_token,
                                                std::span<const std::uint32_t> ids) {
    const Bytes request = opcua_delete_subscriptions_request(authentication_token, ids);
    auto body = co_await opcua_send_request(channel, kDeleteSubscriptionsRequestId, request);
    if (!body) co_return ua_fail(body.error());
    auto r = opcua_check_response(*body, kDeleteSubscriptionsResponseId);
    if (!r) co_return ua_fail(r.error());
    co_return UaResult<void>{};
}

}  // namespace wb::io::opcua
