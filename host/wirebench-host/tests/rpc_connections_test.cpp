// Router methods of the connection store and the trust pins, for local and remote callers.

#include "host_test_support.hpp"

#include "wirebench/comm/tcp.hpp"
#include "wirebench/host/rpc/router.hpp"
#include "wirebench/host/secrets.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/scoped_env.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <gtest/gtest.h>

namespace wb::host {
namespace {

using namespace testing;
using nlohmann::json;

// A default-constructed caller is treated as local: further down it reads stored secrets in clear
// text and may name a pin directory, and remote callers can do neither.
const RpcCaller kLocal{};
// The third field is the write switch. With it set, this Operator may create, save, rename and
// delete; the same role with the switch off is refused with kWritesSwitchedOff.
const RpcCaller kRemote{true, ShareRole::Operator, true};
// Used below only for methods that read: fetching, previewing, decoding and listing pins.
const RpcCaller kRemoteViewer{true, ShareRole::Viewer, true};

struct Fixture {
    // The registry, and the copies of it handed to the host, hold this object's address. Members
    // are destroyed in reverse order, so io must stay declared before registry and host.
    LineIoSystem io{std::make_shared<LineDeviceState>()};
    Registry registry;
    wb::testing::TempDir dir;
    HostPtr host;

    // A constructor cannot use the fatal gtest assertions, which return, so a store that fails to
    // open is reported by throwing.
    explicit Fixture(Executor ex) {
        registry.comm_factories = {&tcp_client_factory(), &tcp_server_factory()};
        registry.io_systems = {&io};
        // The store lives in this fixture's own temporary directory, so every test starts with no
        // connections and can compare summaries() with exact counts.
        auto store = ConnectionStore::open(dir.path() / "connections", registry);
        if (!store) throw std::runtime_error(to_string(store.error()));
        HostSetup setup;
        setup.executor = ex;
        setup.event_sink = std::make_shared<RecordingSink>();
        // The lambda owns a copy of the registry and returns another one per call; the copies
        // still point at the same factories and at io.
        setup.registry = [r = registry] { return r; };
        setup.connection_store = *store;
        setup.app_log = std::make_shared<log::LogStore>(log::LogStore::open_in("/nonexistent/wirebench-test"));
        host = Host::create(std::move(setup));
    }

