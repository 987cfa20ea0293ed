#include "host_test_support.hpp"
#include "wirebench/host/testing/host_probe.hpp"

#include "wirebench/host/rpc/network_info.hpp"
#include "wirebench/host/rpc/router.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <gtest/gtest.h>

namespace wb::host {
namespace {

using namespace wb::host::testing;
using nlohmann::json;

// A driver descriptor that only has a name and a kind.
class NamedIoSystem final : public IoSystem {
public:
    explicit NamedIoSystem(std::string name) : name_(std::move(name)) {}
    IoKind kind() const override { return IoKind::Plc; }
    // The view points into name_, so it holds only as long as this object lives; the fixture keeps
    // its instances static.
    std::string_view io_type() const override { return name_; }
    std::string_view settings_view_id() const override { return "io.named.settings"; }
    CommType default_comm_type() const override { return CommType::TcpClient; }
    std::vector<CommType> supported_comm_types() const override { return {CommType::TcpClient, CommType::Udp}; }
    IoSettings default_settings() const override { return IoSettings(name_, IoKind::Plc, "io.named.settings"); }
    // Memory is supported, but nothing in this class claims memory writing, and the registry test
    // expects supportsMemoryWrite to be false.
    bool supports_memory() const override { return true; }
    std::vector<FieldDescriptor> variable_fields() const override { return {}; }
    std::vector<FieldDescriptor> settings_fields() const override { return {}; }

private:
    std::string name_;
};

// Everything one test needs. The sink is shared with the host, so a test can read the events that
// the host sent. A fresh fixture in each test body keeps queues, stored values and events apart.
struct Fixture {
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
    HostPtr host;
    wb::testing::TempDir dir;

    explicit Fixture(Executor ex) {
        // The registry holds plain pointers to these drivers, so they must outlive any host that
        // uses them; static storage ensures that. Their order is unsorted, which gives the sorting
        // test something to sort.
        static const NamedIoSystem modbus("Modbus"), ads("ADS"), abc("abc");
        HostSetup setup;
        setup.executor = ex;
        setup.event_sink = sink;
        // The setup takes a function that builds the registry, not the registry itself. The lambda
        // can name the drivers without capturing them because they are static.
        setup.registry = [] {
            Registry r;
            r.io_systems = {&modbus, &ads, &abc};
            return r;
        };
        // The directory member is already constructed when this body runs, so its path can be used
        // here.
        setup.runtime_store = std::make_shared<RuntimeStore>(dir.path());
        setup.app_log = std::make_shared<log::LogStore>(log::LogStore::open_in("/nonexistent/wirebench-test"));
        host = Host::create(std::move(setup));
    }

    // The parameters as JSON text, so that no braced list is built in an awaiting statement.
    Task<RpcResult> call(std::string method, std::string params, RpcCaller caller = {}) {
        // The arguments are taken by value, so they live in the coroutine's own frame and survive
        // its suspension even if the caller's strings were temporaries. When no caller is given,
        // the default one is the local caller.
        RpcContext ctx = RpcContext::for_host(host, nullptr, caller);
        // The text must be valid JSON, since parse throws otherwise; a call without parameters
        // passes "null".
        json value = json::parse(params);
        co_return co_await dispatch_rpc(std::move(ctx), std::move(method), std::move(value));
    }

