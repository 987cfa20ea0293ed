// The LAN share against npm `ws` clients (testenv/node/share_peer.js): the hello accepted,
// refused and held back, the permission tables of the two roles, the write switch, the event
// stream around connect, disconnect and replay, a peer that stops reading, and a share switched
// off under its peers.

#include "share_test_support.hpp"

#include "wirebench/host/secrets.hpp"
#include "wirebench/io/virtual/system.hpp"
#include "wirebench/testing/child_process.hpp"

#include "wirebench/testing/peer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>

namespace wb::host::share {
namespace {

using namespace wb::host::testing;
using Json = nlohmann::json;
using wb::testing::ChildProcess;

// Runs a real share inside the test process and talks to it from outside, through one node process
// that plays the WebSocket peers. ShareFixture owns the host and starts the share; Peers sends
// JSON commands to node line by line and sorts the lines that come back into a queue per peer.
// Reading a queue consumes it, so a test must wait for things in an order that does not skip what
// it needs later. The last test adds a raw socket client, because it needs a peer that does not
// read at all.
const std::filesystem::path kNodeDir = WB_NODE_DIR;

// Needs both the program and the installed `ws` package; the script cannot open a WebSocket with
// node alone.
bool node_ready() {
    if (!wb::testing::have_program("node")) return false;
    return std::filesystem::exists(kNodeDir / "node_modules" / "ws");
}

#define WB_NEED_NODE() \
    if (!node_ready()) WB_MISSING_PEER("node or testenv/node/node_modules missing: run scripts/deps")

// The node peers and what each of them saw, in order.
class Peers {
public:
    // One process serves all peers of this object, and its URL is fixed here. A share restarted on
    // another port therefore needs a new Peers.
    explicit Peers(std::uint16_t port, std::string_view scheme = "ws")
        : node_({"node", (kNodeDir / "share_peer.js").string(), fmt::format("{}://127.0.0.1:{}/", scheme, port)},
                ChildProcess::Stdio::Piped),
          port_(port) {}
    // The exit command is written only to a process that started; the node_ member is destroyed
    // after this body.
    ~Peers() {
        if (node_.started()) node_.write_line(R"({"op":"exit"})");
    }

    void command(Json c) { node_.write_line(json::dump(c)); }
    // Does not wait for the outcome. The peer's next line tells it: "open" when the upgrade went
    // through, "refused" with the HTTP status when it did not.
    void open(const std::string& peer, std::string origin = "") {
        Json c = {{"op", "open"}, {"peer", peer}};
        if (!origin.empty()) c["origin"] = origin;
        command(c);
    }
    void send(const std::string& peer, const Json& frame) { command({{"op", "send"}, {"peer", peer}, {"text", json::dump(frame)}}); }
    void send_text(const std::string& peer, std::string text) { command({{"op", "send"}, {"peer", peer}, {"text", text}}); }
    // Opens a peer and greets the share; the welcome frame.
    Json greet(const std::string& peer, std::string key) {
        // The "open" line is taken from the queue first, or it would be returned in place of the
        // answer. What comes back is the whole line, so callers find the frame under "msg"; for a
        // bad key that frame is the error.
        open(peer);
        EXPECT_EQ(next(peer)["open"], true);
        send(peer, {{"key", std::move(key)}});
        return next(peer);
    }

