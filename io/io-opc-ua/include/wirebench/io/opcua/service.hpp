#pragma once
// The attribute and view services of an established session: Read, Write and Browse.

#include "wirebench/core/task.hpp"
#include "wirebench/io/opcua/encoding.hpp"
#include "wirebench/io/opcua/error.hpp"
#include "wirebench/io/opcua/transport.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace wb::opcua {

inline constexpr std::uint32_t kBrowseRequestId = 527;
inline constexpr std::uint32_t kBrowseResponseId = 530;
inline constexpr std::uint32_t kReadRequestId = 631;
inline constexpr std::uint32_t kReadResponseId = 634;
inline constexpr std::uint32_t kWriteRequestId = 673;
inline constexpr std::uint32_t kWriteResponseId = 676;
inline constexpr std::uint32_t kValueAttribute = 13;

// One Read of the nodes' Value attributes (timestamps Neither); the DataValues of the response in
// node order (a short response has fewer: the caller reports the missing ones).
Task<UaResult<std::vector<DataValue>>> opcua_read(SecureChannel& channel, const NodeId& authentication_token,
                                                  std::span<const NodeId> nodes);

struct WriteValue {
    NodeId node;
    Variant value;
};
// One Write of the values; the status codes of the response in value order (possibly fewer).
Task<UaResult<std::vector<std::uint32_t>>> opcua_write(SecureChannel& channel, const NodeId& authentication_token,
                                                       std::span<const WriteValue> values);

struct BrowseReference {
    NodeId node;
    QualifiedName browse_name;
    LocalizedText display_name;
    std::uint32_t node_class = 0;
};
// One Browse of the hierarchical references forward from `node`; no BrowseNext.
Task<UaResult<std::vector<BrowseReference>>> opcua_browse(SecureChannel& channel, const NodeId& authentication_token,
                                                          const NodeId& node);

}  // namespace wb::opcua
