#pragma once
// The subscription services of an established session: CreateSubscription, CreateMonitoredItems
// (split to fit one chunk and the server's limit), Publish with its acknowledgements, and
// DeleteSubscriptions. Each request is built and each response read by a plain function, so the
// bytes can be checked without a server; the Task forms send them on a channel.

#include "wirebench/core/task.hpp"
#include "wirebench/io/opcua/encoding.hpp"
#include "wirebench/io/opcua/error.hpp"
#include "wirebench/io/opcua/transport.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace wb::io::opcua {

inline constexpr std::uint32_t kCreateSubscriptionRequestId = 787;
inline constexpr std::uint32_t kCreateSubscriptionResponseId = 790;
inline constexpr std::uint32_t kCreateMonitoredItemsRequestId = 751;
inline constexpr std::uint32_t kCreateMonitoredItemsResponseId = 754;
inline constexpr std::uint32_t kPublishRequestId = 826;
inline constexpr std::uint32_t kPublishResponseId = 829;
inline constexpr std::uint32_t kDeleteSubscriptionsRequestId = 847;
inline constexpr std::uint32_t kDeleteSubscriptionsResponseId = 850;
inline constexpr std::uint32_t kDataChangeNotificationId = 811;
inline constexpr std::uint32_t kStatusChangeNotificationId = 820;

// What the client asks of every subscription and monitored item.
inline constexpr std::uint32_t kRequestedLifetimeCount = 60;
inline constexpr std::uint32_t kRequestedMaxKeepAliveCount = 5;
inline constexpr std::uint32_t kMonitoredQueueSize = 10;

// CreateSubscription with the publishing interval; the response's subscriptionId.
Bytes opcua_create_subscription_request(const NodeId& authentication_token, double publishing_interval_ms);
UaResult<std::uint32_t> opcua_parse_create_subscription(std::span<const std::uint8_t> body);
Task<UaResult<std::uint32_t>> opcua_create_subscription(SecureChannel& channel, const NodeId& authentication_token,
                                                        double publishing_interval_ms);

struct MonitoredItemResult {
    std::uint32_t status = 0;
    std::uint32_t monitored_item_id = 0;
    friend bool operator==(const MonitoredItemResult&, const MonitoredItemResult&) = default;
};
// CreateMonitoredItems of the nodes' Value attributes (reporting, sampling at the publishing
// interval); the node at position k gets the client handle first_client_handle + k. The results
// in request order (possibly fewer).
Bytes opcua_create_monitored_items_request(const NodeId& authentication_token, std::uint32_t subscription_id,
                                           std::span<const NodeId> nodes, std::uint32_t first_client_handle);
UaResult<std::vector<MonitoredItemResult>> opcua_parse_create_monitored_items(std::span<const std::uint8_t> body);
// Split so that each request fits one chunk and `max_per_call` items (0: no limit); client handles
// are the node positions from 0; the results joined in node order, empty where a response held
// none. The first failed request fails the whole call.
Task<UaResult<std::vector<std::optional<MonitoredItemResult>>>> opcua_create_monitored_items_split(
    SecureChannel& channel, const NodeId& authentication_token, std::uint32_t subscription_id,
    std::span<const NodeId> nodes, std::uint32_t max_per_call);

struct Acknowledgement {
    std::uint32_t subscription_id = 0;
    std::uint32_t sequence_number = 0;
    friend bool operator==(const Acknowledgement&, const Acknowledgement&) = default;
};

struct MonitoredValue {
    std::uint32_t client_handle = 0;
    DataValue value;
    friend bool operator==(const MonitoredValue&, const MonitoredValue&) = default;
};

// What the client uses of one Publish response.
struct PublishResult {
    std::uint32_t subscription_id = 0;
    std::uint32_t sequence_number = 0;
    bool more_notifications = false;
    bool has_data_change = false;              // the message held a DataChangeNotification
    std::vector<MonitoredValue> data_changes;  // every DataChangeNotification's items, in order
    std::optional<std::uint32_t> status_change;  // the status of a StatusChangeNotification
};

Bytes opcua_publish_request(const NodeId& authentication_token, std::span<const Acknowledgement> acknowledgements);
UaResult<PublishResult> opcua_parse_publish(std::span<const std::uint8_t> body);
// One Publish; the server may hold it until it has data or a keep-alive is due.
Task<UaResult<PublishResult>> opcua_publish(SecureChannel& channel, const NodeId& authentication_token,
                                            std::span<const Acknowledgement> acknowledgements);

Bytes opcua_delete_subscriptions_request(const NodeId& authentication_token, std::span<const std::uint32_t> ids);
// DeleteSubscriptions; the per-subscription results are not read.
Task<UaResult<void>> opcua_delete_subscriptions(SecureChannel& channel, const NodeId& authentication_token,
                                                std::span<const std::uint32_t> ids);

}  // namespace wb::io::opcua