    // The next thing this peer saw; null when nothing comes within 20 s.
    Json next(const std::string& peer) {
        // Node writes the lines of all peers to one stream, so those of other peers are queued for
        // them while this one waits. The reference stays valid when queues_ gains a new peer,
        // since inserting into a std::map moves no element. The 20 s apply to each line read:
        // traffic for another peer starts the wait again.
        auto& q = queues_[peer];
        while (q.empty()) {
            auto line = node_.read_line(std::chrono::seconds(20));
            if (!line) return Json();
            auto parsed = json::parse(*line);
            if (!parsed) continue;
            queues_[(*parsed)["peer"].get<std::string>()].push_back(*parsed);
        }
        Json out = std::move(q.front());
        q.pop_front();
        return out;
    }
    // The next frame of this peer; null when it closed or nothing came.
    Json frame(const std::string& peer) {
        Json line = next(peer);
        // Takes exactly one line. An "open", "pong" or "closed" line is consumed too and gives
        // null.
        return line.contains("msg") ? line["msg"] : Json();
    }
    // The response to request `id`, skipping events.
    Json response(const std::string& peer, const Json& id) {
        // A line without "msg", such as a close or the null after a timeout, ends the loop and is
        // returned as it is. Responses to other ids are dropped, so requests should be awaited in
        // the order they were sent.
        for (;;) {
            Json line = next(peer);
            if (!line.contains("msg")) return line;
            if (line["msg"].contains("event")) continue;
            // Looking up a missing "id" on this non-const value yields null, so a null `id` also
            // finds a response that carries none. The parse error and the request without an id
            // rely on it.
            if (line["msg"]["id"] == id) return line["msg"];
        }
    }
    // The first event `name` whose payload satisfies `pred`, skipping the rest.
    Json event(const std::string& peer, std::string_view name, const std::function<bool(const Json&)>& pred = {}) {
        // Frames passed over are gone for later calls. Where the order of several events is not
        // fixed, use events() instead.
        for (;;) {
            Json line = next(peer);
            if (!line.contains("msg")) return line;
            const Json& m = line["msg"];
            if (m.value("event", "") == name && (!pred || pred(m["payload"]))) return m;
        }
    }
    // Reads this peer's frames until every one of `wanted` (event name and test of its payload)
    // was seen, in any order; false when the peer closed or went quiet first.
    bool events(const std::string& peer, std::vector<std::pair<std::string, std::function<bool(const Json&)>>> wanted) {
        while (!wanted.empty()) {
            Json line = next(peer);
            if (!line.contains("msg")) return false;
            const Json& m = line["msg"];
            // The payload test runs only after the name matched, so it may assume that event's
            // shape. One frame can fulfil several entries at once; frames that fulfil none are
            // dropped.
            std::erase_if(wanted, [&m](const auto& w) { return m.value("event", "") == w.first && w.second(m["payload"]); });
        }
        return true;
    }
    // Waits until the peer's socket closed; true when it did.
    bool closed(const std::string& peer) {
        // Skips frames that were queued before the close, so it works on a peer whose events
        // nobody read.
        for (;;) {
            Json line = next(peer);
            if (line.is_null()) return false;
            if (line.contains("closed")) return true;
        }
    }
    std::uint16_t port() const { return port_; }

private:
    ChildProcess node_;
    std::uint16_t port_;
    std::map<std::string, std::deque<Json>> queues_;
};

Registry virtual_registry() {
    Registry r;
    r.io_systems.push_back(&io::virtual_io::virtual_io_system());
    return r;
}

// Later tests depend on these values: the first value seen after connecting is the 5 set here, and
// the password must not reach a peer in clear.
Connection virtual_connection() {
    Connection c;
    c.id = "virt";
    c.name = "Virtual bench";
    c.io_name = "Virtual";
    c.comm_type = CommType::None;
    c.poll_period_ms = 20;
    auto speed = variable("speed", "Int32", true);
    speed.parameters["InitialValue"] = "5";
    c.variables.push_back(speed);
    c.settings = Json{{"password", "hunter2"}};
    return c;
}

// The members' order counts: the host is built from the executor and the directory, so both are
// declared before it and outlive it. Declare Peers after the fixture, so that node is told to exit
// before the share is stopped.
struct ShareFixture {
    ShareRuntime rt;
    wb::testing::TempDir dir;
    McpTestHost t = make_mcp_host(rt.executor(), dir, {virtual_connection()}, virtual_registry());

