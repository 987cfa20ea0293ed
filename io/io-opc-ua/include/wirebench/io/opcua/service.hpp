#pragma once
// The attribute and view services of an established session: Read, Write and Browse.

#include "wirebench/core/task.hpp"
#include "wirebench/io/opcua/encoding.hpp"
#include "wirebench/io/opcua/error.hpp"
#include "wirebench/io/opcua/transport.hpp"

#include <cstdint>
#include <optional>
#include <utility>
#include <span>
#include <vector>

namespace wb::io::opcua {

inline constexpr std::uint32_t kBrowseRequestId = 527;
inline constexpr std::uint32_t kBrowseResponseId = 530;
inline constexpr std::uint32_t kBrowseNextRequestId = 533;
inline constexpr std::uint32_t kBrowseNextResponseId = 536;
// The most references one browse lists; a node with more fails with a text naming the cap.
inline constexpr std::size_t kMaxBrowseReferences = 10000;
inline constexpr std::uint32_t kReadRequestId = 631;
inline constexpr std::uint32_t kReadResponseId = 634;
inline constexpr std::uint32_t kWriteRequestId = 673;
inline constexpr std::uint32_t kWriteResponseId = 676;
inline constexpr std::uint32_t kValueAttribute = 13;

// One Read of the nodes' Value attributes (timestamps Neither); the DataValues of the response in
// node order (a short response has fewer: the caller reports the missing ones).
Task<UaResult<std::vector<DataValue>>> opcua_read(SecureChannel& channel, const NodeId& authentication_token,
                                                  std::span<const NodeId> nodes);

// One item of a Read request: the node's attribute, no index range, the default encoding.
void write_read_item(ByteWriter& w, const NodeId& node, std::uint32_t attribute);
// Sends a whole Read request and answers the DataValues of its response, in item order (a short
// response has fewer).
Task<UaResult<std::vector<DataValue>>> opcua_read_exchange(SecureChannel& channel, Bytes request);

struct WriteValue {
    NodeId node;
    Variant value;
};
// One Write of the values; the status codes of the response in value order (possibly fewer).
Task<UaResult<std::vector<std::uint32_t>>> opcua_write(SecureChannel& channel, const NodeId& authentication_token,
                                                       std::span<const WriteValue> values);

// The server's OperationLimits; 0: no limit (also when unreadable).
inline constexpr std::uint32_t kMaxNodesPerReadNode = 11705;
inline constexpr std::uint32_t kMaxNodesPerWriteNode = 11707;
inline constexpr std::uint32_t kMaxMonitoredItemsPerCallNode = 11714;
struct OperationLimits {
    std::uint32_t max_nodes_per_read = 0;
    std::uint32_t max_nodes_per_write = 0;
    std::uint32_t max_monitored_items_per_call = 0;
};
// The three limits in one Read; each one 0 when its value is missing, bad or not a UInt32.
Task<OperationLimits> opcua_operation_limits(SecureChannel& channel, const NodeId& authentication_token);

// Consecutive [begin, end) runs of items whose encoded sizes fit `budget` bytes together and whose
// count stays within `max_items` (0: no limit); an item larger than the budget travels alone.
std::vector<std::pair<std::size_t, std::size_t>> opcua_batches(std::span<const std::size_t> sizes,
                                                               std::size_t max_items, std::size_t budget);
// The bytes of items one request may carry so that it fits one chunk of the channel.
std::size_t opcua_request_budget(const SecureChannel& channel);

// Reads split into requests that each fit one chunk and the server's limit; the results joined in
// node order, an empty entry where a response held no result for the node. The first failed
// request fails the whole read.
Task<UaResult<std::vector<std::optional<DataValue>>>> opcua_read_split(SecureChannel& channel,
                                                                      const NodeId& authentication_token,
                                                                      std::span<const NodeId> nodes,
                                                                      std::uint32_t max_per_call);

// The same for writes; the status codes in value order. A failed request fails the rest.
Task<UaResult<std::vector<std::optional<std::uint32_t>>>> opcua_write_split(SecureChannel& channel,
                                                                           const NodeId& authentication_token,
                                                                           std::span<const WriteValue> values,
                                                                           std::uint32_t max_per_call);

struct BrowseReference {
    NodeId node;
    QualifiedName browse_name;
    LocalizedText display_name;
    std::uint32_t node_class = 0;
};
// The hierarchical references forward from `node`: one Browse, then BrowseNext while the server
// hands out a continuation point. More than kMaxBrowseReferences fails (the point released).
Task<UaResult<std::vector<BrowseReference>>> opcua_browse(SecureChannel& channel, const NodeId& authentication_token,
                                                          const NodeId& node);

}  // namespace wb::io::opcua
