/*
 * Lets a test run a host and talk to it over a real loopback socket, with session state planted by
 * hand. make_mcp_host fills the directory before it opens the stores, then keeps the event sink
 * for the test. fake_session writes the host's slots through HostProbe, one mutex at a time, and
 * returns the Notify its task waits on; end_fake_session must run later to wake and join that
 * task. HttpClient carries unread bytes over from one reply to the next, so its calls have to be
 * awaited one after another.
 */
#pragma once
// What the MCP tests share: a host with stores in a temporary directory, a stand-in for a
// running session (so tools can be driven without a device), and a small HTTP/1.1 client.

#include "host_test_support.hpp"
#include "wirebench/host/testing/host_probe.hpp"

#include "wirebench/core/json/read.hpp"
#include "wirebench/host/mcp/rpc.hpp"
#include "wirebench/host/mcp/server.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>

namespace wb::host::testing {

struct McpTestHost {
    // The host gets this same sink, so a test can still reach it once the host is built.
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    HostPtr host;
};

// A host whose connection store holds `connections` and whose runtime store lives in `dir`.
inline McpTestHost make_mcp_host(Executor ex, const wb::testing::TempDir& dir,
                                 const std::vector<Connection>& connections = {}, Registry registry = {},
                                 ServerLimits limits = {}) {
    // Made even when `connections` is empty, so the store finds a directory to open.
    std::filesystem::create_directories(dir / "connections");
    for (const auto& c : connections) dir.write("connections/" + c.id + ".json", c.serialize_pretty());
    McpTestHost t;
    HostSetup setup;
    setup.executor = ex;
    setup.event_sink = t.sink;
    // The lambda holds its own copy of the registry and hands out a fresh copy on each call.
    setup.registry = [registry] { return registry; };
    auto store = ConnectionStore::open(dir / "connections", registry);
    // A store that fails to open is not reported here: the setup keeps its default and the host is
    // created without it.
    if (store) setup.connection_store = *store;
    auto runtime = RuntimeStore::open(dir / "runtime");
    if (runtime) setup.runtime_store = *runtime;
    setup.app_log = std::make_shared<log::LogStore>(log::LogStore::open_in("/nonexistent/wirebench-test"));
    setup.limits = limits;
    t.host = Host::create(std::move(setup));
    return t;
}

// The pointer is taken by value, so the coroutine frame itself keeps the Notify alive while it is
// suspended.
inline Task<void> wait_for_stop(std::shared_ptr<Notify> stop) { co_await stop->wait(); }

// Puts a session into the host's slot that runs until `stop` is notified, with the given
// variables, latest values and status, as a connect would leave them.
inline Task<std::shared_ptr<Notify>> fake_session(HostPtr host, std::string id, std::vector<VariableDef> vars,
                                                  std::vector<ValueUpdate> values, LinkState state = LinkState::Connected) {
    auto stop = std::make_shared<Notify>();
    std::function<Task<void>()> body = std::bind(wait_for_stop, stop);
    {
        // Each block drops its guard before the next one locks, so no two of these mutexes are
        // held together and no lock order arises between them.
        auto g = co_await HostProbe::session(*host).mutex.lock();
        SessionHandle handle;
        handle.cancel = stop;
        handle.task = TaskHandle::spawn(host->executor(), std::move(body));
        HostProbe::session(*host).value = std::move(handle);
    }
    {
        auto g = co_await HostProbe::active_connection_id(*host).mutex.lock();
        // Copied, not moved, because the status block below still needs the id.
        HostProbe::active_connection_id(*host).value = id;
    }
    {
        auto g = co_await HostProbe::variables(*host).mutex.lock();
        HostProbe::variables(*host).value = std::move(vars);
    }
    {
        auto g = co_await HostProbe::latest_values(*host).mutex.lock();
        // The key is looked up before the assignment moves from `v`. When two values share a name,
        // the later one stays.
        for (auto& v : values) HostProbe::latest_values(*host).value[v.name] = std::move(v);
    }
    {
        auto g = co_await HostProbe::status(*host).mutex.lock();
        HostProbe::status(*host).value.state = state;
        HostProbe::status(*host).value.connection_id = std::move(id);
    }
    co_return stop;
}

// Ends the stand-in session and waits for its task, so that nothing is left suspended.
inline Task<void> end_fake_session(HostPtr host) {
    std::optional<SessionHandle> handle;
    {
        auto g = co_await HostProbe::session(*host).mutex.lock();
        // Emptying the slot under the lock makes a second call find nothing and return, and lets
        // the join run without holding the mutex. The other slots keep what fake_session wrote.
        handle = std::exchange(HostProbe::session(*host).value, std::nullopt);
    }
    if (!handle) co_return;
    // Must come before the join: the task does nothing but wait for this, so joining first would
    // not finish.
    handle->cancel->notify_one();
    co_await handle->task.join();
}

// Sets the name and value only; the other members keep their defaults.
inline ValueUpdate good(std::string name, nlohmann::json value) {
    ValueUpdate u;
    u.name = std::move(name);
    u.value = std::move(value);
    return u;
}

// ---- HTTP client ------------------------------------------------------------------------------

struct HttpReply {
    int status = 0;  // 0: the connection ended before a whole reply came
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
    std::string raw_head;  // the head as sent, "\r\n\r\n" included
};

class HttpClient {
public:
    explicit HttpClient(Executor ex) : socket_(ex) {}