    // Reads the port from the status of the running share, not from `config`. Calling it again
    // replaces the share, which ends the connections of the old one.
    std::uint16_t start(const LanShareConfig& config) {
        auto started = rt.run(set_lan_share_config(t.host, config, {}));
        EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
        return rt.run(lan_share_status(t.host)).port;
    }
    LanShareStatus status() { return rt.run(lan_share_status(t.host)); }
    bool viewers_become(std::uint32_t n) {
        // Asks repeatedly, because the count changes in the host without the test being told. No
        // answer from try_running() means try again; an answer without a server counts as zero
        // viewers.
        return rt.run(eventually([this, n]() -> bool {
            const auto server = t.host->share_service.try_running();
            if (!server) return false;
            return *server ? (*server)->viewers->load() == n : n == 0;
        }));
    }
    // Both stops need the executor, so they run here, while the members still exist: first the
    // share, then the session.
    ~ShareFixture() {
        rt.run(stop_share_server(t.host));
        rt.run(t.host->stop_session());
    }
};

TEST(ShareInteropTest, HelloIsAcceptedRefusedOrHeldBack) {
    WB_NEED_NODE();
    ShareFixture f;
    const std::uint16_t port = f.start(share_config("k3y-secret", ShareRole::Viewer, false, "4711"));
    Peers p(port);

    EXPECT_EQ(p.greet("a", "k3y-secret"), Json::parse(R"({"peer":"a","msg":{"allowWrites":false,"hello":1,"role":"viewer"}})"));
    // Nothing is connected yet, so the event that follows the welcome carries a null id.
    EXPECT_EQ(p.frame("a"), Json::parse(R"({"event":"active-connection","payload":null})"));
    EXPECT_EQ(p.greet("pin", "4711")["msg"]["hello"], 1);
    EXPECT_TRUE(f.viewers_become(2));

    EXPECT_EQ(p.greet("empty", "")["msg"], Json::parse(R"({"error":"bad key"})"));
    EXPECT_TRUE(p.closed("empty"));
    p.open("nokey");
    p.next("nokey");
    // A hello without a "key" is refused like a wrong one and is the second counted refusal, after
    // the empty key.
    p.send("nokey", {{"user", "x"}});
    EXPECT_EQ(p.frame("nokey"), Json::parse(R"({"error":"bad key"})"));
    // A binary or non-JSON first frame ends the connection without an answer or a counted failure.
    p.open("binary");
    p.next("binary");
    p.command({{"op", "binary"}, {"peer", "binary"}});
    EXPECT_TRUE(p.next("binary").contains("closed"));
    p.open("text");
    p.next("text");
    p.send_text("text", "hello?");
    EXPECT_TRUE(p.next("text").contains("closed"));

    // The Origin, when sent, must be the share's own.
    p.open("foreign", "http://evil.example");
    // Turned away during the HTTP upgrade, before a hello could be sent, so this adds nothing to
    // the count of refusals.
    EXPECT_EQ(p.next("foreign")["refused"], 403);
    p.open("own", fmt::format("http://127.0.0.1:{}", port));
    EXPECT_EQ(p.next("own")["open"], true);
    p.send("own", {{"key", "k3y-secret"}});
    EXPECT_EQ(p.frame("own")["hello"], 1);

    // Two refusals above; a welcome clears nothing. The fifth refusal locks the share and says
    // so, and from then on even the key is not compared.
    EXPECT_FALSE(f.status().locked);
    // With two refusals so far, w1 and w2 make three and four, and w3 is the fifth. `late` then
    // has the right key and still gets the same text as w3.
    for (const char* name : {"w1", "w2"}) EXPECT_EQ(p.greet(name, "guess")["msg"]["error"], "bad key");
    EXPECT_EQ(p.greet("w3", "guess")["msg"]["error"], "too many failed attempts; the host must restart sharing");
    EXPECT_EQ(p.greet("late", "k3y-secret"),
              Json({{"peer", "late"}, {"msg", {{"error", "too many failed attempts; the host must restart sharing"}}}}));
    EXPECT_TRUE(f.status().locked);

    p.command({{"op", "close"}, {"peer", "a"}});
    // Three peers were welcomed: a, pin and own. Closing a leaves two, which also shows that the
    // lock does not drop those already in.
    EXPECT_TRUE(f.viewers_become(2)) << "pin and own stay";

    // A restart starts the counts afresh.
    const std::uint16_t port2 = f.start(share_config("k3y-secret"));
    // The first Peers stays alive next to this one, so that the end of its connections can still
    // be observed.
    Peers q(port2);
    EXPECT_EQ(q.greet("again", "k3y-secret")["msg"]["hello"], 1);
    EXPECT_TRUE(p.closed("pin")) << "the old share's peers end with it";
}

struct Exchange {
    Json request;
    Json response;  // the whole frame expected, or {"error": null} for "some error"
};

// Sends one request at a time and waits for its response. A null "error" accepts some error text,
// and a lone null "result" accepts whatever result came; otherwise the whole frame must be equal.
// The expected id is copied from the request, or null if it has none, so tables leave it out.
void run_table(Peers& p, const std::string& peer, const std::vector<Exchange>& table) {
    for (const auto& e : table) {
        p.send(peer, e.request);
        const Json got = p.response(peer, e.request.value("id", Json()));
        if (e.response.contains("error") && e.response["error"].is_null()) {
            EXPECT_TRUE(got.contains("error") && got["error"].is_string()) << e.request << " -> " << got;
        } else if (e.response.contains("result") && e.response["result"].is_null() && e.response.size() == 1) {
            EXPECT_TRUE(got.contains("result")) << e.request << " -> " << got;
        } else {
            Json want = e.response;
            want["id"] = e.request.value("id", Json());
            EXPECT_EQ(got, want) << e.request;
        }
    }
}

TEST(ShareInteropTest, ViewerAndOperatorPermissionsAndTheWriteSwitch) {
    WB_NEED_NODE();
    ShareFixture f;
    {
        // The inner scope ends this node process before the second block replaces the viewer share
        // with an operator one.
        Peers p(f.start(share_config("k")));
        ASSERT_EQ(p.greet("v", "k")["msg"]["role"], "viewer");
        // `write` and `replay_play` fail because of the role, while `log_add_file` has a different
        // text that the operator table below expects as well.
        run_table(p, "v",
                  {
                      {{{"id", 1}, {"method", "connection_status"}}, {{"result", nullptr}}},
                      {{{"id", 2}, {"method", "write"}, {"params", {{"request", {{"name", "speed"}, {"value", 1}}}}}},
                       {{"error", "'write' needs operator access; this session is view-only (role: Viewer)"}}},
                      {{{"id", 3}, {"method", "log_add_file"}}, {{"error", "'log_add_file' is not available over a shared session"}}},
                      {{{"id", 4}, {"method", "replay_play"}}, {{"error", "'replay_play' needs operator access; this session is view-only (role: Viewer)"}}},
                      {{{"method", "list_all_loaders"}}, {{"result", Json::array()}}},
                      {{{"id", "s"}, {"method", "runtime_get"}, {"params", {{"connId", "__app__"}, {"key", "share_lan"}}}}, {{"error", nullptr}}},
                  });
        p.send_text("v", "{oops");
        // No id can be read from broken JSON, so the error is awaited under a null id.
        const Json parse = p.response("v", Json());
        EXPECT_EQ(parse["error"].get<std::string>().rfind("parse error: ", 0), 0u) << parse;
        p.command({{"op", "ping"}, {"peer", "v"}, {"data", "xyz"}});
        // A pong after the broken frame shows that the connection survived it. Events may arrive
        // in between and are skipped; null means that nothing came for 20 s.
        for (Json line = p.next("v");; line = p.next("v")) {
            ASSERT_FALSE(line.is_null());
            if (line.contains("pong")) {
                EXPECT_EQ(line["pong"], "xyz");
                break;
            }
        }
    }
    {
        Peers p(f.start(share_config("k", ShareRole::Operator, false)));
        ASSERT_EQ(p.greet("o", "k")["msg"], Json::parse(R"({"allowWrites":false,"hello":1,"role":"operator"})"));
        // The role is operator but the write switch is off. Connecting is held back by the switch
        // just like the two writes, while an unknown method is still reported as unknown.
        run_table(p, "o",
                  {
                      {{{"id", 1}, {"method", "write_many"}, {"params", {{"requests", Json::array()}}}}, {{"error", std::string(kWritesSwitchedOff)}}},
                      {{{"id", 2}, {"method", "connect_to_connection"}, {"params", {{"id", "virt"}}}}, {{"error", std::string(kWritesSwitchedOff)}}},
                      {{{"id", 3}, {"method", "connection_memory_write"}}, {{"error", std::string(kWritesSwitchedOff)}}},
                      {{{"id", 7}, {"method", "nope"}}, {{"error", "unknown method: nope"}}},
                      {{{"id", 8}, {"method", "tls_server_certificate"}}, {{"error", nullptr}}},
                      {{{"id", 9}, {"method", "log_add_file"}}, {{"error", "'log_add_file' is not available over a shared session"}}},
                  });
        // Reading a connection is allowed with writes off, but the stored password comes back as
        // the marker.
        p.send("o", {{"id", 10}, {"method", "get_connection"}, {"params", {{"id", "virt"}}}});
        const Json conn = p.response("o", 10);
        EXPECT_EQ(conn["result"]["settings"]["password"], kSecretMarker) << conn;
    }
}

TEST(ShareInteropTest, EventsFollowConnectDisconnectAndReplayAndAStoppedShareClosesItsPeers) {
    WB_NEED_NODE();
    ShareFixture f;
    Peers p(f.start(share_config("k", ShareRole::Operator, true)));
    ASSERT_EQ(p.greet("o", "k")["msg"]["allowWrites"], true);
    // The role belongs to the share, not to the peer: `v` has operator rights too and merely
    // watches what `o` causes.
    ASSERT_EQ(p.greet("v", "k")["msg"]["hello"], 1);
    EXPECT_TRUE(f.viewers_become(2));

    p.send("o", {{"id", 1}, {"method", "connect_to_connection"}, {"params", {{"id", "virt"}}}});
    EXPECT_TRUE(p.response("o", 1).contains("result"));
    // Awaited together because their order is not fixed; three calls of event() could throw away
    // one while looking for another. The value 5 is the variable's initial one.
    EXPECT_TRUE(p.events("v", {{"active-connection", [](const Json& id) { return id == "virt"; }},
                               {"connection-state", [](const Json& st) { return st["state"] == "Connected"; }},
                               {"values", [](const Json& v) { return !v.empty() && v[0]["value"] == 5; }}}));

    p.send("o", {{"id", 2}, {"method", "write_many"}, {"params", {{"requests", {{{"name", "speed"}, {"value", 9}}}}}}});
    EXPECT_TRUE(p.response("o", 2).contains("result"));
    // The polls may still deliver the old 5 before the write shows, so events are skipped until a
    // 9 arrives.
    EXPECT_FALSE(p.event("v", "values", [](const Json& v) { return !v.empty() && v[0]["value"] == 9; }).is_null());

    p.send("o", {{"id", 3}, {"method", "replay_record_start"}});
    EXPECT_TRUE(p.response("o", 3).contains("result"));
    EXPECT_EQ(p.event("v", "replay-state", [](const Json& s) { return s["mode"] == "recording"; })["payload"]["mode"], "recording");

    p.send("o", {{"id", 4}, {"method", "disconnect"}});
    EXPECT_TRUE(p.response("o", 4).contains("result"));
    EXPECT_TRUE(p.events("v", {{"connection-state", [](const Json& st) { return st["state"] == "Disconnected"; }},
                               {"active-connection", [](const Json& id) { return id.is_null(); }}}));

    auto off = share_config("k");
    // Switches the share off through its configuration, the way a user's change would arrive,
    // rather than by calling stop_share_server().
    off.enabled = false;
    ASSERT_TRUE(f.rt.run(set_lan_share_config(f.t.host, off, {})).has_value());
    EXPECT_TRUE(p.closed("o"));
    EXPECT_TRUE(p.closed("v"));
    EXPECT_FALSE(f.status().running);
}

TEST(ShareInteropTest, ServesOverTlsWithTheMachinesServerIdentity) {
    WB_NEED_NODE();
    ShareFixture f;
    wb::testing::TempDir data;
    ::setenv("WIREBENCH_DATA_DIR", data.path().c_str(), 1);
    auto config = share_config("k", ShareRole::Operator, false);
    config.tls = true;
    const std::uint16_t port = f.start(config);
    const auto status = f.status();
    ASSERT_TRUE(status.tls_fingerprint.has_value());
    EXPECT_EQ(status.tls_fingerprint->size(), 95u);
    Peers p(port, "wss");
    p.open("t");
    const Json opened = p.next("t");
    // Compares the certificate fingerprint that the client reports on opening with the one the
    // host shows in its status.
    EXPECT_EQ(opened["fingerprint"], *status.tls_fingerprint);
    p.send("t", {{"key", "k"}});
    EXPECT_EQ(p.frame("t"), Json::parse(R"({"allowWrites":false,"hello":1,"role":"operator"})"));
    p.send("t", {{"id", 1}, {"method", "connection_status"}});
    EXPECT_TRUE(p.response("t", 1).contains("result"));
    // Stopped here and not left to the fixture: `data` is declared after `f`, so its directory
    // would be gone before the fixture's destructor stops the share.
    f.rt.run(stop_share_server(f.t.host));
    EXPECT_TRUE(p.closed("t"));
    ::unsetenv("WIREBENCH_DATA_DIR");
}

// A WebSocket client that greets the share and then never reads again, with a small receive
// buffer so that the share's side fills up soon.
class SilentPeer {
public:
    explicit SilentPeer(std::uint16_t port) : socket_(io_) {
        socket_.open(boost::asio::ip::tcp::v4());
        // Set before connect(), since TCP settles its window scaling in the handshake.
        socket_.set_option(boost::asio::socket_base::receive_buffer_size(4096));
        socket_.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port});
        const std::string upgrade = fmt::format(
            "GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n",
            port);
        boost::asio::write(socket_, boost::asio::buffer(upgrade));
        const std::string hello = R"({"key":"k"})";
        // 0x81 is a final text frame. The second byte holds the mask bit and the length, here 0x80
        // | 11 = 0x8b; this short form works only for up to 125 bytes. The four zeros are the
        // mask, which a client must send.
        std::string frame = {static_cast<char>(0x81), static_cast<char>(0x80 | hello.size()), 0, 0, 0, 0};
        frame += hello;  // a zero mask leaves the text as it is
        // Sent without reading the reply to the upgrade, since this client reads nothing from the
        // start.
        boost::asio::write(socket_, boost::asio::buffer(frame));
    }

private:
    // Declared before the socket that is built on it. It is never run, as the calls above are
    // synchronous.
    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
};

