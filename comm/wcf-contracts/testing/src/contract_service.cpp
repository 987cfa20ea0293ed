// The markup-driven contract service for tests.

#include "wirebench/wcf/testing/contract_service.hpp"

#include "wirebench/wcf/wsrm.hpp"

#include <atomic>
#include <memory>
#include <stdexcept>

namespace wb::wcf::testing {

// Makes one pass that alternates between text runs and tags, so "<a>x</a>" becomes a start, the
// text x and an end. Nesting is left to the caller: the name in an end tag is not compared with
// the open element. Empty markup gives an empty body.
Bytes markup_body(std::string_view m) {
    Bytes out;
    std::size_t i = 0;
    while (i < m.size()) {
        if (m[i] != '<') {
            const std::size_t next = m.find('<', i);
            const std::size_t end = next == std::string_view::npos ? m.size() : next;
            write_chars_text(out, m.substr(i, end - i));
            i = end;
            continue;
        }
        const std::size_t close = m.find('>', i);
        if (close == std::string_view::npos) throw std::invalid_argument("markup: unclosed tag");
        std::string_view tag = m.substr(i + 1, close - i - 1);
        i = close + 1;
        if (tag.starts_with('/')) {
            write_end_element(out);
        } else if (tag.ends_with('/')) {
            // "<c/>" has no event of its own; it is written as a start and an end.
            write_short_element(out, tag.substr(0, tag.size() - 1));
            write_end_element(out);
        } else {
            write_short_element(out, tag);
        }
    }
    return out;
}

std::string result_markup(std::string_view op, std::string_view inner) {
    std::string o(op);
    return "<" + o + "Response><" + o + "Result>" + std::string(inner) + "</" + o + "Result></" + o + "Response>";
}

std::string request_operation(const Received& request) {
    const auto& ev = request.events;
    for (std::size_t i = 0; i < ev.size(); ++i) {
        if (ev[i].kind != XmlEvent::Kind::StartElement || ev[i].name != "Body") continue;
        for (std::size_t j = i + 1; j < ev.size(); ++j) {
            if (ev[j].kind == XmlEvent::Kind::StartElement) return std::string(ev[j].name);
            // With no child, the first end reached is that of Body itself, so the search stops
            // before anything after Body is taken for the operation.
            if (ev[j].kind == XmlEvent::Kind::EndElement) return {};
        }
    }
    return {};
}

Script contract_script(Answerer answer) {
    // Shared by pointer so that copies of the lambda continue one count, and atomic so that
    // connections running at once get different numbers.
    auto counter = std::make_shared<std::atomic<int>>(0);
    return [answer = std::move(answer), counter](FakePeer& peer) -> Task<void> {
        const int connection = (*counter)++;
        (void)co_await peer.accept_session("urn:uuid:contract-out");
        // A TerminateSequence also uses up an index, because the continue below still runs the
        // increment.
        for (int index = 0;; ++index) {
            Received req = co_await peer.receive();
            // Whatever is not an envelope ends the script.
            if (req.kind != Received::Kind::Envelope) co_return;
            const std::string action = req.action();
            if (action == kTerminateSequenceAction) {
                co_await peer.send_message(terminate_sequence_response(req.text_of("Identifier").value_or("")));
                continue;
            }
            Answer a = answer(req, connection, index);
            if (a.kind == Answer::Kind::Silent) {
                co_await peer.wait_closed();
                co_return;
            }
            if (a.kind == Answer::Kind::Close) {
                peer.close();
                co_return;
            }
            if (a.kind == Answer::Kind::Fault) {
                co_await peer.send_message(soap_fault_message(a.text, req.text_of("MessageID")));
                continue;
            }
            ReplyOptions o;
            // A request for "urn:x/IPlc/GetPlc" is answered with "urn:x/IPlc/GetPlcResponse".
            o.action = action + "Response";
            o.relates_to = req.text_of("MessageID");
            o.body = markup_body(a.text);
            co_await peer.send_message(reply_message(o));
        }
    };
}

}  // namespace wb::wcf::testing
