#pragma once
// The poll view and memory image of a running session: made by the poller, stored and shown by
// the host.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wb {

struct PollBlockVarMeta {
    std::string name;
    std::uint64_t rel_offset = 0;  // JSON "relOffset"
    std::uint8_t bit = 0;
    friend bool operator==(const PollBlockVarMeta&, const PollBlockVarMeta&) = default;
};

// One read span as the session requests it every cycle.
struct PollRequestBlock {
    std::string key;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    std::optional<bool> ok;  // absent: not read yet
    std::string error;
    std::vector<PollBlockVarMeta> vars;
    friend bool operator==(const PollRequestBlock&, const PollRequestBlock&) = default;
};

struct MemoryBlock {
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const MemoryBlock&, const MemoryBlock&) = default;
};

// One variable's place inside a memory area.
struct MemVarSpan {
    std::string name;
    std::uint64_t offset = 0;
    std::uint8_t bit = 0;
    std::uint32_t size_in_bits = 0;  // JSON "sizeInBits"
    friend bool operator==(const MemVarSpan&, const MemVarSpan&) = default;
};

// The memory image of one group key; its index in the session's list addresses raw writes.
struct MemoryArea {
    std::string key;
    std::vector<MemoryBlock> blocks;
    std::vector<MemVarSpan> vars;
    std::optional<bool> ok;  // absent: no span of the key read yet
    friend bool operator==(const MemoryArea&, const MemoryArea&) = default;
};

// One queued raw memory write.
struct MemoryWriteRequest {
    std::uint64_t area_index = 0;
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const MemoryWriteRequest&, const MemoryWriteRequest&) = default;
};

}  // namespace wb
