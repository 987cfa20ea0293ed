#pragma once
// Topic filters and payload values: the pure functions that tie MQTT topics and payloads to a
// connection's variables. Payloads never fail to decode (at worst a variable gets null); only the
// way from a written value to a payload can fail.

#include "wirebench/core/variable.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace wb::io::mqtt {

// One MQTT variable: its topic filter (also the topic its writes go to) and JSON path, both
// trimmed; an empty topic is never matched and never written.
struct TopicBinding {
    std::string name;
    std::string topic;
    std::string path;
    std::string type_name;
    std::uint32_t size_in_bits = 0;
    bool write = false;
    friend bool operator==(const TopicBinding&, const TopicBinding&) = default;
};

enum class PayloadFormat : std::uint8_t { Json, Text, Binary };

bool topic_matches(std::string_view filter, std::string_view topic);
bool is_valid_topic_filter(std::string_view filter);

// The value of a variable in a payload; never fails (null when nothing fits).
nlohmann::json decode_payload(PayloadFormat format, std::span<const std::uint8_t> payload, std::string_view path,
                              std::string_view type_name);
// A trimmed text read under a type name: bool words, strings, floats, integers, else the text.
nlohmann::json text_to_value(std::string_view text, std::string_view type_name);
// The payload a written value becomes; nullopt when the value has no form in the format and
// type (the caller words the message).
std::optional<std::vector<std::uint8_t>> encode_payload(PayloadFormat format, const nlohmann::json& value,
                                                        std::string_view type_name);

// The bindings of a connection, indexed for routing: a received topic is looked up once among
// the exact (wildcard-free) filters and matched against the wildcard filters only.
class TopicIndex {
public:
    TopicIndex() = default;
    explicit TopicIndex(std::vector<TopicBinding> bindings);

    const std::vector<TopicBinding>& bindings() const { return bindings_; }
    // Indexes of the bindings whose filter matches `topic`, ascending (binding order).
    void matching(std::string_view topic, std::vector<std::size_t>& out) const;

private:
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::vector<TopicBinding> bindings_;
    std::unordered_map<std::string, std::vector<std::size_t>, Hash, std::equal_to<>> exact_;
    std::vector<std::size_t> wildcard_;
};

// Appends (variable name, value) for every binding whose filter matches the topic, in binding
// order; a JSON payload is parsed once for all of them.
void values_for_publish(const TopicIndex& index, PayloadFormat format, std::string_view topic,
                        std::span<const std::uint8_t> payload, std::vector<std::pair<std::string, nlohmann::json>>& out);

// ---------------------------------------------------------------------------------------------
// Helpers of the broker topic scan

// "bool", "int", "long", "double" or "string" for a trimmed sample text.
std::string guess_type_name(std::string_view text);
std::string json_type_name(const nlohmann::json& value);
// "bool" 1, "int" 32, "long" 64, "double" 64, else 0.
std::uint32_t type_bit_width(std::string_view type_name);
// A string's own characters; anything else its compact JSON text.
std::string value_text(const nlohmann::json& value);
// (JSON pointer, leaf) pairs, at most 200, containers descended to depth 8.
void flatten_json_leaves(const nlohmann::json& value, const std::string& path, std::uint32_t depth,
                         std::vector<std::pair<std::string, nlohmann::json>>& out);
// Control characters as spaces, at most 40 characters (39 and "…").
std::string payload_preview(std::string_view text);

// Whitespace trimmed from both ends; none when nothing is left.
std::optional<std::string> trimmed_text(std::string_view text);

}  // namespace wb::io::mqtt