    // The size is read while the guard is held and returned by value, so the result is a snapshot
    // that later calls may outdate.
    Task<std::size_t> queued_writes() {
        auto g = co_await HostProbe::pending_writes(*host).mutex.lock();
        co_return HostProbe::pending_writes(*host).value.size();
    }
    Task<std::size_t> queued_memory_writes() {
        auto g = co_await HostProbe::pending_memory_writes(*host).mutex.lock();
        co_return HostProbe::pending_memory_writes(*host).value.size();
    }
};

// The "(ok)" prefix keeps a success apart from an expected error text and shows the returned JSON
// when an assertion fails.
std::string error_of(const RpcResult& r) { return r ? std::string("(ok) ") + r->dump() : r.error(); }

// Names must match exactly: a capital letter or a trailing space makes a name unknown. The local
// caller is used, so the permission rules let these names through and the router itself gives the
// answer.
TEST(RpcRouterTest, UnknownNamesGiveTheMarkerOnly) {
    run_host_test([](Executor ex) -> Task<void> {
        Fixture f(ex);
        static const char* const names[] = {"Connect", "lan_share_status", "opc_ua_browse", "", "get_registry "};
        for (const char* name : names) {
            const RpcResult r = co_await f.call(name, "null");
            // gtest's own fatal assertions expand to a plain return statement, which a coroutine
            // may not contain, so the CO_ASSERT forms are used in these bodies.
            CO_ASSERT_FALSE(r.has_value());
            // The marker stands alone and does not carry the method's name; callers recognise it
            // through is_unknown_method.
            EXPECT_EQ(r.error(), kUnknownMethodMarker) << name;
            EXPECT_TRUE(is_unknown_method(r.error()));
        }
        EXPECT_FALSE(is_unknown_method("unknown method: x"));
        EXPECT_EQ(kUnknownMethodMarker.size(), 24u);
    });
}

TEST(RpcRouterTest, SessionConnectionTrustAndSimulatorMethodsAreServed) {
    const auto served = rpc_methods_with_handlers();
    // This relies on the order of kRpcMethodNames: its first 29 entries are the names expected
    // here. Inserting or moving a name near the front changes what this test covers.
    std::vector<std::string_view> expected(kRpcMethodNames.begin(), kRpcMethodNames.begin() + 29);
    expected.insert(expected.end(), {"server_stats", "server_set_replies_enabled", "server_request_log"});
    for (auto name : expected) {
        EXPECT_NE(std::find(served.begin(), served.end(), name), served.end()) << name;
    }
}

TEST(RpcRouterTest, EveryHandlerHasARouterName) {
    // handlers() aborts on an unknown or doubled name; this also lists what is served now.
    const auto served = rpc_methods_with_handlers();
    // Without this check an empty list would let the loop below pass without testing anything.
    EXPECT_FALSE(served.empty());
    for (auto name : served) {
        EXPECT_NE(std::find(kRpcMethodNames.begin(), kRpcMethodNames.end(), name), kRpcMethodNames.end());
    }
}

// One malformed call with the complete error text it must give.
struct ArgCase {
    const char* method;
    json params;
    std::string error;
};

// Built in an ordinary function, which keeps the nested braced lists out of the coroutine.
// Arguments are read in a fixed order and the first bad one is named: connection_memory_write
// without areaIndex reports that key. The number -1 has the right type but the wrong range, so it
// gives "invalid value", while 2.5 gives "invalid type". An empty byte list passes the reader and
// is refused by the method under the same prefix.
std::vector<ArgCase> arg_cases() {
    // A missing key reads as null, so null parameters, an empty object and a key left out all end
    // in this text.
    const std::string null_string = "invalid type: null, expected a string";
    return {
        {"get_connection", json(), "bad argument 'id': " + null_string},
        {"get_connection", json{{"id", 7}}, "bad argument 'id': invalid type: integer `7`, expected a string"},
        {"connect_to_connection", json::object(), "bad argument 'id': " + null_string},
        {"connection_memory_search", json{{"query", true}},
         "bad argument 'query': invalid type: boolean `true`, expected a string"},
        {"connection_memory_write", json{{"offset", 1}, {"bytes", {1}}},
         "bad argument 'areaIndex': invalid type: null, expected u64"},
        {"connection_memory_write", json{{"areaIndex", 0}, {"offset", -1}, {"bytes", {1}}},
         "bad argument 'offset': invalid value: integer `-1`, expected u64"},
        {"connection_memory_write", json{{"areaIndex", 0}, {"offset", 1}, {"bytes", {256}}},
         "bad argument 'bytes': invalid value: integer `256`, expected u8"},
        {"connection_memory_write", json{{"areaIndex", 0}, {"offset", 1}, {"bytes", json::array()}},
         "bad argument 'bytes': no bytes to write"},
        {"write", json{{"request", {{"name", "a"}}}}, "bad argument 'request': missing field `value`"},
        {"write_many", json{{"requests", {{{"name", "a"}, {"value", 1}}, 5}}},
         "bad argument 'requests': invalid type: integer `5`, expected struct WriteRequest"},
        {"set_signal_program", json{{"program", json::object()}}, "bad argument 'connId': " + null_string},
        {"runtime_get", json{{"key", "k"}}, "bad argument 'connId': " + null_string},
        {"runtime_get", json{{"connId", "c"}}, "bad argument 'key': " + null_string},
        {"runtime_set", json{{"connId", "c"}, {"key", 1}}, "bad argument 'key': invalid type: integer `1`, expected a string"},
        {"server_set_replies_enabled", json{{"enabled", "yes"}},
         "bad argument 'enabled': invalid type: string \"yes\", expected a boolean"},
        {"server_request_log", json::object(), "bad argument 'limit': invalid type: null, expected u64"},
        {"server_request_log", json{{"limit", 2.5}}, "bad argument 'limit': invalid type: floating point `2.5`, expected u64"},
    };
}

TEST(RpcRouterTest, ArgumentTextsNameTheFirstBadKeyAndChangeNothing) {
    run_host_test([](Executor ex) -> Task<void> {
        Fixture f(ex);
        const std::vector<ArgCase> cases = arg_cases();
        for (const auto& c : cases) {
            const RpcResult r = co_await f.call(c.method, c.params.dump());
            EXPECT_EQ(error_of(r), c.error) << c.method << " " << c.params.dump();
        }
        // Readers of whole records: only the key and the start of the reader's text are fixed here.
        static const char* const record_calls[][3] = {{"connect", "{}", "config"},
                                                      {"set_signal_program", R"({"connId": "c"})", "program"}};
        for (const auto& [method, params, key] : record_calls) {
            const RpcResult r = co_await f.call(method, params);
            // rfind starting at position 0 can match only at the start of the text, so a result of
            // 0 means that the error begins with this prefix.
            EXPECT_EQ(error_of(r).rfind("bad argument '" + std::string(key) + "': ", 0), 0u) << error_of(r);
        }
        // Each count is awaited into a local first, so that no co_await stands inside an assertion
        // macro.
        const std::size_t writes = co_await f.queued_writes();
        const std::size_t memory_writes = co_await f.queued_memory_writes();
        EXPECT_EQ(writes, 0u);
        EXPECT_EQ(memory_writes, 0u);
        EXPECT_TRUE(f.sink->events().empty());
        EXPECT_FALSE(f.host->runtime_store->get("c", "k").has_value());
    });
}

// Success here means queued, not written. No session is running, no variable is called "nowhere"
// and no memory area 9 was set up, yet the calls return null without an error.
TEST(RpcRouterTest, WritesOnlyQueue) {
    run_host_test([](Executor ex) -> Task<void> {
        Fixture f(ex);
        // An empty request list is a success that adds nothing to the queue.
        const std::string p1 = R"({"requests": []})";
        const RpcResult none = co_await f.call("write_many", p1);
        EXPECT_EQ(none, RpcResult(json()));
        const std::string p2 = R"({"request": {"name": "nowhere", "value": 1}})";
        const RpcResult one = co_await f.call("write", p2);
        EXPECT_EQ(one, RpcResult(json()));
        const std::string p3 = R"({"requests": [{"name": "a", "value": 2}, {"name": "b", "value": null}]})";
        const RpcResult two = co_await f.call("write_many", p3);
        EXPECT_EQ(two, RpcResult(json()));
        const std::string p4 = R"({"areaIndex": 9, "offset": 4, "bytes": [0, 255]})";
        const RpcResult mem = co_await f.call("connection_memory_write", p4);
        EXPECT_EQ(mem, RpcResult(json()));
        {
            // The enclosing braces release this lock before the one for memory writes is taken.
            auto g = co_await HostProbe::pending_writes(*f.host).mutex.lock();
            const auto& q = HostProbe::pending_writes(*f.host).value;
            // None from the empty list, one from write and two from write_many make three, kept in
            // the order of the calls.
            CO_ASSERT_EQ(q.size(), 3u);
            EXPECT_EQ(q[0].name, "nowhere");
            EXPECT_EQ(q[1].name, "a");
            EXPECT_EQ(q[2].name, "b");
            // The null is queued as the value to write; the request is not dropped.
            EXPECT_TRUE(q[2].value.is_null());
        }
        auto g = co_await HostProbe::pending_memory_writes(*f.host).mutex.lock();
        CO_ASSERT_EQ(HostProbe::pending_memory_writes(*f.host).value.size(), 1u);
        MemoryWriteRequest expected;
        expected.area_index = 9;
        expected.offset = 4;
        expected.bytes = {0, 255};
        // The whole record is compared, so fields not set on the expected request must hold their
        // defaults too.
        EXPECT_EQ(HostProbe::pending_memory_writes(*f.host).value[0], expected);
    });
}

TEST(RpcRouterTest, RefusedCallersReachNoMethod) {
    run_host_test([](Executor ex) -> Task<void> {
        Fixture f(ex);
        const std::string request = R"({"request": {"name": "a", "value": 1}})";
        // Each caller fails one rule only. The viewer has writes switched on, so its refusal must
        // come from the role. The second is an operator stopped by the switch. The third passes
        // both and can be stopped only by the rule for shared sessions.
        RpcCaller viewer{true, ShareRole::Viewer, true};
        RpcCaller no_writes{true, ShareRole::Operator, false};
        RpcCaller remote{true, ShareRole::Operator, true};
        const RpcResult a = co_await f.call("write", request, viewer);
        EXPECT_EQ(error_of(a), "'write' needs operator access; this session is view-only (role: Viewer)");
        const RpcResult b = co_await f.call("write", request, no_writes);
        EXPECT_EQ(error_of(b), kWritesSwitchedOff);
        // A viewer's unknown name is refused by the role rule before the router looks it up.
        const RpcResult c = co_await f.call("nothing_here", "null", viewer);
        EXPECT_EQ(error_of(c), "'nothing_here' needs operator access; this session is view-only (role: Viewer)");
        const RpcResult d = co_await f.call("tls_server_certificate", "null", remote);
        EXPECT_EQ(error_of(d), "'tls_server_certificate' is not available over a shared session");
        // These parameters lack "config" and would give a "bad argument" text if the method were
        // reached, so the refusal shows that permission is checked before the arguments are read.
        const RpcResult e = co_await f.call("connect", "null", remote);
        EXPECT_EQ(error_of(e), "'connect' is not available over a shared session");
        const std::string p5 = R"({"path": "/etc/passwd"})";
        // No caller is passed, so this is the local one: the method is refused through the router
        // even there.
        const RpcResult g = co_await f.call("log_add_file", p5);
        EXPECT_EQ(error_of(g), "'log_add_file' is not available over a shared session");
        const std::size_t writes = co_await f.queued_writes();
        // The refused write calls carried a valid request, so a call that got through would have
        // left an entry here.
        EXPECT_EQ(writes, 0u);
        // What the switch leaves open still runs.
        const RpcResult ok = co_await f.call("connection_status", "null", no_writes);
        EXPECT_TRUE(ok.has_value());
    });
}

TEST(RpcRouterTest, RuntimeValuesAndTheApplicationScope) {
    run_host_test([](Executor ex) -> Task<void> {
        Fixture f(ex);
        RpcCaller remote{true, ShareRole::Operator, true};
        RpcCaller remote_viewer{true, ShareRole::Viewer, true};
        const std::string p6 = R"({"connId": "c1", "key": "k"})";
        // A key that was never set gives null as a success, not an error.
        const RpcResult missing = co_await f.call("runtime_get", p6);
        EXPECT_EQ(missing, RpcResult(json()));
        const std::string p7 = R"({"connId": "c1", "key": "k", "value": [1, 2]})";
        const RpcResult set = co_await f.call("runtime_set", p7, remote);
        EXPECT_EQ(set, RpcResult(json()));
        const std::string p8 = R"({"connId": "c1", "key": "k"})";
        // Reading needs no operator role: the viewer gets what the remote operator stored.
        const RpcResult got = co_await f.call("runtime_get", p8, remote_viewer);
        EXPECT_EQ(got, RpcResult(json::array({1, 2})));
        // Without "value" the value null is stored.
        const std::string p9 = R"({"connId": "c1", "key": "n"})";
        const RpcResult null_set = co_await f.call("runtime_set", p9);
        EXPECT_EQ(null_set, RpcResult(json()));
        // The optional holds a JSON null, which differs from an empty optional. Through
        // runtime_get a stored null and a missing key look the same, so the store is asked
        // directly.
        EXPECT_EQ(f.host->runtime_store->get("c1", "n"), std::optional<json>(json()));

        const std::string refusal = "the application scope '__app__' is not available over a shared session";
        const std::string p10 = R"({"connId": "__app__", "key": "share_lan"})";
        // The same viewer could read scope c1 above, so this refusal depends on the connId
        // argument and not on the method name.
        const RpcResult app_get = co_await f.call("runtime_get", p10, remote_viewer);
        EXPECT_EQ(error_of(app_get), refusal);
        const std::string p11 = R"({"connId": "__app__", "key": "mcp", "value": 1})";
        const RpcResult app_set = co_await f.call("runtime_set", p11, remote);
        EXPECT_EQ(error_of(app_set), refusal);
        // The refusal must come before the store is changed.
        EXPECT_FALSE(f.host->runtime_store->get("__app__", "mcp").has_value());
        // The same parameters succeed for the local caller, so the scope is closed only to shared
        // sessions.
        const std::string p12 = R"({"connId": "__app__", "key": "mcp", "value": 1})";
        const RpcResult local = co_await f.call("runtime_set", p12);
        EXPECT_EQ(local, RpcResult(json()));
        EXPECT_EQ(f.host->runtime_store->get("__app__", "mcp"), std::optional<json>(1));
    });
}

TEST(RpcRouterTest, DisconnectWithNothingRunningStillAnnouncesIt) {
    run_host_test([](Executor ex) -> Task<void> {
        Fixture f(ex);
        {
            // This and the next two blocks leave traces of a session: an active id, a variable and
            // a latest value. Each lock ends with its block, before disconnect is called, because
            // that call clears the same state.
            auto g = co_await HostProbe::active_connection_id(*f.host).mutex.lock();
            HostProbe::active_connection_id(*f.host).value = "c1";
        }
        {
            auto g = co_await HostProbe::variables(*f.host).mutex.lock();
            HostProbe::variables(*f.host).value.push_back(variable("v"));
        }
        {
            auto g = co_await HostProbe::latest_values(*f.host).mutex.lock();
            HostProbe::latest_values(*f.host).value["v"] = ValueUpdate{};
        }
        const RpcResult r = co_await f.call("disconnect", "null");
        EXPECT_EQ(r, RpcResult(json{{"state", "Disconnected"}, {"detail", "Disconnected"}, {"connectionId", nullptr}}));
        const auto events = f.sink->events();
        // Exactly two events in this order: first the new state, then the active connection, whose
        // null payload means that there is none.
        CO_ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].name(), "connection-state");
        EXPECT_EQ(events[1].name(), "active-connection");
        EXPECT_EQ(events[1].payload(), json());
        auto g1 = co_await HostProbe::variables(*f.host).mutex.lock();
        EXPECT_TRUE(HostProbe::variables(*f.host).value.empty());
        auto g2 = co_await HostProbe::latest_values(*f.host).mutex.lock();
        EXPECT_TRUE(HostProbe::latest_values(*f.host).value.empty());
    });
}

