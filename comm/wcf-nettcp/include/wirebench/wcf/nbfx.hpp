#pragma once
// .NET binary XML: the reader that turns a message body into a flat event list, the session
// dictionary a connection builds from the headers of the records it receives, and the writer
// primitives the message builders use. Outgoing messages use literal names only, so anything we
// write decodes without a dictionary.

#include "wirebench/wcf/error.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace wb::wcf {

using Bytes = std::vector<std::uint8_t>;

// One decoded record. Its texts are views into the XmlEvents list it belongs to (which owns the
// body they came from and every rendered text), so a reply of a million records costs no string
// copies. The list is flat and in document order, nesting shows only as matching
// StartElement/EndElement, and an element's Xmlns/Attribute events follow it.
struct XmlEvent {
    enum class Kind : std::uint8_t { StartElement, EndElement, Xmlns, Attribute, Text };
    Kind kind = Kind::Text;
    std::string_view prefix;  // StartElement, Xmlns, Attribute
    std::string_view name;    // StartElement, Attribute
    std::string_view value;   // Xmlns (namespace), Attribute (value), Text (text)

    bool operator==(const XmlEvent&) const = default;  // compares the texts
};

// Events for expected values in tests and hand-made lists: they view their arguments, which
// must outlive them (literals do).
XmlEvent start_element(std::string_view prefix, std::string_view name);
XmlEvent end_element();
XmlEvent xmlns(std::string_view prefix, std::string_view ns);
XmlEvent attribute(std::string_view prefix, std::string_view name, std::string_view value);
XmlEvent text(std::string_view value);

// A decoded body: its events and what their texts view. Copies share both.
class XmlEvents {
public:
    XmlEvents() = default;
    // A hand-made list (its texts must outlive it).
    explicit XmlEvents(std::vector<XmlEvent> events);
    // What the reader builds: `count` events at `data`, kept alive (with their texts) by `keep`.
    XmlEvents(const XmlEvent* data, std::size_t count, std::shared_ptr<const void> keep)
        : data_(data), size_(count), keep_(std::move(keep)) {}

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const XmlEvent& operator[](std::size_t i) const { return data_[i]; }
    const XmlEvent& front() const { return data_[0]; }
    const XmlEvent& back() const { return data_[size_ - 1]; }
    const XmlEvent* begin() const { return data_; }
    const XmlEvent* end() const { return data_ + size_; }
    const XmlEvent* data() const { return data_; }
    std::span<const XmlEvent> span() const { return {data_, size_}; }
    operator std::span<const XmlEvent>() const { return span(); }
    bool operator==(const std::vector<XmlEvent>& other) const {
        return size_ == other.size() && std::equal(begin(), end(), other.begin());
    }

private:
    const XmlEvent* data_ = nullptr;
    std::size_t size_ = 0;
    std::shared_ptr<const void> keep_;
};

// The strings a peer sent in the binary-session headers of one connection; string i has the
// id 2i + 1. It only grows, and lives as long as its connection.
class SessionDictionary {
public:
    // Text held in all strings together before a header that would pass it fails the read.
    static constexpr std::size_t kMaxTotalBytes = 64u << 20;

    std::size_t size() const { return strings_.size(); }
    std::size_t total_bytes() const { return total_bytes_; }
    const std::string& at(std::size_t index) const { return strings_.at(index); }
    const std::vector<std::string>& strings() const { return strings_; }
    void append(std::string s) {
        total_bytes_ += s.size();
        strings_.push_back(std::move(s));
    }

private:
    std::vector<std::string> strings_;
    std::size_t total_bytes_ = 0;
};

// The static dictionary: the string of an even id, or nullptr for an id we do not hold.
const std::string* static_dictionary_string(std::uint32_t id);
// All (id, string) pairs we hold, in id order (for checks against other tables).
std::vector<std::pair<std::uint32_t, std::string_view>> static_dictionary_entries();

// Strips the binary-session header from a received payload and appends its strings to `dict`,
// every one, repeats included, so our ids stay those of the sender. A header that fails adds
// nothing. Returns the body that follows the header, or a FramingError.
std::expected<std::vector<std::uint8_t>, WcfError> parse_session_header(SessionDictionary& dict,
                                                                        std::vector<std::uint8_t> payload);

// The string for a dictionary id: odd ids from the session dictionary (a placeholder
// "__session_dict_{index}" beyond it), even ids from the static one, else an XmlError.
std::expected<std::string, WcfError> dictionary_string(std::uint32_t id, const SessionDictionary& dict);

// Decodes a body. Never fails: at a record it cannot read it writes one diagnostic to standard
// error and returns the events decoded before it. The list keeps the body (copied from a span,
// taken over from a vector) and the session strings it used, so it outlives the connection.
XmlEvents parse_nbfx(std::span<const std::uint8_t> body, const SessionDictionary& dict);
XmlEvents parse_nbfx(Bytes&& body, const SessionDictionary& dict);

// The same, also telling where and why decoding stopped (empty error when the body was whole).
struct NbfxParse {
    XmlEvents events;
    std::size_t error_pos = 0;
    std::string error;  // WcfError display text of the failure, empty when none
};
NbfxParse parse_nbfx_report(std::span<const std::uint8_t> body, const SessionDictionary& dict);
NbfxParse parse_nbfx_report(Bytes&& body, const SessionDictionary& dict);

// Reads one text record whose type byte was just read at body[pos - 1]: the rendered text and
// whether the type carries the end-element bit. Advances pos.
struct NbfxText {
    std::string text;
    bool ends_element = false;
};
std::expected<NbfxText, WcfError> parse_nbfx_text(std::uint8_t type, std::span<const std::uint8_t> body,
                                                  std::size_t& pos, const SessionDictionary& dict);

// Writer primitives; each appends to `out`. Prefix letters are 'a'..'z'.
void write_mb_int(Bytes& out, std::uint32_t value);
void write_nbfx_string(Bytes& out, std::string_view text);
void write_end_element(Bytes& out);
void write_short_element(Bytes& out, std::string_view name);
void write_prefix_element(Bytes& out, char prefix, std::string_view name);
void write_short_attribute(Bytes& out, std::string_view name, std::string_view value);
void write_xmlns_attribute(Bytes& out, std::string_view prefix, std::string_view ns);
void write_prefix_attribute(Bytes& out, char prefix, std::string_view name, std::string_view value);
void write_short_xmlns(Bytes& out, std::string_view ns);
// A text value: Chars8Text up to 255 bytes, Chars16Text up to 65535, Chars32Text beyond, so a
// long value is never cut.
void write_chars_text(Bytes& out, std::string_view text);
// A text that also closes its element: 0x99 with an 8-bit length up to 255 bytes, 0x9D with a
// 32-bit little-endian length above.
void write_text_end_element(Bytes& out, std::string_view text);

}  // namespace wb::wcf
