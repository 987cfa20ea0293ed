#pragma once
// Element look-ups by local name (namespace prefixes ignored) over a pugixml tree.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

namespace wb::log {

// Parses UTF-8 text; false when it is not a well-formed document with an element. No external
// entity or DTD is ever fetched or expanded.
bool parse_xml(pugi::xml_document& doc, std::string_view content);

// The element's name without its namespace prefix.
std::string_view local_name(const pugi::xml_node& element);

// The node itself (when it is an element of that local name) and every descendant element of
// that local name, depth first, parents before children. Walks without recursion.
std::vector<pugi::xml_node> collect_elements_named(const pugi::xml_node& node, std::string_view name);

// The child elements of that local name, in document order.
std::vector<pugi::xml_node> child_elements_named(const pugi::xml_node& element, std::string_view name);

// The trimmed text content of the first child element of that local name; none without one.
std::optional<std::string> element_child_text(const pugi::xml_node& element, std::string_view name);

// All text below the element, concatenated and trimmed.
std::string element_text(const pugi::xml_node& element);

}  // namespace wb::log