TEST(RpcRouterTest, ConnectToAnUnknownIdFailsAndAnnouncesNothing) {
    run_host_test([](Executor ex) -> Task<void> {
        Fixture f(ex);
        const std::string p13 = R"({"id": "nope"})";
        const RpcResult r = co_await f.call("connect_to_connection", p13);
        EXPECT_EQ(error_of(r), "connection nope not found");
        // The id is looked up before anything is announced, so a failed lookup sends no state
        // event.
        EXPECT_TRUE(f.sink->events().empty());
    });
}

TEST(RpcRouterTest, StatsResetKeepsPeriodStartAndDelivery) {
    run_host_test([](Executor ex) -> Task<void> {
        Fixture f(ex);
        {
            auto g = co_await HostProbe::stats(*f.host).mutex.lock();
            // The reference may be used only while the guard in this block is held.
            ConnectionStats& s = HostProbe::stats(*f.host).value;
            s.read_time.count = 5;
            s.read_time.avg = 3.5;
            s.read_quality.good = 4;
            s.read_quality.quality = 1.0;
            s.lost_count = 2;
            s.loss_rate = 0.5;
            s.missed_count = 1;
            s.event.messages = 9;
            s.last_message_ms = 77;
            s.poll_period_ms = 250;
            s.connected_since_ms = 1000;
            s.delivery = DeliveryMode::Event;
        }
        const RpcResult r = co_await f.call("connection_stats_reset", "null");
        EXPECT_EQ(r, RpcResult(json()));
        // Apart from clearing the host's own figures, the call raises a flag. No session runs in
        // this test, so the flag is still set when it is read.
        EXPECT_TRUE(HostProbe::stats_reset_requested(*f.host).load());
        // A default record with three fields put back: period 250, start 1000 and delivery Event.
        // Everything else set above, such as the message time 77, must return to its default.
        ConnectionStats expected;
        expected.poll_period_ms = 250;
        expected.connected_since_ms = 1000;
        expected.delivery = DeliveryMode::Event;
        const ConnectionStats now = co_await f.host->connection_stats();
        EXPECT_EQ(now, expected);
    });
}