    Task<bool> connect(std::uint16_t port) {
        boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), port);
        auto [ec] = co_await socket_.async_connect(ep, boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return !ec;
    }

    Task<bool> send(std::string bytes) {
        // The buffer only points at the bytes. `bytes` is a by-value parameter, so it lives in the
        // coroutine frame until the write is done.
        auto [ec, n] = co_await boost::asio::async_write(socket_, boost::asio::buffer(bytes),
                                                         boost::asio::as_tuple(boost::asio::use_awaitable));
        co_return !ec;
    }

    // The next reply; status 0 when the server closed first.
    Task<HttpReply> reply() {
        HttpReply r;
        std::size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            const bool more = co_await fill();
            if (!more) co_return r;
        }
        r.raw_head = buffer_.substr(0, end + 4);
        std::string_view head(r.raw_head);
        const auto first = head.find("\r\n");
        // The status line is copied to get a terminated string for sscanf. A line that does not
        // start with HTTP/1.1 leaves the status at 0.
        std::sscanf(std::string(head.substr(0, first)).c_str(), "HTTP/1.1 %d", &r.status);
        std::size_t pos = first + 2;
        // For "HTTP/1.1 200 OK\r\nA: b\r\n\r\n", `first` is 15 and `end` is 21: the line at 17 is
        // read, `pos` becomes 23 and the loop stops. A head without headers skips it.
        while (pos < end) {
            const auto eol = head.find("\r\n", pos);
            const auto line = head.substr(pos, eol - pos);
            const auto colon = line.find(':');
            std::string name(line.substr(0, colon));
            std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
            std::string value(line.substr(colon + 1));
            // With nothing but spaces after the colon the search gives npos, and the erase then
            // clears the value.
            value.erase(0, value.find_first_not_of(' '));
            r.headers[name] = value;
            pos = eol + 2;
        }
        buffer_.erase(0, end + 4);
        // Without a content-length the body is taken as empty, and whatever follows the head stays
        // buffered.
        const std::size_t length = std::stoul(r.headers.count("content-length") ? r.headers["content-length"] : "0");
        while (buffer_.size() < length) {
            const bool more = co_await fill();
            if (!more) {
                // The status was already parsed from the head, so it is reset to mark the reply as
                // incomplete.
                r.status = 0;
                co_return r;
            }
        }
        r.body = buffer_.substr(0, length);
        // Only this reply's bytes go; the start of a following one stays for the next call.
        buffer_.erase(0, length);
        co_return r;
    }

    // True once the server has closed the connection (reads end without data).
    Task<bool> closed_by_server() {
        // Data that arrives here is kept in the buffer and gives false. A read error counts as
        // closed too.
        const bool more = co_await fill();
        co_return !more;
    }

    Task<HttpReply> exchange(std::string request) {
        const bool sent = co_await send(std::move(request));
        if (!sent) co_return HttpReply{};
        co_return co_await reply();
    }

private:
    // Appends one read of up to 8192 bytes. End of stream and errors both give false, with the
    // buffer unchanged.
    Task<bool> fill() {
        std::array<char, 8192> chunk;
        auto [ec, n] = co_await socket_.async_read_some(boost::asio::buffer(chunk),
                                                        boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec || n == 0) co_return false;
        buffer_.append(chunk.data(), n);
        co_return true;
    }

    boost::asio::ip::tcp::socket socket_;
    std::string buffer_;
};

// A POST /mcp as a well-behaved local client sends it.
inline std::string mcp_post(std::uint16_t port, std::string_view body, std::string_view extra_headers = {}) {
    // `extra_headers` is spliced in front of Content-Length, so each header in it must end with
    // its own "\r\n".
    return fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n{}Content-Length: {}\r\n\r\n{}",
                       port, extra_headers, body.size(), body);
}

}  // namespace wb::host::testing
