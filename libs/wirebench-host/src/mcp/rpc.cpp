// JSON-RPC 2.0 over the body of one POST "/mcp".

#include "wirebench/core/json/read.hpp"
#include "wirebench/core/json/write.hpp"
#include "wirebench/host/mcp/rpc.hpp"

#include <fmt/format.h>

#include <string>
#include <utility>

namespace wb::host::mcp {

namespace {

using Json = nlohmann::json;

Json success(Json id, Json result) {
    return Json{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"result", std::move(result)}};
}

Json initialize_result(const Json& params) {
    Json version = std::string(kDefaultProtocolVersion);
    if (params.is_object()) {
        auto it = params.find("protocolVersion");
        // The client's version is echoed back whenever it is a string; a missing or non-string one
        // gets kDefaultProtocolVersion.
        if (it != params.end() && it->is_string()) version = *it;
    }
    return Json{{"protocolVersion", std::move(version)},
                {"capabilities", {{"tools", {{"listChanged", false}}}}},
                {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}}};
}

// An element of a body: a request object or something to refuse.
Task<std::optional<Json>> handle_element(HostPtr host, Json element) {
    // The id is null because there is no object to take one from. In a batch such as [1, {...}]
    // only the 1 is refused, and the other element is still handled.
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
    // Copied rather than moved, since the refusals below need it as well as the success answers.
    Json id = request["id"];
    auto version = request.find("jsonrpc");
    if (version == request.end() || !version->is_string() || *version != "2.0") {
        co_return rpc_error_response(id, kInvalidRequest, "invalid request: \"jsonrpc\" must be \"2.0\"");
    }
    auto m = request.find("method");
    // A missing or non-string method becomes the empty text, which equals none of the names below
    // and so ends in the last answer.
    const std::string method = m != request.end() && m->is_string() ? m->get<std::string>() : std::string();
    auto p = request.find("params");
    Json params = p != request.end() ? *p : Json();

    if (method == "initialize") co_return success(std::move(id), initialize_result(params));
    if (method == "ping") co_return success(std::move(id), Json::object());
    if (method == "tools/list") co_return success(std::move(id), tool_catalogue());
    if (method == "tools/call") {
        auto outcome = co_await call_tool(std::move(host), std::move(params));
        // `id` is still intact here: it is moved only on the success path that follows.
        if (!outcome) co_return rpc_error_response(id, outcome.error().code, outcome.error().message);
        co_return success(std::move(id), std::move(*outcome));
    }
    co_return rpc_error_response(id, kMethodNotFound, fmt::format("method not found: {}", method));
}

Task<std::optional<std::string>> handle_mcp_body(HostPtr host, std::string body) {
    auto parsed = json::parse(body);
    if (!parsed) {
        co_return json::dump(rpc_error_response(Json(), kParseError, fmt::format("parse error: {}", parsed.error().text())));
    }
    if (!parsed->is_array()) {
        auto answer = co_await handle_element(std::move(host), std::move(*parsed));
        if (!answer) co_return std::nullopt;
        co_return json::dump(*answer);
    }
    // An empty batch is answered with one error object, not with an array.
    if (parsed->empty()) co_return json::dump(rpc_error_response(Json(), kInvalidRequest, "invalid request: empty batch"));
    Json answers = Json::array();
    for (auto& element : *parsed) {
        // Each element is awaited before the next starts, so answers keep the order of the
        // requests and a slow tool call delays those behind it. `host` is copied because later
        // rounds need it again.
        auto answer = co_await handle_element(host, std::move(element));
        if (answer) answers.push_back(std::move(*answer));
    }
    // A batch made up only of notifications yields no text at all rather than "[]", just as a
    // single notification does.
    if (answers.empty()) co_return std::nullopt;
    co_return json::dump(answers);
}

}  // namespace wb::host::mcp