TEST(RpcRouterTest, SignalProgramWithoutARunningSessionIsRefusedAndStoresNothing) {
    run_host_test([](Executor ex) -> Task<void> {
        Fixture f(ex);
        // A generator slot left filled (no session holds it) takes nothing either.
        auto slot = make_signal_program_slot(SignalProgram{});
        {
            auto g = co_await HostProbe::signal_program(*f.host).mutex.lock();
            // The test keeps its own handle to the same slot, so a program stored by the call
            // would be visible through it.
            HostProbe::signal_program(*f.host).value = slot;
        }
        const std::string program = R"({"connId": "c1", "program": {"enabled": true, "loop": false, "length": 1,
                                                     "startDelay": 0, "channels": []}})";
        const RpcResult r = co_await f.call("set_signal_program", program);
        EXPECT_EQ(error_of(r), "connection c1 is not running");
        // The refused program has length 1, so a length of 0 shows that the slot still holds the
        // program it was made with.
        EXPECT_EQ(slot->current().length, 0.0);
    });
}

// Plain character order puts capitals first and would give ADS, Modbus, abc. Comparing lower-case
// names gives abc, ads, modbus, while the names returned keep their own spelling.
TEST(RpcRouterTest, RegistrySortsDriversByLowerCaseName) {
    run_host_test([](Executor ex) -> Task<void> {
        Fixture f(ex);
        const RpcCaller viewer{true, ShareRole::Viewer, false};
        const RpcResult r = co_await f.call("get_registry", "null", viewer);
        CO_ASSERT_TRUE(r.has_value());
        // Indexing a const JSON object requires the key to exist; it is not added as it would be
        // on a mutable one.
        const json& io = (*r)["io_systems"];
        CO_ASSERT_EQ(io.size(), 3u);
        EXPECT_EQ(io[0]["name"], "abc");
        EXPECT_EQ(io[1]["name"], "ADS");
        EXPECT_EQ(io[2]["name"], "Modbus");
        EXPECT_EQ(io[0]["ioType"], "Plc");
        // The types keep the order in which the driver lists them.
        EXPECT_EQ(io[0]["supportedCommTypes"], json::array({"TcpClient", "Udp"}));
        EXPECT_EQ(io[0]["supportsMemory"], true);
        EXPECT_EQ(io[0]["supportsMemoryWrite"], false);
        EXPECT_EQ(io[0]["isPolling"], true);
        EXPECT_EQ(io[0]["variableFields"], json::array());
        // A page served over the share fills a new variable's type from it, as the desktop's does.
        EXPECT_EQ(io[0]["newVariableTypes"], json::parse(R"([{"typeName":"UTF-8","sizeInBits":0}])"));
        // The fixture fills only the drivers of its registry, so this part is an empty list,
        // neither null nor missing.
        EXPECT_EQ((*r)["comm_types"], json::array());
    });
}

