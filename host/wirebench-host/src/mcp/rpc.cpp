// JSON-RPC 2.0 over the body of one POST "/mcp".

#include "wirebench/core/json/read.hpp"
#include "wirebench/core/json/write.hpp"
#include "wirebench/host/mcp/rpc.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <string>
#include <utility>

namespace wb::host::mcp {

namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

// Turns the JSON text of one request body into the JSON text of its answer. handle_mcp_body parses
// the text, tells a single element from a batch and passes elements on to handle_mcp_request,
// which picks the method and, for tools, awaits call_tool. An empty optional travels back up the
// same way and means that nothing is to be answered. The size and batch limits are applied in
// handle_mcp_body alone, the size on the dumped text.
Json success(Json id, Json result) {
    return Json{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"result", std::move(result)}};
}

Json initialize_result(const Json& params) {
    Json version = std::string(kDefaultProtocolVersion);
    if (params.is_object()) {
        auto it = params.find("protocolVersion");
        // A client that names a version gets that same string back; the default stands in when it
        // is absent or no string.
        if (it != params.end() && it->is_string()) version = *it;
    }
    return Json{{"protocolVersion", std::move(version)},
                {"capabilities", {{"tools", {{"listChanged", false}}}}},
                {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}}};
}

// An element of a body: a request object or something to refuse.
Task<std::optional<Json>> handle_element(HostPtr host, Json element) {
    if (!element.is_object()) co_return rpc_error_response(Json(), kInvalidRequest, "invalid request: not an object");
    co_return co_await handle_mcp_request(std::move(host), std::move(element));
}

}  // namespace

Json rpc_error_response(const Json& id, std::int64_t code, std::string_view message) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

Task<std::optional<Json>> handle_mcp_request(HostPtr host, Json request) {
    // Without an id it is a notification: nothing runs and nothing is answered.
    if (!request.is_object() || !request.contains("id")) co_return std::nullopt;
    // An id of null still counts as present, so such a request runs and is answered with a null
    // id.
    Json id = request["id"];
    auto version = request.find("jsonrpc");
    if (version == request.end() || !version->is_string() || *version != "2.0") {
        co_return rpc_error_response(id, kInvalidRequest, "invalid request: \"jsonrpc\" must be \"2.0\"");
    }
    auto m = request.find("method");
    // A missing or non-string method becomes the empty name, which matches no branch and ends as
    // method not found.
    const std::string method = m != request.end() && m->is_string() ? m->get<std::string>() : std::string();
    auto p = request.find("params");
    Json params = p != request.end() ? *p : Json();

    if (method == "initialize") co_return success(std::move(id), initialize_result(params));
    if (method == "ping") co_return success(std::move(id), Json::object());
    if (method == "tools/list") co_return success(std::move(id), tool_catalogue());
    if (method == "tools/call") {
        auto outcome = co_await call_tool(std::move(host), std::move(params));
        // Only a ToolFailure becomes a JSON-RPC error. A tool error such as a read-only variable
        // comes back as a result with isError set and goes out through success().
        if (!outcome) co_return rpc_error_response(id, outcome.error().code, outcome.error().message);
        co_return success(std::move(id), std::move(*outcome));
    }
    co_return rpc_error_response(id, kMethodNotFound, fmt::format("method not found: {}", method));
}

Task<std::optional<std::string>> handle_mcp_body(HostPtr host, std::string body, BodyLimits limits) {
    auto parsed = json::parse(body);
    // Frees the raw text before the elements run.
    body = std::string();
    if (!parsed) {
        co_return json::dump(rpc_error_response(Json(), kParseError, fmt::format("parse error: {}", parsed.error().text())));
    }
    const auto too_large = [&limits](const Json& id) {
        return json::dump(rpc_error_response(
            id, kInternalError, fmt::format("answer too large: an answer holds at most {} bytes", limits.answer_bytes)));
    };
    if (!parsed->is_array()) {
        // The id is copied before the element is moved away, since too_large() may need it once
        // the answer is known.
        const Json id = parsed->is_object() ? parsed->value("id", Json()) : Json();
        auto answer = co_await handle_element(std::move(host), std::move(*parsed));
        if (!answer) co_return std::nullopt;
        std::string text = json::dump(*answer);
        if (text.size() > limits.answer_bytes) co_return too_large(id);
        co_return text;
    }
    if (parsed->empty()) co_return json::dump(rpc_error_response(Json(), kInvalidRequest, "invalid request: empty batch"));
    if (parsed->size() > limits.batch_entries) {
        co_return json::dump(rpc_error_response(
            Json(), kInvalidRequest, fmt::format("invalid request: a batch holds at most {} entries", limits.batch_entries)));
    }
    // The answers are joined as text, so the bound is checked on the bytes that will be sent.
    std::string answers;
    bool full = false;
    const auto add = [&answers](std::string_view text) {
        answers += answers.empty() ? '[' : ',';
        answers += text;
    };
    const Executor ex = co_await asio::this_coro::executor;
    for (auto& element : *parsed) {
        // One entry at a time: the rest of the program gets the threads between two.
        co_await asio::post(ex, asio::use_awaitable);
        if (full) {
            // Once the answer is full, no further request runs; each is told why.
            if (element.is_object() && element.contains("id")) add(too_large(element["id"]));
            continue;
        }
        const Json id = element.is_object() ? element.value("id", Json()) : Json();
        auto answer = co_await handle_element(host, std::move(element));
        if (!answer) continue;
        std::string text = json::dump(*answer);
        // The 2 stands for the '[' or ',' that add() puts in front and the closing ']'. With a
        // bound of 100 and 60 bytes gathered, an answer of 38 bytes fits exactly (60 + 38 + 2);
        // one of 39 is replaced by a refusal and sets full.
        if (answers.size() + text.size() + 2 > limits.answer_bytes) {
            full = true;
            text = too_large(id);
        }
        add(text);
    }
    // Notifications leave nothing behind, so a batch made only of them has no answer rather than
    // an empty array.
    if (answers.empty()) co_return std::nullopt;
    answers += ']';
    co_return answers;
}

}  // namespace wb::host::mcp