    // The parameters as JSON text, so that no braced list is built in an awaiting statement.
    Task<RpcResult> call(std::string method, std::string params, RpcCaller caller) {
        // The parameters are taken by value, so they live in the coroutine frame and stay valid
        // across the await. Text that is not JSON makes json::parse throw, so it never becomes an
        // RpcResult error.
        RpcContext ctx = RpcContext::for_host(host, nullptr, caller);
        json value = json::parse(params);
        co_return co_await dispatch_rpc(std::move(ctx), std::move(method), std::move(value));
    }
    // Takes parameters that are already built. A bare string literal converts equally well to
    // std::string and to json, which would make the call ambiguous, so the tests put such text
    // into a std::string first.
    Task<RpcResult> call(std::string method, json params, RpcCaller caller) {
        RpcContext ctx = RpcContext::for_host(host, nullptr, caller);
        co_return co_await dispatch_rpc(std::move(ctx), std::move(method), std::move(params));
    }
};

// A success is rendered with an "(ok) " prefix and its JSON, so comparing with an expected error
// text fails visibly and shows what came back instead of reading an error that is not there.
std::string error_of(const RpcResult& r) { return r ? std::string("(ok) ") + r->dump() : r.error(); }

// One record goes through create, save, read, a save of the redacted copy, rename and delete. The
// id taken from the first answer ties the steps together, so their order matters.
TEST(RpcConnectionsTest, StoreRoundTripWithSecretsHiddenFromRemoteCallers) {
    run_host_test([](Executor ex) -> Task<void> {
        Fixture f(ex);
        const std::string create = R"({"input": {"name": "Press", "ioName": "LineDevice"}})";
        const RpcResult created = co_await f.call("create_connection", create, kRemote);
        // The plain gtest ASSERT macros use return, which a coroutine may not contain; the
        // CO_ASSERT forms are needed wherever the rest of the body depends on the check.
        CO_ASSERT_TRUE(created.has_value());
        // The request named neither a comm type nor a poll period, so both values are defaults
        // filled in on creation.
        EXPECT_EQ((*created)["commType"], "TcpClient");
        EXPECT_EQ((*created)["pollPeriodMs"], 500);
        const std::string id = (*created)["id"];

        // The page stores secrets in both objects.
        json record = *created;
        record["connection"]["password"] = "s3cret";
        // The token sits one level deeper than the password and next to a harmless field, so the
        // checks below show that hiding reaches nested objects and leaves "user" readable.
        record["settings"]["auth"] = json{{"token", "t0k"}, {"user", "op"}};
        json save = json::object();
        save["conn"] = record;
        const RpcResult saved = co_await f.call("save_connection", save, kLocal);
        CO_ASSERT_TRUE(saved.has_value());

        json by_id = json::object();
        by_id["id"] = id;
        const RpcResult seen_remote = co_await f.call("get_connection", by_id, kRemoteViewer);
        CO_ASSERT_TRUE(seen_remote.has_value());
        // Redaction replaces the value and keeps the key, which lets a remote page send the whole
        // object back later.
        EXPECT_EQ((*seen_remote)["connection"]["password"], kSecretMarker);
        EXPECT_EQ((*seen_remote)["settings"]["auth"]["token"], kSecretMarker);
        EXPECT_EQ((*seen_remote)["settings"]["auth"]["user"], "op");
        const RpcResult seen_local = co_await f.call("get_connection", by_id, kLocal);
        CO_ASSERT_TRUE(seen_local.has_value());
        EXPECT_EQ((*seen_local)["connection"]["password"], "s3cret");

        // A remote save of the redacted view keeps the stored secrets; a new value replaces them.
        json edited = *seen_remote;
        // Only the name differs from the redacted view; password and token still hold
        // kSecretMarker when this is saved.
        edited["name"] = "Press 2";
        save["conn"] = edited;
        const RpcResult remote_save = co_await f.call("save_connection", save, kRemote);
        CO_ASSERT_TRUE(remote_save.has_value());
        // Reading the store directly bypasses the redaction of the router. A marker that arrives
        // in a save means "unchanged": the name becomes "Press 2" while "s3cret" and "t0k"
        // survive.
        auto stored = f.host->connection_store->get(id);
        CO_ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->name, "Press 2");
        EXPECT_EQ(stored->connection["password"], "s3cret");
        EXPECT_EQ(stored->settings["auth"]["token"], "t0k");
        // Now one marker is replaced by a real value and the token keeps its marker, so a single
        // save mixes a new secret with a kept one.
        edited["connection"]["password"] = "n3w";
        save["conn"] = edited;
        const RpcResult changed = co_await f.call("save_connection", save, kRemote);
        CO_ASSERT_TRUE(changed.has_value());
        EXPECT_EQ(f.host->connection_store->get(id)->connection["password"], "n3w");
        // The write switch also guards saving.
        const RpcCaller no_writes{true, ShareRole::Operator, false};
        // This payload was accepted a moment ago from an Operator, so only the switch can explain
        // the refusal.
        const RpcResult switched_off = co_await f.call("save_connection", save, no_writes);
        EXPECT_EQ(error_of(switched_off), kWritesSwitchedOff);

        json rename = by_id;
        rename["name"] = "Line";
        const RpcResult renamed = co_await f.call("rename_connection", rename, kRemote);
        CO_ASSERT_TRUE(renamed.has_value());
        EXPECT_EQ((*renamed)["name"], "Line");
        // Renaming keeps the id, which the delete below relies on.
        EXPECT_EQ((*renamed)["id"], id);

        const RpcResult removed = co_await f.call("delete_connection", by_id, kRemote);
        // A successful delete answers with JSON null, which is what a default-constructed json
        // holds.
        EXPECT_EQ(removed, RpcResult(json()));
        const RpcResult gone = co_await f.call("get_connection", by_id, kLocal);
        EXPECT_EQ(error_of(gone), "connection " + id + " not found");
    });
}

// Deleting the connection whose session runs answers only once that session has stopped, so no
// status keeps naming a connection that is gone; deleting another one leaves the session running.
TEST(RpcConnectionsTest, DeletingTheRunningConnectionStopsItsSessionFirst) {
    run_host_test([](Executor ex) -> Task<void> {
        Fixture f(ex);
        // Creates a connection, then saves it with its port changed, and yields the id, or an
        // empty string if either call failed. The captured reference lives in the closure and not
        // in the coroutine frame, so the lambda must outlive each task it starts; here it is a
        // named local that is awaited in place.
        const auto stored = [&f](std::string name) -> Task<std::string> {
            json input = json::object();
            input["input"] = json{{"name", std::move(name)}, {"ioName", "LineDevice"}, {"commType", "TcpServer"}};
            const RpcResult created = co_await f.call("create_connection", input, kLocal);
            if (!created) co_return std::string();
            json record = *created;
            record["connection"]["port"] = 0;  // any free port: nobody connects to it
            json save = json::object();
            save["conn"] = record;
            const RpcResult saved = co_await f.call("save_connection", save, kLocal);
            co_return saved ? (*created)["id"].get<std::string>() : std::string();
        };
        const std::string running = co_await stored("Serving");
        const std::string other = co_await stored("Spare");
        // An empty id is the helper's failure signal, so it has to be ruled out before the ids are
        // used.
        CO_ASSERT_FALSE(running.empty());
        CO_ASSERT_FALSE(other.empty());
        json by_id = json::object();
        by_id["id"] = running;
        const RpcResult started = co_await f.call("connect_to_connection", by_id, kLocal);
        CO_ASSERT_TRUE(started.has_value());
        const bool held = co_await f.host->session_running();
        // Without a session that really runs, the later check that it has stopped would prove
        // nothing.
        CO_ASSERT_TRUE(held);

        json other_id = json::object();
        other_id["id"] = other;
        // The spare goes first, while the other connection is still being served; after the second
        // delete there would be no session left to observe.
        const RpcResult spare_gone = co_await f.call("delete_connection", other_id, kRemote);
        EXPECT_EQ(spare_gone, RpcResult(json()));
        EXPECT_TRUE(co_await f.host->session_running());
        EXPECT_EQ((co_await f.host->connection_status()).connection_id, std::optional<std::string>(running));

        // The cast holds because the fixture installs a RecordingSink as the event sink.
        auto* sink = static_cast<RecordingSink*>(f.host->event_sink.get());
        const RpcResult gone = co_await f.call("delete_connection", by_id, kRemote);
        EXPECT_EQ(gone, RpcResult(json()));
        // Nothing waits or polls between the answer to the delete and this check, so the session
        // must already be down when the call returns.
        EXPECT_FALSE(co_await f.host->session_running());
        EXPECT_EQ(co_await f.host->active_connection(), std::nullopt);
        const ConnectionStatus now = co_await f.host->connection_status();
        EXPECT_EQ(now.state, LinkState::Disconnected);
        EXPECT_EQ(now.connection_id, std::nullopt);
        const auto active = sink->of<HostEvent::ActiveConnection>();
        // Calling back() on an empty vector is undefined, so at least one event is required first.
        // Only the last event counts, as earlier ones may still name the running connection.
        CO_ASSERT_FALSE(active.empty());
        EXPECT_EQ(active.back().connection_id, std::nullopt);
        EXPECT_TRUE(f.host->connection_store->summaries().empty());
    });
}

TEST(RpcConnectionsTest, ImportAndPreview) {
    run_host_test([](Executor ex) -> Task<void> {
        Fixture f(ex);
        Connection c;
        // A fixed id makes it possible to see below that the preview does not take over the id
        // written in the document.
        c.id = "11111111-1111-4111-8111-111111111111";
        c.name = "From file";
        c.io_name = "LineDevice";
        c.comm_type = CommType::TcpClient;
        c.connection = json::parse(R"({"hostname": "plc", "port": 502, "password": "pw"})");
        c.poll_period_ms = 100;
        json params = json::object();
        // The document travels as a string inside the parameters, not as a nested object.
        params["json"] = c.serialize_pretty();

        const RpcResult preview = co_await f.call("parse_connection_preview", params, kRemoteViewer);
        CO_ASSERT_TRUE(preview.has_value());
        EXPECT_NE((*preview)["id"], c.id);
        EXPECT_EQ((*preview)["connection"]["password"], kSecretMarker);
        // A preview parses and answers but stores nothing, which is why a Viewer may ask for it
        // here.
        EXPECT_TRUE(f.host->connection_store->summaries().empty());

        // A name of nothing but whitespace counts as not given, so the import falls back to "From
        // file" from the document.
        params["name"] = " \t ";
        const RpcResult blank = co_await f.call("import_connection_from_json", params, kLocal);
        CO_ASSERT_TRUE(blank.has_value());
        EXPECT_EQ((*blank)["name"], "From file");
        EXPECT_EQ((*blank)["connection"]["password"], "pw");
        // Surrounding spaces are removed, so "  Renamed  " is stored as "Renamed".
        params["name"] = "  Renamed  ";
        const RpcResult named = co_await f.call("import_connection_from_json", params, kRemote);
        CO_ASSERT_TRUE(named.has_value());
        EXPECT_EQ((*named)["name"], "Renamed");
        EXPECT_EQ((*named)["connection"]["password"], kSecretMarker);
        // Importing the same document twice gives two records with different ids, hence the two
        // summaries.
        EXPECT_NE((*named)["id"], (*blank)["id"]);
        EXPECT_EQ(f.host->connection_store->summaries().size(), 2u);
        const std::string stored_id = (*named)["id"];
        // The answer to the remote importer was redacted, yet the store holds the real password:
        // hiding applies to the reply, not to the data.
        EXPECT_EQ(f.host->connection_store->get(stored_id)->connection["password"], "pw");

        // This is well-formed JSON without the shape of a connection, so it gets the import's own
        // error text and not a bad-argument one.
        params["json"] = "{\"nothing\": 1}";
        const RpcResult bad = co_await f.call("import_connection_from_json", params, kLocal);
        EXPECT_EQ(error_of(bad), "not a valid WireBench connection or package");
    });
}

// Each case breaks one argument, by leaving it out or by giving it the wrong type or range. The
// order is tied to the keys list in the test below.
std::vector<std::pair<std::string, std::string>> argument_cases() {
    return {
        {"create_connection", "{}"},
        {"save_connection", R"({"conn": 5})"},
        {"delete_connection", R"({"id": null})"},
        {"rename_connection", R"({"id": "x"})"},
        {"import_connection_from_json", R"({"name": "n"})"},
        {"parse_connection_preview", R"({"json": 1})"},
        {"connection_memory_decode", R"({"bytes": [1, -1]})"},
        {"trust_forget_pin", R"({"store": "tls"})"},
    };
}

TEST(RpcConnectionsTest, ArgumentTexts) {
    run_host_test([](Executor ex) -> Task<void> {
        Fixture f(ex);
        // keys[i] is the argument that the error for case i must name, so both lists have to
        // change together. For instance rename_connection gets a valid id and no name, so the
        // fourth key is "name".
        const std::vector<std::string> keys = {"input", "conn", "id", "name", "json", "json", "bytes", "peer"};
        const auto cases = argument_cases();
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const RpcResult r = co_await f.call(cases[i].first, cases[i].second, kLocal);
            // rfind with start position 0 tests for a prefix only; the explanation after the colon
            // is left open.
            EXPECT_EQ(error_of(r).rfind("bad argument '" + keys[i] + "': ", 0), 0u) << cases[i].first << ": "
                                                                                   << error_of(r);
        }
        EXPECT_TRUE(f.host->connection_store->summaries().empty());
        const std::string bytes = R"({"bytes": [1, 0]})";
        // The method that refused [1, -1] accepts [1, 0], even from a Viewer. Only a non-empty
        // array is required, not its content.
        const RpcResult decoded = co_await f.call("connection_memory_decode", bytes, kRemoteViewer);
        CO_ASSERT_TRUE(decoded.has_value());
        EXPECT_TRUE(decoded->is_array());
        EXPECT_FALSE(decoded->empty());
    });
}

