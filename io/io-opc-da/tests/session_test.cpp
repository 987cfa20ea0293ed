// The DCOM connect sequence and the OPC calls on top of it, against the fake DCOM host
// (tests/peers/dcom_server.py, impacket's NTLM and dcomrt structures on loopback).

#include "support.hpp"

#include "wirebench/io/opc_da/dcom.hpp"
#include "wirebench/io/opc_da/system.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/free_port.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/session_steps.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace wb::io::opc_da::test {
namespace {

using nlohmann::json;
using wb::testing::run_task;

// The GUID constants dereference the parse result during static initialisation, so each literal
// must be well formed before any test starts. This class id is the one config_for spells in lower
// case, and the fake activates it under both spellings.
const Guid kServerClass = *parse_guid("{6E6170F5-0000-4000-8000-000000000001}");
const Guid kIOPCServer = *parse_guid("{39C13A4D-011E-11D0-9675-0020AFD8ADB3}");
const Guid kIOPCItemMgt = *parse_guid("{39C13A54-011E-11D0-9675-0020AFD8ADB3}");

// Goes through the real settings parser instead of filling DcomSettings by hand, so the connect
// tests cover the same JSON keys a user would set. Any level other than PktPrivacy ends up as
// PktIntegrity. The result is dereferenced unchecked, so the JSON built here has to stay
// acceptable to dcom_settings.
DcomSettings settings_for(std::uint16_t port, AuthLevel level = AuthLevel::PktIntegrity) {
    json connection = {{"hostname", "127.0.0.1"}, {"port", port}};
    json settings = {{"domain", "WORKGROUP"}, {"username", "opc"}, {"password", "Secret-1"}, {"timeoutMs", 60000},
                     {"authLevel", level == AuthLevel::PktPrivacy ? "PktPrivacy" : "PktIntegrity"}};
    return *dcom_settings(connection, settings);
}

// Folds the outcome into one string so that a table row can compare it directly. An unexpected
// success yields "connected", which matches no expected error and therefore fails the row. The
// lambda captures the parameters by reference, which works because run_task returns only once the
// coroutine has its result.
std::string connect_error(const DcomSettings& s, const Guid& clsid) {
    auto r = run_task([&]() -> Task<SessionResult<DcomConnection>> { co_return co_await rpc_connect(s, clsid); });
    return r ? std::string("connected") : to_string(r.error());
}

TEST(DcomSettings, DefaultsAndRefusals) {
    // Two empty objects exercise every fallback at once: host, port, level and timeout must all
    // come from the parser.
    auto d = dcom_settings(json::object(), json::object());
    ASSERT_TRUE(d);
    EXPECT_EQ(d->hostname, "127.0.0.1");
    EXPECT_EQ(d->port, 135);
    EXPECT_EQ(d->level, AuthLevel::PktIntegrity);
    EXPECT_EQ(d->timeout, std::chrono::milliseconds(5000));
    // Zero does not mean a deadline of 0 ms: it leaves the optional timeout empty, whereas a
    // missing key gives 5000 ms.
    auto off = dcom_settings(json::object(), json{{"timeoutMs", 0}});
    ASSERT_TRUE(off);
    EXPECT_FALSE(off->timeout);
    // The last entry differs from the accepted PktIntegrity only in case, so it pins the match as
    // case-sensitive. The rejected text must come back in the message exactly as it was given.
    for (const char* level : {"None", "Connect", "pktintegrity"}) {
        auto r = dcom_settings(json::object(), json{{"authLevel", level}});
        ASSERT_FALSE(r);
        EXPECT_EQ(to_string(r.error()), fmt::format("OPC DA config: authLevel {} is not supported", level));
    }
}

TEST(DcomConnect, ActivatesAndQueriesInterfaces) {
    // Both protection levels run the same sequence, each against a fresh server, so no connection
    // or object state carries over from one level to the next.
    for (AuthLevel level : {AuthLevel::PktIntegrity, AuthLevel::PktPrivacy}) {
        ScriptedServer server({}, "dcom_server.py");
        REQUIRE_SERVER(server);
        const auto s = settings_for(server.port(), level);
        run_task([&]() -> Task<void> {
            auto dcom = co_await rpc_connect(s, kServerClass);
            // Plain ASSERT macros leave the function with a bare return, which a coroutine does
            // not allow, so fatal checks inside these lambdas use the CO_ASSERT forms. The check
            // must be fatal because the lines below dereference the result.
            CO_ASSERT_TRUE(dcom.has_value()) << to_string(dcom.error());
            EXPECT_NE(dcom->rem_unknown_ipid, Guid{});
            EXPECT_EQ(dcom->object.iid, dcom_ids::kIUnknown);
            // The query is addressed to the remote-unknown IPID and names the object's IPID as its
            // subject. A successful answer is a new IPID for the same object, which is why the
            // checks below want it to be non-zero and different from the one activation returned.
            auto server_if = co_await rem_query_interface(*dcom->connection, 0, dcom->rem_unknown_ipid,
                                                          dcom->object.ipid, kIOPCServer);
            CO_ASSERT_TRUE(server_if.has_value()) << to_string(server_if.error());
            EXPECT_NE(server_if->ipid, Guid{});
            EXPECT_NE(server_if->ipid, dcom->object.ipid);
            EXPECT_EQ(server_if->public_refs, 5u);
            // Item management belongs to an OPC group, not to the server object, so this query
            // must be refused. 0x80004002 is E_NOINTERFACE, and it has to surface as an error
            // instead of an interface with a zero IPID.
            auto refused = co_await rem_query_interface(*dcom->connection, 0, dcom->rem_unknown_ipid,
                                                        dcom->object.ipid, kIOPCItemMgt);
            CO_ASSERT_FALSE(refused.has_value());
            EXPECT_EQ(to_string(refused.error()), "OPC DA QueryInterface: hr=0x80004002");
        });
    }
}

TEST(DcomConnect, PingerStartsASetThenPingsIt) {
    ScriptedServer server({}, "dcom_server.py");
    REQUIRE_SERVER(server);
    const auto s = settings_for(server.port());
    run_task([&]() -> Task<void> {
        std::vector<std::uint64_t> oids = {0x42, 0x43};
        // An interval of zero makes a ping due on every call, so the two calls below send two
        // pings without any waiting. With a longer interval the second call could return without
        // any traffic.
        DcomPinger pinger(s, std::move(oids), std::chrono::seconds(0));
        auto first = co_await pinger.ping_if_due();  // ComplexPing: the fake checks the OIDs and answers its set id
        CO_ASSERT_TRUE(first.has_value()) << to_string(first.error());
        // The set id comes from the reply to the first ping. The second ping can only name the
        // right set if the pinger stored it, so this value links the two exchanges.
        EXPECT_EQ(pinger.set_id(), 0x5E7u);
        auto second = co_await pinger.ping_if_due();  // SimplePing of that set (the fake checks the id)
        EXPECT_TRUE(second.has_value()) << to_string(second.error());
    });
}

TEST(DcomConnect, StageFailures) {
    // Each row makes one stage of the connect sequence fail, through a server option or through
    // the class id. The full error text is compared, because the stage name at its start tells a
    // user where the connection stopped.
    struct Row {
        std::vector<std::string> options;
        Guid clsid;
        std::string error;
    };
    // A well-formed class id that the fake does not know, so the request gets as far as activation
    // and is refused there, not in the parser.
    const Guid unknown{0xDEADBEEF, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    const Row rows[] = {
        {{}, unknown, "OPC DA activation: HRESULT 0x80040154 (REGDB_E_CLASSNOTREG)"},
        {{"--deny-activation"}, kServerClass, "OPC DA activation: HRESULT 0x80070005 (E_ACCESSDENIED)"},
        {{"--no-oxid-port"}, kServerClass, "OPC DA activation: no ORPC port in bindings"},
        {{"--bind-nak"}, kServerClass, "OPC DA SCM auth: authentication failed: server rejected bind (bind_nak)"},
        // The fake checks the server name inside the activation request.
        {{"--host", "elsewhere"}, kServerClass, "OPC DA activation: RPC fault 0x000006F7"},
    };
    // The options are start-up arguments of the fake, so each row needs its own process.
    for (const auto& row : rows) {
        ScriptedServer server(row.options, "dcom_server.py");
        REQUIRE_SERVER(server);
        EXPECT_EQ(connect_error(settings_for(server.port()), row.clsid), row.error);
    }
}

TEST(DcomConnect, RefusedPort) {
    // The helper supplies a loopback port and no server is started on it, so the TCP connect
    // itself fails. Only the prefix is compared, because the rest is the system's own error text.
    auto s = settings_for(wb::testing::free_loopback_port());
    const std::string error = connect_error(s, kServerClass);
    EXPECT_TRUE(error.starts_with("OPC DA connect: io error: ")) << error;
}

// ---------------------------------------------------------------------------------------------
// The driver's session against the fake OPC server

VariableDef variable(std::string name, std::optional<std::string> item_id) {
    // Every variable is declared float64, even those for text or boolean items. The read tests
    // still expect strings and booleans, so the value follows what the server sends and not this
    // declaration.
    VariableDef v;
    v.name = std::move(name);
    v.type_name = "float64";
    // Without an id the parameter is left out altogether, which a session reports as "no
    // OpcItemId". OpenFailures shows that an id consisting of one space counts as having none too.
    if (item_id) v.parameters["OpcItemId"] = *item_id;
    return v;
}

// Builds the configuration for a whole session: loopback address, credentials, a long timeout for
// slow machines, and the fake's class id by default.
IoConfig config_for(std::uint16_t port, std::vector<VariableDef> variables, json extra = json::object()) {
    IoConfig c;
    c.variables = std::move(variables);
    c.connection = {{"hostname", "127.0.0.1"}, {"port", port}};
    c.settings = {{"domain", "WORKGROUP"}, {"username", "opc"}, {"password", "Secret-1"}, {"timeoutMs", 60000},
                  {"clsid", "{6e6170f5-0000-4000-8000-000000000001}"}};
    // Extras are merged last, so they replace defaults with the same key. A test that wants to
    // open by ProgID must therefore also override clsid, or the default class id stays in the
    // settings.
    for (auto& [k, v] : extra.items()) c.settings[k] = v;
    return c;
}

// The position matters: the arrays of expected and written values in the tests below are matched
// to these names by index. Inserting or moving a name means changing both arrays in the same
// place.
const std::vector<std::string> kTypedItems = {"Int16", "Int32", "Float", "Double", "Money", "Date", "Text", "Bool",
                                              "SByte", "Byte", "UInt16", "UInt32", "Int64", "UInt64", "Any"};

std::vector<VariableDef> typed_variables() {
    std::vector<VariableDef> out;
    for (const auto& name : kTypedItems) out.push_back(variable(name, name));
    return out;
}

// Indexes the updates by variable name, with a later duplicate replacing an earlier one. Looking
// up a missing name with operator[] creates a default entry instead of failing, so the tests check
// the number of updates first where that matters.
std::map<std::string, ValueUpdate> by_name(const std::vector<ValueUpdate>& updates) {
    std::map<std::string, ValueUpdate> out;
    for (const auto& u : updates) out[u.name] = u;
    return out;
}

// The session counterpart of connect_error: the error text, or "opened" when an expected failure
// did not happen. A session that does open is dropped when this function returns.
std::string open_error(IoConfig config) {
    auto r = run_task([&]() -> Task<SessionResult<IoSessionPtr>> { co_return co_await opc_da_system().open_own_session(config); });
    return r ? std::string("opened") : to_string(r.error());
}

TEST(OpcDaSession, OpensReadsEveryTypeAndPerItemErrors) {
    // The same checks run for both ways of naming the server. The padding proves that both
    // settings are trimmed, and a clsid of spaces only must count as unset so that the ProgID is
    // used.
    for (const json& how : {json{{"clsid", " {6e6170f5-0000-4000-8000-000000000001} "}},
                            json{{"clsid", "  "}, {"progId", " WireBench.OpcDaSimServer.DA "}}}) {
        ScriptedServer server({}, "dcom_server.py");
        REQUIRE_SERVER(server);
        auto vars = typed_variables();
        // Placed first on purpose: it takes a variable position but never becomes a group item.
        // From here on item positions and variable positions differ by one, so code that mixes
        // them up would assign values to the wrong names.
        vars.insert(vars.begin(), variable("NoId", std::nullopt));
        for (const char* name : {"Uncertain", "Array", "ReadError", "Fake.UpdateRate", "Fake.Deadband"}) vars.push_back(variable(name, name));
        vars.push_back(variable("Nope", "Nope"));
        vars.push_back(variable("Requested", "  Fake.Requested "));
        vars.push_back(variable("Pinged", "Fake.Pinged"));
        vars.push_back(variable("Released", "Fake.Released"));
        json extra = how;
        // Neither value is a default (those are 1000 and 0). The Fake.UpdateRate and Fake.Deadband
        // items report what the group received, so reading 250 and 5 back shows that the settings
        // reached the server.
        extra["updateRateMs"] = 250;
        extra["deadbandPct"] = 5;
        IoConfig config = config_for(server.port(), vars, extra);
        run_task([&]() -> Task<void> {
            auto session = co_await opc_da_system().open_own_session(config);
            CO_ASSERT_TRUE(session.has_value()) << to_string(session.error());
            auto updates = co_await (*session)->poll();
            // The group's items in variable order, then the variable without an item id, then
            // the item the server refused.
            CO_ASSERT_EQ(updates.size(), vars.size());
            EXPECT_EQ(updates[updates.size() - 2].name, "NoId");
            EXPECT_EQ(updates.back().name, "Nope");
            auto v = by_name(updates);
            // In the order of kTypedItems. The extremes are deliberate: 4000000000 does not fit a
            // signed 32-bit integer, and 18446744073709551615 is the largest unsigned 64-bit
            // value, which a detour through double or a signed type would change.
            const json expected[] = {-1234, 123456, 1.5, 2.25, 12.3456, 43200000000000, "h\u00e9llo", true, -5, 200,
                                     65000, 4000000000u, -(1ll << 40), 18446744073709551615ull, 7};
            for (std::size_t i = 0; i < kTypedItems.size(); ++i) {
                const auto& u = v[kTypedItems[i]];
                EXPECT_TRUE(u.ok) << u.name << ": " << u.error;
                EXPECT_EQ(u.value, expected[i]) << u.name << ": " << u.value.dump();
            }
            // Each of these fails alone, while the typed items in the same poll stay good. Quality
            // 0x0040 is OPC's "uncertain", which the driver reports as an error instead of passing
            // the value on. VARTYPE 0x2005 is the array flag 0x2000 combined with 5, a double.
            const std::pair<std::string, std::string> errors[] = {
                {"NoId", "no OpcItemId"},
                {"Uncertain", "bad quality 0x0040"},
                {"Array", "array values are not supported (VARTYPE 0x2005)"},
                {"ReadError", "hr=0xC0040007"},
                {"Nope", "the server rejected the item: hr=0xC0040007 (OPC_E_UNKNOWNITEMID)"},
            };
            for (const auto& [name, error] : errors) {
                EXPECT_FALSE(v[name].ok) << name;
                // A failed update must not carry a value, so a reader that ignores the ok flag
                // cannot take stale or partial data for a reading.
                EXPECT_TRUE(v[name].value.is_null()) << name;
                EXPECT_EQ(v[name].error, error) << name;
            }
            EXPECT_EQ(v["Fake.UpdateRate"].value, 250);
            EXPECT_EQ(v["Fake.Deadband"].value, 5.0);
            // Item ids trimmed; client handles are variable positions, the id-less first one included.
            EXPECT_EQ(v["Requested"].value.get<std::string>().substr(0, 17), "Int16=2;Int32=3;F");
            // Handles count from one. Int16 stands at index 1 after NoId and gets 2.
            // Fake.Requested stands at index 22 (NoId, 15 typed items, five special ones and Nope
            // come before it) and gets 23. Nope keeps its handle although the server rejects it.
            EXPECT_NE(v["Requested"].value.get<std::string>().find(";Fake.Requested=23"), std::string::npos)
                << v["Requested"].value.dump();
            // The server object and the group are kept alive through the resolver; the server
            // list used to resolve a ProgID gave its references back.
            EXPECT_EQ(v["Pinged"].value, "42;43");
            // Only the ProgID route visits the server list, and both references taken there must
            // already be released by the first poll. The session still holds its own server and
            // group at that point, so neither may appear in the list.
            const bool by_prog_id = how.contains("progId");
            EXPECT_EQ(v["Released"].value, by_prog_id ? "serverlist/9dd0b56c-ad9e-43ee-8305-487f3188bf7a;"
                                                        "serverlist/00000000-0000-0000-c000-000000000046"
                                                      : "");
            EXPECT_TRUE((*session)->is_connected());
            // One poll of all items gives one timing sample, not one per item.
            EXPECT_EQ((*session)->stats().read_time.count, 1u);
        });
    }
}

TEST(OpcDaSession, WritesEveryTypeAndReadsItBack) {
    ScriptedServer server({}, "dcom_server.py");
    REQUIRE_SERVER(server);
    auto vars = typed_variables();
    vars.push_back(variable("ReadOnly", "ReadOnly"));
    vars.push_back(variable("NoId", std::nullopt));
    IoConfig config = config_for(server.port(), vars);
    // Also in the order of kTypedItems. The values differ from the initial ones, apart from the
    // unsigned 64-bit maximum, so a read that matches shows the write arrived. The Any item first
    // reads as the integer 7 and here accepts 1.5.
    const json written[] = {-2, 99, 0.5, -1.25, 1.5, 86400000000000, "\u00f6\u20ac", false, 100, 1, 2, 3, 5000000000ll,
                            18446744073709551615ull, 1.5};
    run_task([&]() -> Task<void> {
        auto session = co_await opc_da_system().open_own_session(config);
        CO_ASSERT_TRUE(session.has_value()) << to_string(session.error());
        std::vector<WriteRequest> writes;
        for (std::size_t i = 0; i < kTypedItems.size(); ++i) writes.push_back(WriteRequest{kTypedItems[i], written[i]});
        auto ok = co_await (*session)->write_values(writes);
        CO_ASSERT_TRUE(ok.has_value()) << to_string(ok.error());
        auto v = by_name(co_await (*session)->poll());
        for (std::size_t i = 0; i < kTypedItems.size(); ++i) {
            EXPECT_TRUE(v[kTypedItems[i]].ok) << kTypedItems[i] << ": " << v[kTypedItems[i]].error;
            EXPECT_EQ(v[kTypedItems[i]].value, written[i]) << kTypedItems[i] << ": " << v[kTypedItems[i]].value.dump();
        }

        // One batch mixes four different refusals with one good write. 70000 is too large for the
        // signed 16-bit VARTYPE 0x0002, whose maximum is 32767.
        std::vector<WriteRequest> bad = {{"NoSuch", 1}, {"ReadOnly", 1}, {"Int16", 70000}, {"NoId", 1}, {"Int32", 5}};
        auto refused = co_await (*session)->write_values(bad);
        CO_ASSERT_FALSE(refused.has_value());
        const auto* failures = refused.error().failures();
        // The accessor gives null when the error is not a list of per-item failures, so this has
        // to be checked before the list is used.
        CO_ASSERT_TRUE(failures != nullptr);
        CO_ASSERT_EQ(failures->failures.size(), 4u);
        // The list is not in request order. Writes the driver turns down itself come first, in the
        // order given (NoSuch, Int16, NoId). ReadOnly was second in the request but comes last,
        // because its refusal arrives with the server's reply.
        const auto& f = failures->failures;
        EXPECT_EQ(f[0], WriteFailure({"NoSuch"}, WriteErrorClass::GiveUp, "not a polled variable"));
        EXPECT_EQ(f[1], WriteFailure({"Int16"}, WriteErrorClass::GiveUp, "OPC DA write: value 70000 not convertible to VARTYPE 0x0002"));
        EXPECT_EQ(f[2], WriteFailure({"NoId"}, WriteErrorClass::GiveUp, "not a polled variable: no OpcItemId"));
        WriteFailure rights({"ReadOnly"}, WriteErrorClass::GiveUp, "OPC DA write: HRESULT 0xC0040006 (OPC_E_BADRIGHTS)");
        // A refusal from the server also carries its HRESULT as a number. The three refusals above
        // it compare equal with the code left at its default.
        rights.code = 0xC0040006;
        EXPECT_EQ(f[3], rights);
        // The convertible write of the same batch went through.
        auto after = by_name(co_await (*session)->poll());
        EXPECT_EQ(after["Int32"].value, 5);
        // Still the value from the first batch: the unconvertible 70000 was neither truncated nor
        // sent. Refused items also leave the session connected, as the next check shows.
        EXPECT_EQ(after["Int16"].value, -2);
        EXPECT_TRUE((*session)->is_connected());
    });
}

TEST(OpcDaSession, ThroughTheSessionEngine) {
    ScriptedServer server({}, "dcom_server.py");
    REQUIRE_SERVER(server);
    IoConfig config = config_for(server.port(), {variable("Int32", "Int32"), variable("Text", "Text"), variable("NoId", std::nullopt)});
    run_task([&]() -> Task<void> {
        auto session = co_await opc_da_system().open_own_session(config);
        CO_ASSERT_TRUE(session.has_value()) << to_string(session.error());
        // The reference points into session, which is declared before the engine and the host and
        // is therefore destroyed after both.
        IoSession& s = **session;
        SessionEngine<wb::testing::FakeEngineHost> engine(engine_event_timing(s), {}, std::chrono::milliseconds(10),
                                                         std::chrono::steady_clock::now());
        wb::testing::FakeEngineHost host;
        // Runs engine cycles until the first read has been published. Waiting for 123456 before
        // queueing writes ensures that the later 77 is a real change and not a starting value.
        EXPECT_TRUE(co_await wb::testing::cycle_until(engine, host, s, "Int32", 123456));
        EXPECT_EQ(wb::testing::published(host, "Text"), "h\u00e9llo");
        WriteRequest w;
        w.name = "Int32";
        w.value = 77;
        // Writes are queued on the host and not sent through the session, so the engine has to
        // collect them, write them and publish what it reads back.
        host.pending_writes.push_back(w);
        WriteRequest t;
        t.name = "Text";
        t.value = "written";
        host.pending_writes.push_back(t);
        EXPECT_TRUE(co_await wb::testing::cycle_until(engine, host, s, "Int32", 77));
        EXPECT_TRUE(co_await wb::testing::cycle_until(engine, host, s, "Text", "written"));
        EXPECT_TRUE(s.is_connected());
    });
    // The dropped session gave back what it held (run_task ran its release to the end).
    IoConfig second = config_for(server.port(), {variable("Released", "Fake.Released")});
    // This must talk to the same server process, because the record of released interfaces lives
    // there. A new session can read it only after the first one is gone.
    run_task([&]() -> Task<void> {
        auto session = co_await opc_da_system().open_own_session(second);
        CO_ASSERT_TRUE(session.has_value()) << to_string(session.error());
        auto updates = co_await (*session)->poll();
        // References go back in the reverse order of acquisition: the group's IOPCSyncIO and
        // IOPCItemMgt first, then IOPCServer and the IUnknown that activation returned. A missing
        // entry means that a reference was kept.
        EXPECT_EQ(updates.at(0).value,
                  "group/39c13a52-011e-11d0-9675-0020afd8adb3;group/39c13a54-011e-11d0-9675-0020afd8adb3;"
                  "server/39c13a4d-011e-11d0-9675-0020afd8adb3;server/00000000-0000-0000-c000-000000000046");
    });
}

TEST(OpcDaSession, RepliesInFragments) {
    ScriptedServer server({"--max-recv", "1024"}, "dcom_server.py");
    REQUIRE_SERVER(server);
    std::vector<VariableDef> vars;
    // The item ids alone come to 300 times 8 characters, well over the 1024 bytes allowed per
    // fragment. Item number i holds the value i, so a lost or misplaced fragment shows up as a
    // wrong number at a known index.
    for (int i = 0; i < 300; ++i) vars.push_back(variable(fmt::format("m{}", i), fmt::format("Many.{:03}", i)));
    IoConfig config = config_for(server.port(), vars);
    run_task([&]() -> Task<void> {
        auto session = co_await opc_da_system().open_own_session(config);
        CO_ASSERT_TRUE(session.has_value()) << to_string(session.error());
        auto updates = co_await (*session)->poll();
        CO_ASSERT_EQ(updates.size(), 300u);
        for (int i = 0; i < 300; ++i) EXPECT_EQ(updates[i].value, i) << updates[i].name << ": " << updates[i].error;
    });
}

TEST(OpcDaSession, ExchangeFailures) {
    ScriptedServer failing({"--read-fail"}, "dcom_server.py");
    REQUIRE_SERVER(failing);
    // The variable without an id checks that a failed read does not overwrite an error that has
    // nothing to do with the read.
    IoConfig config = config_for(failing.port(), {variable("a", "Int16"), variable("b", "Int32"), variable("c", std::nullopt)});
    run_task([&]() -> Task<void> {
        auto session = co_await opc_da_system().open_own_session(config);
        CO_ASSERT_TRUE(session.has_value()) << to_string(session.error());
        auto updates = co_await (*session)->poll();
        CO_ASSERT_EQ(updates.size(), 3u);
        EXPECT_EQ(updates[0].error, "HRESULT 0x80004005 (E_FAIL)");
        EXPECT_EQ(updates[1].error, "HRESULT 0x80004005 (E_FAIL)");
        EXPECT_EQ(updates[2].error, "no OpcItemId");
        // When the read call as a whole fails, every item in it gets the HRESULT and the session
        // counts as disconnected. That differs from per-item errors, which leave it connected.
        EXPECT_FALSE((*session)->is_connected());
    });

    // Here the calls succeed but the replies are too short: one value for two items, and no result
    // list for a write. Items without an answer must be reported as such and not matched with data
    // that is absent.
    ScriptedServer short_read({"--read-values", "1", "--write-no-errors"}, "dcom_server.py");
    REQUIRE_SERVER(short_read);
    config = config_for(short_read.port(), {variable("a", "Int16"), variable("b", "Int32")});
    run_task([&]() -> Task<void> {
        auto session = co_await opc_da_system().open_own_session(config);
        CO_ASSERT_TRUE(session.has_value()) << to_string(session.error());
        auto updates = co_await (*session)->poll();
        EXPECT_TRUE(updates[0].ok);
        EXPECT_EQ(updates[1].error, "missing in read response");
        std::vector<WriteRequest> writes = {{"a", 1}, {"b", 2}};
        auto w = co_await (*session)->write_values(writes);
        CO_ASSERT_FALSE(w.has_value());
        const auto& f = w.error().failures()->failures;
        CO_ASSERT_EQ(f.size(), 2u);
        // The class is Retry, unlike the GiveUp of an explicit refusal: without a result nobody
        // knows whether the value was taken. Both writes fail this way, hence the count of two.
        EXPECT_EQ(f[1], WriteFailure({"b"}, WriteErrorClass::Retry, "OPC DA write: the server returned no result for this item"));
    });
}

TEST(OpcDaSession, OpenFailures) {
    struct Row {
        std::vector<std::string> options;
        std::vector<VariableDef> variables;
        json settings;
        std::string error;
    };
    // The rows cover configuration, name resolution, item setup and interface binding. When all
    // items are refused, the message quotes one item's reason. In the last row the text says
    // "bind" and not "alter_context", because that interface is the one the object connection is
    // first bound with; the others are added to it later.
    const Row rows[] = {
        {{}, {variable("a", "Nope"), variable("b", "Nope2")}, json::object(),
         "OPC DA AddItems: no items were accepted by the server: the server rejected the item: hr=0xC0040007 (OPC_E_UNKNOWNITEMID)"},
        {{}, {variable("a", std::nullopt), variable("b", " ")}, json::object(), "OPC DA config: no variables have an OPC item id"},
        {{}, {}, json{{"clsid", ""}, {"progId", "Other.Server"}}, "OPC DA CLSIDFromProgID: HRESULT 0x800401F3"},
        {{}, {}, json{{"clsid", "xyz"}}, "OPC DA clsid: decode error: invalid GUID: xyz"},
        {{}, {}, json{{"clsid", " "}, {"progId", ""}}, "OPC DA config: set either a CLSID or a ProgID in the connection settings"},
        {{}, {}, json{{"authLevel", "None"}}, "OPC DA config: authLevel None is not supported"},
        // Each presentation context the server refuses names its own stage.
        {{"--reject", "39C13A4D-011E-11D0-9675-0020AFD8ADB3"}, {variable("a", "Int16")}, json::object(),
         "OPC DA alter IOPCServer: alter_context rejected for {39C13A4D-011E-11D0-9675-0020AFD8ADB3}"},
        {{"--reject", "39C13A54-011E-11D0-9675-0020AFD8ADB3"}, {variable("a", "Int16")}, json::object(),
         "OPC DA alter IOPCItemMgt: alter_context rejected for {39C13A54-011E-11D0-9675-0020AFD8ADB3}"},
        {{"--reject", "39C13A52-011E-11D0-9675-0020AFD8ADB3"}, {variable("a", "Int16")}, json::object(),
         "OPC DA alter IOPCSyncIO: alter_context rejected for {39C13A52-011E-11D0-9675-0020AFD8ADB3}"},
        {{"--reject", "9DD0B56C-AD9E-43EE-8305-487F3188BF7A"}, {variable("a", "Int16")},
         json{{"clsid", ""}, {"progId", "WireBench.OpcDaSimServer.DA"}},
         "OPC DA alter IOPCServerList: alter_context rejected for {9DD0B56C-AD9E-43EE-8305-487F3188BF7A}"},
        {{"--reject", "00000131-0000-0000-C000-000000000046"}, {variable("a", "Int16")}, json::object(),
         "OPC DA ORPC auth: bind rejected for {00000131-0000-0000-C000-000000000046}"},
    };
    for (const auto& row : rows) {
        ScriptedServer server(row.options, "dcom_server.py");
        REQUIRE_SERVER(server);
        EXPECT_EQ(open_error(config_for(server.port(), row.variables, row.settings)), row.error);
    }

    // An item the server does not answer, and blobs the server sends anyway.
    ScriptedServer partial({"--answer-items", "1", "--blobs"}, "dcom_server.py");
    REQUIRE_SERVER(partial);
    // One accepted item is enough to open a session. The second variable stays in the list and
    // reports its own error at each poll, in contrast to the row above where no item was accepted
    // and opening failed.
    IoConfig config = config_for(partial.port(), {variable("a", "Int16"), variable("b", "Int32")});
    run_task([&]() -> Task<void> {
        auto session = co_await opc_da_system().open_own_session(config);
        CO_ASSERT_TRUE(session.has_value()) << to_string(session.error());
        auto updates = co_await (*session)->poll();
        CO_ASSERT_EQ(updates.size(), 2u);
        EXPECT_EQ(updates[0].value, -1234);
        EXPECT_EQ(updates[1].error, "the server did not answer AddItems for this item");
    });
}

std::string browse_result(const Guid&, std::uint16_t port, std::vector<std::string>& out, json extra = json::object(),
                          std::string filter = "") {
    json connection = {{"hostname", "127.0.0.1"}, {"port", port}};
    // Borrows the session's settings, so browsing uses the same credentials, default class id and
    // override rule as config_for.
    json settings = config_for(port, {}, extra).settings;
    auto r = run_task([&]() -> Task<SessionResult<std::vector<std::string>>> {
        co_return co_await opcda_browse(connection, settings, filter);
    });
    // On failure the caller's list is left as it was and the error text is returned. Callers
    // therefore compare with "ok" before they look at the items.
    if (!r) return to_string(r.error());
    out = std::move(*r);
    return "ok";
}

TEST(OpcDaBrowse, FlatListInBatches) {
    std::vector<std::string> items;
    {
        ScriptedServer server({}, "dcom_server.py");
        REQUIRE_SERVER(server);
        ASSERT_EQ(browse_result(kServerClass, server.port(), items), "ok");
        ASSERT_EQ(items.size(), 319u);  // five Next exchanges
        EXPECT_EQ(items.front(), "Int16");
        EXPECT_EQ(items.back(), "Many.299");
        ASSERT_EQ(browse_result(kServerClass, server.port(), items, json{{"clsid", ""}, {"progId", "WireBench.OpcDaSimServer.DA"}}, "Many.01"), "ok");
        // Ten ids match, Many.010 to Many.019, and the fake puts one entry in front that echoes
        // the filter it received. That echo shows the filter was sent to the server and not
        // applied locally.
        ASSERT_EQ(items.size(), 11u);
        EXPECT_EQ(items.front(), "filter=Many.01");
        EXPECT_EQ(items.back(), "Many.019");
        // Each browse gave back what it held: the enumerator, the browse interface, the server.
        IoConfig config = config_for(server.port(), {variable("Released", "Fake.Released")});
        run_task([&]() -> Task<void> {
            auto session = co_await opc_da_system().open_own_session(config);
            CO_ASSERT_TRUE(session.has_value()) << to_string(session.error());
            auto updates = co_await (*session)->poll();
            const std::string released = updates.at(0).value.get<std::string>();
            // Searches for the sequence instead of comparing the whole record, because two browses
            // ran against this server and the one by ProgID also released the server list. The
            // order is again the reverse of acquisition.
            EXPECT_NE(released.find("enum/00000101-0000-0000-c000-000000000046;server/39c13a4f-011e-11d0-9675-0020afd8adb3;"
                                    "server/00000000-0000-0000-c000-000000000046"),
                      std::string::npos)
                << released;
        });
    }
    // Sizes around the end of a batch: 319 is 4 times 64 plus 63, which agrees with the five
    // exchanges above. An empty listing is a success and must replace the items left from the
    // previous run.
    for (int n : {64, 63, 0}) {
        ScriptedServer server({"--browse-items", std::to_string(n)}, "dcom_server.py");
        REQUIRE_SERVER(server);
        ASSERT_EQ(browse_result(kServerClass, server.port(), items), "ok");
        EXPECT_EQ(items.size(), static_cast<std::size_t>(n));
    }
    ScriptedServer nulls({"--browse-items", "3", "--null-string"}, "dcom_server.py");
    REQUIRE_SERVER(nulls);
    ASSERT_EQ(browse_result(kServerClass, nulls.port(), items), "ok");
    // The null string stands where Int32 would be. It is skipped, without leaving an empty entry
    // and without ending the list early.
    EXPECT_EQ(items, (std::vector<std::string>{"Int16", "Float"}));
}

TEST(OpcDaBrowse, StageFailures) {
    struct Row {
        std::vector<std::string> options;
        json settings;
        std::string error;
    };
    // A null enumerator is an error, unlike an enumerator that yields nothing, which the test
    // above accepts as an empty list. The two rejected interfaces separate a failure to reach the
    // browse interface from a failure to read its result.
    const Row rows[] = {
        {{"--null-enumerator"}, json::object(), "OPC DA BrowseOPCItemIDs: decode error: BrowseOPCItemIDs returned null enumerator"},
        {{"--no-browse"}, json::object(), "OPC DA QueryInterface: hr=0x80004002"},
        {{}, json{{"clsid", ""}, {"progId", ""}}, "OPC DA config: set either a CLSID or a ProgID in the connection settings"},
        {{"--reject", "39C13A4F-011E-11D0-9675-0020AFD8ADB3"}, json::object(),
         "OPC DA alter IOPCBrowse: alter_context rejected for {39C13A4F-011E-11D0-9675-0020AFD8ADB3}"},
        {{"--reject", "00000101-0000-0000-C000-000000000046"}, json::object(),
         "OPC DA alter IEnumString: alter_context rejected for {00000101-0000-0000-C000-000000000046}"},
    };
    for (const auto& row : rows) {
        ScriptedServer server(row.options, "dcom_server.py");
        REQUIRE_SERVER(server);
        std::vector<std::string> items;
        EXPECT_EQ(browse_result(kServerClass, server.port(), items, row.settings), row.error);
    }
}

// Our DCOM and OPC traffic as Wireshark's dissectors read it: activation, RemQueryInterface,
// RemRelease, the pings and the OPC calls, with no malformed packet.
TEST(OpcDaTraffic, DissectorsReadItClean) {
    // Both requirements are checked before any process is started.
    if (::geteuid() != 0) WB_MISSING_PEER("capturing on the loopback interface needs root");
    if (!wb::testing::have_program("tshark")) WB_MISSING_PEER("tshark is not installed");
    ScriptedServer server({}, "dcom_server.py");
    REQUIRE_SERVER(server);
    wb::testing::TempDir dir;
    const std::string pcap = (dir.path() / "dcom.pcap").string();
    const std::string port = std::to_string(server.port());
    // The capture filter admits only the fake's port, so unrelated loopback traffic cannot affect
    // the counts.
    wb::testing::ChildProcess tshark({"tshark", "-q", "-i", "lo", "-f", "tcp port " + port, "-w", pcap});
    ASSERT_TRUE(tshark.started());
    // Packets sent before the capture is running would be lost, and with them the bind and NTLM
    // exchange at the start of the connection that the dissectors need to follow the rest.
    ASSERT_TRUE(wait_for_capture_start(pcap)) << "tshark did not begin to capture";

    // Opening by ProgID activates two objects, the server list and then the server, so one session
    // covers both activation paths.
    IoConfig config = config_for(server.port(), {variable("a", "Int16"), variable("t", "Text")},
                                 json{{"clsid", ""}, {"progId", "WireBench.OpcDaSimServer.DA"}});
    run_task([&]() -> Task<void> {
        auto session = co_await opc_da_system().open_own_session(config);
        CO_ASSERT_TRUE(session.has_value()) << to_string(session.error());
        auto updates = co_await (*session)->poll();
        std::vector<WriteRequest> writes = {{"a", 5}, {"t", "x"}};
        auto ok = co_await (*session)->write_values(writes);
        EXPECT_TRUE(ok.has_value());
    });
    // The browse runs after the session has been dropped and released, and adds the browse calls
    // and a further activation to the capture.
    std::vector<std::string> items;
    ASSERT_EQ(browse_result(kServerClass, server.port(), items), "ok");

    // The port is picked at run time, so tshark has to be told to decode it as DCE/RPC. The
    // password matches the one in config_for and lets the dissector process the NTLM-protected
    // payload; change both together.
    const std::string options = "-o ntlmssp.nt_password:Secret-1 -d tcp.port==" + port + ",dcerpc";
    // Minimum packet counts per display filter, with a request and its reply counted separately.
    // On the remote-unknown interface opnum 3 is RemQueryInterface and 5 is RemRelease, so 8 means
    // four queries and 2 means one release. Opnum 2 of the OXID resolver is ComplexPing.
    const std::vector<std::pair<std::string, int>> minimums = {
        {"isystemactivator", 4},  // server list and server: requests and replies
        {"remunk.opnum == 3", 8},
        {"remunk.opnum == 5", 2},
        {"dcom.that.flags", 10},
        {"oxid.opnum == 2", 2},
    };
    expect_capture(tshark, pcap, options, minimums);
}

TEST(OpcDaSystem, Descriptor) {
    const IoSystem& sys = opc_da_system();
    EXPECT_EQ(sys.io_type(), "OPC DA");
    EXPECT_EQ(sys.settings_view_id(), "io.opcda.settings");
    EXPECT_EQ(sys.kind(), IoKind::Plc);
    EXPECT_TRUE(sys.manages_own_transport());
    EXPECT_EQ(sys.supported_comm_types(), std::vector<CommType>{CommType::TcpClient});
    const auto defaults = sys.default_settings();
    // The whole object is compared, so a new default has to be added here too. timeoutMs is not
    // among the defaults although it has a field below; when it is absent the parser uses 5000 ms.
    EXPECT_EQ(defaults.settings(), (json{{"progId", "WireBench.OpcDaSimServer.DA"}, {"clsid", ""}, {"domain", ""},
                                         {"username", ""}, {"password", ""}, {"authLevel", "PktIntegrity"},
                                         {"updateRateMs", 1000}, {"deadbandPct", 0}}));
    const auto fields = sys.settings_fields();
    // Nine fields: the eight default settings plus timeoutMs at the end. The checks below use
    // positions, so reordering the fields breaks them even when the set is unchanged.
    ASSERT_EQ(fields.size(), 9u);
    EXPECT_EQ(fields[5], FieldDescriptor("authLevel", "Authentication level", FieldDropdown{{"None", "Connect", "PktIntegrity", "PktPrivacy"}}));
    EXPECT_EQ(fields[8].key, "timeoutMs");
    EXPECT_EQ(sys.variable_fields(), std::vector<FieldDescriptor>{FieldDescriptor("OpcItemId", "OPC item id", FieldString{})});
}

}  // namespace
}  // namespace wb::io::opc_da::test