TEST(RpcRouterTest, NetworkInformationOfThisMachine) {
    run_host_test([](Executor ex) -> Task<void> {
        Fixture f(ex);
        const RpcCaller viewer{true, ShareRole::Viewer, false};
        const RpcResult r = co_await f.call("get_network_info", "null", viewer);
        CO_ASSERT_TRUE(r.has_value());
        // The values differ between machines, so the name is compared with the helper's answer and
        // the rest is checked by shape alone.
        EXPECT_EQ((*r)["hostname"], network_host_name());
        CO_ASSERT_TRUE((*r)["interfaces"].is_array());
        for (const json& iface : (*r)["interfaces"]) {
            // An interface without any address must not be listed, while a machine that lists no
            // interfaces at all still passes.
            EXPECT_FALSE(iface["entries"].empty());
            for (const json& e : iface["entries"]) {
                EXPECT_EQ(e.size(), 5u);
                // The cidr text must start with the entry's own address and a slash, not with the
                // base address of its network.
                EXPECT_EQ(e["cidr"].get<std::string>().rfind(e["address"].get<std::string>() + "/", 0), 0u);
            }
        }
    });
}

TEST(RpcRouterTest, SimulatorMethods) {
    run_host_test([](Executor ex) -> Task<void> {
        Fixture f(ex);
        // Without a request log, the three methods still succeed: they answer null, an empty table
        // and null.
        const RpcResult no_stats = co_await f.call("server_stats", "null");
        EXPECT_EQ(no_stats, RpcResult(json()));
        const std::string p14 = R"({"limit": 10})";
        const RpcResult no_log = co_await f.call("server_request_log", p14);
        EXPECT_EQ(no_log, RpcResult(json{{"columns", json::array()}, {"rows", json::array()}}));
        const std::string p15 = R"({"enabled": false})";
        const RpcResult no_switch = co_await f.call("server_set_replies_enabled", p15);
        EXPECT_EQ(no_switch, RpcResult(json()));

        auto log = request_log_new();
        log->clients = 1;
        log->requests = 3;
        // Names and values alternate, so this row holds b = 1 and a = 2.
        log->push({"b", "1", "a", "2"});
        log->push({"a", "3", "c", "4"});
        log->push({"z", "5"});
        {
            // This is an ordinary mutex, not an awaitable one, so the block must not contain a
            // co_await while the guard is held.
            std::lock_guard lock(HostProbe::request_log_mutex(*f.host));
            HostProbe::request_log(*f.host) = log;
        }
        const std::string p16 = R"({"enabled": false})";
        const RpcResult off = co_await f.call("server_set_replies_enabled", p16);
        EXPECT_EQ(off, RpcResult(json()));
        const RpcResult stats = co_await f.call("server_stats", "null");
        // extReads is the requests counter set to 3 above; the three pushes do not add to it.
        // repliesEnabled shows that the switch call reached this log.
        EXPECT_EQ(stats, RpcResult(json{{"connectedClients", 1}, {"extReads", 3}, {"repliesEnabled", false}}));

        const std::string p17 = R"({"limit": 2})";
        const RpcResult two = co_await f.call("server_request_log", p17);
        CO_ASSERT_TRUE(two.has_value());
        // Limit 2 takes the two newest rows, newest first: z, then a and c. The columns are the
        // sorted names found in those rows, so b, which occurs only in the oldest row, is absent.
        EXPECT_EQ((*two)["columns"], json::array({"a", "c", "z"}));
        CO_ASSERT_EQ((*two)["rows"].size(), 2u);
        EXPECT_EQ((*two)["rows"][0]["data"], json::array({json::array({"z", "5"})}));
        EXPECT_EQ((*two)["rows"][1]["data"], json::array({json::array({"a", "3"}), json::array({"c", "4"})}));
        EXPECT_TRUE((*two)["rows"][0]["timestampMs"].is_number_integer());
        // Zero means no limit, and a limit above the number of stored rows is no error. Both
        // return all three rows, which brings column b back.
        static const char* const limits[] = {R"({"limit": 0})", R"({"limit": 5})"};
        for (const char* limit : limits) {
            const RpcResult all = co_await f.call("server_request_log", limit);
            CO_ASSERT_TRUE(all.has_value());
            EXPECT_EQ((*all)["rows"].size(), 3u);
            EXPECT_EQ((*all)["columns"], json::array({"a", "b", "c", "z"}));
        }
    });
}