TEST(ShareInteropTest, APeerThatStopsReadingIsDroppedWhileTheOthersKeepUp) {
    WB_NEED_NODE();
    ShareFixture f;
    Peers p(f.start(share_config("k")));
    ASSERT_EQ(p.greet("fast", "k")["msg"]["hello"], 1);
    SilentPeer slow(p.port());
    // The constructor returns once the hello is written, not once it is accepted. Without this
    // wait, events could be published before the slow peer counts as a viewer.
    EXPECT_TRUE(f.viewers_become(2));

    // 32 MiB of events: more than the sockets' buffers and the 8 MiB a peer may fall behind.
    // Published in steps the fast peer confirms, so the host's bus never runs ahead of the fan-out.
    const std::string filler(16 * 1024, 'x');
    for (int i = 1; i <= 2048; ++i) {
        HostEvent e;
        e.value = HostEvent::Values{{ValueUpdate{"n", Json(i), true, filler}}};
        f.t.host->publish_event(std::move(e));
        // 64 events of 16 KiB are 1 MiB, so the fast peer is never more than that behind; the slow
        // one confirms nothing and falls back by the same amount in each of the 32 steps.
        if (i % 64 == 0) {
            ASSERT_FALSE(p.event("fast", "values", [i](const Json& v) { return v[0]["value"] == i; }).is_null()) << i;
        }
    }
    EXPECT_TRUE(f.viewers_become(1)) << "the peer that stopped reading was dropped";
}

}  // namespace
}  // namespace wb::host::share
