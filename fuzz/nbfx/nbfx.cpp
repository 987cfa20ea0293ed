// What a net.tcp service sends, over arbitrary bytes: sized-envelope records cut from a stream,
// their binary-session headers growing one dictionary, their bodies decoded to events, and the
// header lookups the reliable session makes.
//
// - Decoding never fails outright; an error stops the list and names where.
// - Every event's texts are valid UTF-8.
// - Header failures leave the dictionary as it was.
//
// Input: the stream of records as a service would send it after the preamble ack.
#include "fuzz.hpp"

#include "wirebench/core/utf8.hpp"
#include "wirebench/wcf/framing.hpp"
#include "wirebench/wcf/wsrm.hpp"

namespace {

using namespace wb;
using namespace wb::wcf;

void check_events(const XmlEvents& events) {
    for (const auto& e : events) {
        fuzz::check(is_valid_utf8(e.prefix) && is_valid_utf8(e.name) && is_valid_utf8(e.value), "an event text that is not UTF-8");
    }
    (void)find_element_text(events.span(), "Action");
    (void)find_element_text(events.span(), "MessageNumber");
    (void)soap_fault_reason(events.span());
}

int one_input(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> stream(data, size);
    SessionDictionary dict;
    // The whole input as one body, with no dictionary.
    check_events(parse_nbfx_report(stream, dict).events);

    while (!stream.empty()) {
        auto frame = extract_sized_envelope(stream);
        if (!frame || !*frame) break;
        const std::size_t before = dict.size();
        Bytes payload((*frame)->payload.begin(), (*frame)->payload.end());
        stream = stream.subspan((*frame)->consumed);
        auto body = parse_session_header(dict, std::move(payload));
        if (!body) {
            fuzz::check(dict.size() == before, "a failed header changed the dictionary");
            continue;
        }
        auto parsed = parse_nbfx_report(*body, dict);
        fuzz::check(parsed.error.empty() || parsed.error_pos < body->size(), "an error past the end of the body");
        check_events(parsed.events);
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return one_input(data, size); }
