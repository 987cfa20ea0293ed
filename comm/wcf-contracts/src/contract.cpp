// The contract call frame.

#include "wirebench/wcf/contract.hpp"

#include "wirebench/core/settings.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdio>

namespace wb::wcf {

using K = XmlEvent::Kind;

// Exactly one slash joins the namespace to the interface name: "Tav.X" and "Tav.X/" with IPlc and
// GetPlc both give "Tav.X/IPlc/GetPlc". An empty namespace adds no leading slash and gives
// "IPlc/GetPlc".
std::string contract_action(std::string_view ns, std::string_view interface_name, std::string_view operation) {
    const std::string_view sep = ns.empty() || ns.ends_with('/') ? "" : "/";
    return fmt::format("{}{}{}/{}", ns, sep, interface_name, operation);
}

// Must be called with the index of a StartElement, since the depth begins at 1 for it. For start
// a, start b, end, end and index 0, the depth runs 2, 1, 0 and the answer is 3. A list that ends
// first gives nullopt.
std::optional<std::size_t> matching_end(Events events, std::size_t index) {
    std::size_t depth = 1;
    for (std::size_t i = index + 1; i < events.size(); ++i) {
        if (events[i].kind == K::StartElement) ++depth;
        if (events[i].kind == K::EndElement && --depth == 0) return i;
    }
    return std::nullopt;
}

namespace {

// Leaves out both the start and the end event, so end == start + 1 gives an empty span. The result
// is a view, valid only as long as the caller's events.
Events inside(Events events, std::size_t start, std::size_t end) { return events.subspan(start + 1, end - start - 1); }

}  // namespace

Events find_body(Events events) {
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].kind != K::StartElement || events[i].name != "Body") continue;
        // A Body that is never closed is passed over and the search goes on, so it can still find
        // a later closed one.
        if (auto end = matching_end(events, i)) return inside(events, i, *end);
    }
    return {};
}

// Looks for the response, then the result, by name at any depth. An empty span stands for a
// missing element, an unclosed one and an empty result alike, so callers cannot tell these apart.
Events find_op_result(Events events, std::string_view operation) {
    const std::string response = std::string(operation) + "Response";
    const std::string result = std::string(operation) + "Result";
    std::size_t r = 0;
    while (r < events.size() && !(events[r].kind == K::StartElement && events[r].name == response)) ++r;
    if (r == events.size()) return {};
    auto r_end = matching_end(events, r);
    if (!r_end) return {};
    const Events in_r = inside(events, r, *r_end);
    for (std::size_t s = 0; s < in_r.size(); ++s) {
        if (in_r[s].kind != K::StartElement || in_r[s].name != result) continue;
        // Both s and its end count from the start of in_r, not of events, so the pair must be cut
        // from in_r.
        auto s_end = matching_end(in_r, s);
        if (!s_end) return {};
        return inside(in_r, s, *s_end);
    }
    return {};
}

std::string capitalize_first(std::string_view name) {
    std::string out(name);
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
    return out;
}

std::vector<ChildElement> split_child_elements(Events events) {
    std::vector<ChildElement> out;
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].kind != K::StartElement) continue;
        auto end = matching_end(events, i);
        // An unclosed child ends the split; children already collected are kept.
        if (!end) break;
        out.push_back({capitalize_first(events[i].name), inside(events, i, *end)});
        // Jumping to the child's end keeps its own children out of the list; the loop's increment
        // then steps past that end.
        i = *end;
    }
    return out;
}

