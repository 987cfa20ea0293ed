#pragma once
// A contract service for tests: the fake net.tcp service accepts the session, answers every
// request through a function of the test, answers TerminateSequence and records everything.
// Replies are written as compact markup: "<a><b>text</b><c/></a>", no attributes; a text is
// written exactly as it stands between tags.

#include "wirebench/wcf/testing/fake_service.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wb::wcf::testing {

// The binary XML of the markup.
Bytes markup_body(std::string_view markup);

// What the service does with one request.
struct Answer {
    enum class Kind { Body, Fault, Silent, Close } kind = Kind::Body;
    std::string text;  // Body: the markup inside s:Body; Fault: the reason
    static Answer body(std::string markup) { return {Kind::Body, std::move(markup)}; }
    static Answer fault(std::string reason) { return {Kind::Fault, std::move(reason)}; }
    static Answer silent() { return {Kind::Silent, {}}; }  // never answers, waits for the close
    static Answer close() { return {Kind::Close, {}}; }    // drops the connection
};
// `connection` counts accepted connections from 0; `index` the requests on that connection.
using Answerer = std::function<Answer(const Received& request, int connection, int index)>;

Script contract_script(Answerer answer);

// "<{op}Response><{op}Result>{inner}</{op}Result></{op}Response>"
std::string result_markup(std::string_view operation, std::string_view inner);

// The local name of the request's body element (the operation), or "".
std::string request_operation(const Received& request);

}  // namespace wb::wcf::testing