TEST(RpcConnectionsTest, TrustPinsByStoreNameAndByDirectory) {
    wb::testing::TempDir data("rpc-pins");
    // The variable must stay set for the whole test, because the store name "tls" is resolved to
    // the tls folder below this directory.
    wb::testing::ScopedEnv env("WIREBENCH_DATA_DIR", data.path().string());
    const std::string fp_a(64, 'a');
    const std::string fp_b(64, 'b');
    std::filesystem::create_directories(data.path() / "tls");
    // Each line holds a peer, a tab and 64 hex digits. b:1 is written first on purpose: the list
    // must start with a:2, so it cannot simply follow the file.
    wb::testing::write_text(data.path() / "tls" / "trusted.txt", "b:1\t" + fp_b + "\na:2\t" + fp_a + "\n");
    wb::testing::TempDir other("rpc-pins-dir");
    wb::testing::write_text(other.path() / "trusted.txt", "c:3\t" + fp_a + "\n");
    run_host_test([&](Executor ex) -> Task<void> {
        Fixture f(ex);
        std::string colon_a;
        // Builds the display form of fp_a: 32 pairs joined by colons, with no colon before the
        // first, so 64 digits become 95 characters.
        for (int i = 0; i < 32; ++i) colon_a += i ? ":aa" : "aa";

        // The spaces around the store name are ignored, and a dir that is not a string counts as
        // none: the remote Viewer gets the pins and no refusal.
        const std::string tls = R"({"store": " tls ", "dir": 5})";
        const RpcResult pins = co_await f.call("trust_pins", tls, kRemoteViewer);
        CO_ASSERT_TRUE(pins.has_value());
        CO_ASSERT_EQ(pins->size(), 2u);
        EXPECT_EQ((*pins)[0], (json{{"peer", "a:2"}, {"fingerprint", colon_a}}));
        EXPECT_EQ((*pins)[1]["peer"], "b:1");

        // The text parses to JSON null, a call without any arguments. It selects the default
        // store, which has no pins here and answers with an empty array, not an error.
        const std::string default_store = "null";
        const RpcResult none = co_await f.call("trust_pins", default_store, kLocal);
        EXPECT_EQ(none, RpcResult(json::array()));
        // Names are trimmed but not case-folded, so "TLS" is unknown although " tls " works.
        const std::string capital = R"({"store": "TLS"})";
        const RpcResult unknown = co_await f.call("trust_pins", capital, kLocal);
        EXPECT_EQ(error_of(unknown), "unknown pin store \"TLS\"");

        json by_dir = json::object();
        by_dir["dir"] = "  " + other.path().string() + " ";
        // Both a store and a directory are given. The answer is c:3 from the directory's file, so
        // the directory wins over the name.
        by_dir["store"] = "tls";
        const RpcResult local = co_await f.call("trust_pins", by_dir, kLocal);
        CO_ASSERT_TRUE(local.has_value());
        CO_ASSERT_EQ(local->size(), 1u);
        EXPECT_EQ((*local)[0]["peer"], "c:3");
        const std::string refusal = "a pin store directory cannot be named over a shared session";
        const RpcResult remote = co_await f.call("trust_pins", by_dir, kRemoteViewer);
        EXPECT_EQ(error_of(remote), refusal);
        by_dir["peer"] = "c:3";
        const RpcResult remote_forget = co_await f.call("trust_forget_pin", by_dir, kRemote);
        EXPECT_EQ(error_of(remote_forget), refusal);
        // The refused forget must not have touched the file, so it is read back and compared in
        // full.
        EXPECT_EQ(wb::testing::read_text(other.path() / "trusted.txt"), "c:3\t" + fp_a + "\n");

        const std::string forget = R"({"store": "tls", "peer": "a:2"})";
        const RpcResult first = co_await f.call("trust_forget_pin", forget, kRemote);
        EXPECT_EQ(first, RpcResult(json(true)));
        // Forgetting a pin that is already gone is no error; it answers false where the first call
        // answered true.
        const RpcResult second = co_await f.call("trust_forget_pin", forget, kRemote);
        EXPECT_EQ(second, RpcResult(json(false)));
        const RpcResult left = co_await f.call("trust_pins", tls, kLocal);
        CO_ASSERT_TRUE(left.has_value());
        // Of the two pins only b:1 remains.
        EXPECT_EQ(left->size(), 1u);
    });
}

}  // namespace
}  // namespace wb::host
