#pragma once
// JSON forms of the records whose writers belong to the host: memory-search hits, the variable
// spans of a memory area and the list form of the variables. CommType names come from
// comm_type_name(); a CommType member is written and read by that name.

#include "wirebench/core/json/record.hpp"
#include "wirebench/core/json/variable.hpp"
#include "wirebench/core/poll_view.hpp"
#include "wirebench/host/records/results.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace wb::host {

// One place where a memory search matched.
struct MemoryHit {
    std::string key;         // the memory area
    std::uint64_t offset = 0;
    std::string decoder_id;  // JSON "decoderId": the decoder whose encoding matched
    std::uint64_t length = 0;
    friend bool operator==(const MemoryHit&, const MemoryHit&) = default;
};

// Arrays of objects: {key, offset, decoderId, length}; {name, offset, bit, sizeInBits};
// {name, typeName, sizeInBits, write, comment, parameters, customData}.
nlohmann::json serialize(const std::vector<MemoryHit>& hits);
nlohmann::json serialize(const std::vector<MemVarSpan>& spans);
nlohmann::json serialize(const std::vector<VariableDef>& variables);

const json::Record& json_record(json::Tag<MemoryHit>);

}  // namespace wb::host