TEST(RpcRouterTest, StoredConnectionsAreListedAndRead) {
    run_host_test([](Executor ex) -> Task<void> {
        Fixture f(ex);
        wb::testing::TempDir dir;
        Connection c;
        c.id = "0b0b0b0b-0000-4000-8000-000000000001";
        c.name = "Press";
        c.io_name = "Modbus";
        c.comm_type = CommType::TcpClient;
        c.connection = json{{"hostname", "plc1"}, {"port", 502}};
        c.poll_period_ms = 500;
        c.updated_at = 5;
        // The file is named after the id and must exist before the store is opened on this
        // directory.
        dir.write(c.id + ".json", c.serialize_pretty());
        // The registry passed here is empty, so it knows no "Modbus" driver, and the connection
        // must be listed all the same.
        auto store = ConnectionStore::open(dir.path(), Registry{});
        CO_ASSERT_TRUE(store.has_value());
        RpcContext ctx = RpcContext::for_host(f.host, nullptr, RpcCaller{true, ShareRole::Viewer, false});
        // The fixture's call builds its own context, so this test fills one by hand and awaits
        // dispatch_rpc directly. The context is passed by copy and serves all three calls.
        ctx.connections = *store;
        const RpcResult list = co_await dispatch_rpc(ctx, "list_connections", nullptr);
        CO_ASSERT_TRUE(list.has_value());
        CO_ASSERT_EQ(list->size(), 1u);
        EXPECT_EQ((*list)[0]["name"], "Press");
        json by_id = json::object();
        by_id["id"] = c.id;
        const RpcResult got = co_await dispatch_rpc(ctx, "get_connection", by_id);
        CO_ASSERT_TRUE(got.has_value());
        // The whole record must survive the trip through file, store and reply, including
        // updated_at, so reading does not stamp a new time.
        EXPECT_EQ(Connection::from_json_value(*got), c);
        by_id["id"] = "x";
        const RpcResult missing = co_await dispatch_rpc(ctx, "get_connection", by_id);
        // The text names the id that was asked for, in the same form as for connect_to_connection.
        EXPECT_EQ(error_of(missing), "connection x not found");
    });
}

}  // namespace
}  // namespace wb::host