// Joins the texts at every depth, not just the direct ones. An empty element gives nullopt, so
// field readers treat it as having no value.
std::optional<std::string> element_text(Events events) {
    std::string out;
    for (const auto& e : events) {
        if (e.kind == K::Text) out += e.value;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

// Works as a cursor: pos is left just past the returned event, so repeated calls walk the list,
// and equals the size once nothing is left.
std::optional<std::string_view> next_start_element(Events events, std::size_t& pos) {
    for (; pos < events.size(); ++pos) {
        if (events[pos].kind == K::StartElement) return events[pos++].name;
    }
    return std::nullopt;
}

std::optional<std::string_view> next_text(Events events, std::size_t& pos) {
    for (; pos < events.size(); ++pos) {
        // Blank texts are skipped, but the text returned keeps its own surrounding blanks.
        if (events[pos].kind == K::Text && !trim_unicode_space(events[pos].value).empty()) {
            return events[pos++].value;
        }
    }
    return std::nullopt;
}

std::optional<bool> parse_bool_text(std::string_view text) {
    std::string t = trim_unicode_space(text);
    for (auto& c : t) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (t == "true" || t == "1") return true;
    if (t == "false" || t == "0") return false;
    return std::nullopt;
}

std::optional<bool> parse_bool_opt(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return parse_bool_text(*text);
}

namespace {

template <class T>
std::optional<T> parse_int(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string t = trim_unicode_space(*text);
    std::string_view v = t;
    if (v.starts_with('+')) {
        v.remove_prefix(1);
        // from_chars takes a minus but no plus, so the plus is cut off first; without this check
        // "+-5" would then be read as -5.
        if (v.starts_with('-') || v.starts_with('+')) return std::nullopt;
    }
    T out{};
    auto r = std::from_chars(v.data(), v.data() + v.size(), out);
    // The end pointer check refuses "12a", and the error code refuses numbers that do not fit T.
    if (v.empty() || r.ec != std::errc{} || r.ptr != v.data() + v.size()) return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::int32_t> parse_i32_text(const std::optional<std::string>& text) { return parse_int<std::int32_t>(text); }
std::optional<std::int64_t> parse_i64_text(const std::optional<std::string>& text) { return parse_int<std::int64_t>(text); }

void orb_debug_dump(std::string_view label, Events events) {
    if (!env_flag_set("ORB_DEBUG")) return;
    std::vector<std::string_view> elems, texts;
    for (const auto& e : events) {
        if (e.kind == K::StartElement) elems.push_back(e.name);
        if (e.kind == K::Text && !trim_unicode_space(e.value).empty()) texts.push_back(e.value);
    }
    std::string out = fmt::format("[ORB_DEBUG] {} response elements: {}\n", label, debug_list(elems));
    if (!texts.empty()) out += fmt::format("[ORB_DEBUG] {} text: {}\n", label, debug_list(texts));
    std::fputs(out.c_str(), stderr);
}

// Leaves the operation element open for its parameters; end_operation_body must be called once
// after them. The namespace comes before any content because it belongs to the start tag.
void begin_operation_body(Bytes& out, std::string_view operation, std::string_view ns) {
    write_short_element(out, operation);
    write_short_xmlns(out, ns);
}

void write_parameter(Bytes& out, std::string_view name, std::string_view value) {
    write_short_element(out, name);
    write_chars_text(out, value);
    write_end_element(out);
}

void end_operation_body(Bytes& out) { write_end_element(out); }

std::string operation_error(std::string_view label, const WcfError& error) {
    return fmt::format("{}: {}", label, to_string(error));
}

// The strings and the body are taken by value so that they live in the coroutine frame across the
// wait, even when the caller passed temporaries.
Task<std::expected<Reply, WcfError>> ContractClient::call(std::string interface_name, std::string operation, Bytes body,
                                                          std::string dump_label) {
    const std::string action = contract_action(ns_, interface_name, operation);
    auto reply = co_await session_->request(std::move(body), action, address_);
    if (reply && !dump_label.empty()) orb_debug_dump(dump_label, reply->events);
    co_return reply;
}

std::vector<ChildElement> ContractClient::result_children(const Reply& reply, std::string_view operation) {
    return split_child_elements(find_op_result(find_body(reply.events), operation));
}

Task<std::expected<Reply, std::string>> call_once(OneShot op, Bytes body) {
    auto opened = co_await open_reliable_session(op.host, op.port, op.path, op.timeout);
    if (!opened) co_return std::unexpected(opened.error());
    ContractClient client(opened->via, op.ns, opened->session);
    auto reply = co_await client.call(op.interface_name, op.operation, std::move(body), op.dump_label);
    // The session is terminated before the reply is checked, so a failed call closes it too.
    co_await opened->session.terminate(opened->via);
    if (!reply) co_return std::unexpected(operation_error(op.label, reply.error()));
    co_return std::move(*reply);
}

}  // namespace wb::wcf
