/*
 * Gives the JSON form of memory search hits and wraps json::to_value for lists of hits, variable
 * spans and variable definitions, so that callers get a ready JSON array without naming the codec
 * machinery.
 */
#include "wirebench/host/records/encodings.hpp"

namespace wb::host {

const json::Record& json_record(json::Tag<MemoryHit>) {
    static const json::Record r("MemoryHit", {
        json::required<&MemoryHit::key>("key"),
        json::required<&MemoryHit::offset>("offset"),
        json::required<&MemoryHit::decoder_id>("decoderId"),
        json::required<&MemoryHit::length>("length"),
    });
    return r;
}

nlohmann::json serialize(const std::vector<MemoryHit>& hits) { return json::to_value(hits); }
nlohmann::json serialize(const std::vector<MemVarSpan>& spans) { return json::to_value(spans); }
nlohmann::json serialize(const std::vector<VariableDef>& variables) { return json::to_value(variables); }

}  // namespace wb::host
