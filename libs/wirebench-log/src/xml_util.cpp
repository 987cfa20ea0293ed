/*
 * Parses XML with pugixml and finds elements by local name, so "a:Tag" and "b:Tag" both match
 * "Tag". The returned nodes are handles into the parsed document, which must stay alive while they
 * are used; texts are copied out as strings. Null nodes have no children, so look-ups on them give
 * empty results.
 */
#include "xml_util.hpp"

#include "text_util.hpp"

namespace wb::log {

bool parse_xml(pugi::xml_document& doc, std::string_view content) {
    const pugi::xml_parse_result result =
        doc.load_buffer(content.data(), content.size(), pugi::parse_default, pugi::encoding_utf8);
    return result && doc.document_element();
}

std::string_view local_name(const pugi::xml_node& element) {
    std::string_view name = element.name();
    const std::size_t colon = name.rfind(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::vector<pugi::xml_node> collect_elements_named(const pugi::xml_node& node, std::string_view name) {
    std::vector<pugi::xml_node> out;
    if (!node) return out;
    if (node.type() == pugi::node_element && local_name(node) == name) out.push_back(node);
    // Preorder walk by sibling and parent links, so deep documents cannot exhaust the stack.
    pugi::xml_node cur = node.first_child();
    // The climb by parent links ends at node itself, so its siblings stay outside the search.
    while (cur && cur != node) {
        if (cur.type() == pugi::node_element && local_name(cur) == name) out.push_back(cur);
        if (cur.first_child()) {
            cur = cur.first_child();
            continue;
        }
        while (cur && cur != node && !cur.next_sibling()) cur = cur.parent();
        if (!cur || cur == node) break;
        cur = cur.next_sibling();
    }
    return out;
}

std::vector<pugi::xml_node> child_elements_named(const pugi::xml_node& element, std::string_view name) {
    std::vector<pugi::xml_node> out;
    for (pugi::xml_node c = element.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element && local_name(c) == name) out.push_back(c);
    }
    return out;
}

std::string element_text(const pugi::xml_node& element) {
    std::string text;
    pugi::xml_node cur = element.first_child();
    while (cur && cur != element) {
        // Pieces are joined in document order with nothing between them: 1, a child element
        // holding 2, then 3 gives "123". White space inside stays, as the trim at the end touches
        // just the two ends.
        if (cur.type() == pugi::node_pcdata || cur.type() == pugi::node_cdata) text.append(cur.value());
        if (cur.first_child()) {
            cur = cur.first_child();
            continue;
        }
        while (cur && cur != element && !cur.next_sibling()) cur = cur.parent();
        if (!cur || cur == element) break;
        cur = cur.next_sibling();
    }
    return std::string(trim(text));
}

std::optional<std::string> element_child_text(const pugi::xml_node& element, std::string_view name) {
    // An element that is present but empty gives an empty string, unlike a missing one, which
    // gives none; later siblings of the same name are not looked at.
    for (pugi::xml_node c = element.first_child(); c; c = c.next_sibling()) {
        if (c.type() == pugi::node_element && local_name(c) == name) return element_text(c);
    }
    return std::nullopt;
}

}  // namespace wb::log
