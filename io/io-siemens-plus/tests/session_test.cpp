// The driver against a scripted PLC over an in-memory link with real TLS: set-up, polls with
// batches, item errors and undecodable values, writes with refusals, pinning, and the
// descriptor.

#include "fake_plc.hpp"

#include "wirebench/io/siemens_plus/session.hpp"
#include "wirebench/io/siemens_plus/system.hpp"

#include "wirebench/comm/tcp.hpp"
#include "wirebench/core/async.hpp"
#include "wirebench/testing/child_process.hpp"
#include "wirebench/testing/peer.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/scoped_env.hpp"
#include "wirebench/testing/scripted_comm.hpp"
#include "wirebench/testing/temp_dir.hpp"
#include "wirebench/tls/settings.hpp"
#include "wirebench/tls/verifier.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

namespace wb::io::siemens_plus {
namespace {

using test::FakePlc;
using test::hex;
using wb::testing::run_task;

// One data directory (trust store and the fake's generated certificate) for the whole run.
struct DataDir {
    // Member order matters: the directory must exist before the environment variable names it, and
    // the variable is put back before the directory goes, since members are destroyed in reverse.
    wb::testing::TempDir dir{"wb-s7plus"};
    wb::testing::ScopedEnv env{"WIREBENCH_DATA_DIR", dir.path().string()};
    tls::ServerTls server;
    // Runs after the members above are built, so the variable already points at the temporary
    // directory when the server settings are loaded. A failure throws, since no test here could go
    // on without a server certificate.
    DataDir() {
        auto s = tls::server_tls_from_settings(nlohmann::json::object());
        if (!s) throw std::runtime_error(tls::tls_link_error_text(s.error()));
        server = std::move(*s);
    }
};

// Built on first use and then shared, so pins stored by one test are still there in the next.
// Tests on port 102 get along because each fake presents the same certificate; a test that needs a
// different pin has to use a port of its own.
DataDir& data_dir() {
    static DataDir d;
    return d;
}

// Without an access string the parameter is left out altogether, which is not the same as setting
// it to an empty string.
VariableDef var(std::string name, std::optional<std::string> access) {
    VariableDef v;
    v.name = std::move(name);
    if (access) v.parameters["SimPlusAccessString"] = *access;
    return v;
}

// Nothing is dialled with the host name and port when the link is in memory. They still matter,
// because together they form the key under which the certificate is pinned.
IoConfig config_of(std::vector<VariableDef> vars, int port = 102) {
    IoConfig c;
    c.variables = std::move(vars);
    c.connection = {{"hostname", "127.0.0.1"}, {"port", port}};
    c.comm_type = CommType::TcpClient;
    return c;
}

using Body = std::function<Task<void>(SessionResult<IoSessionPtr>&)>;

// Runs the driver's connect against `plc`, then `body` on what it gave.
void with_plc(FakePlc& plc, IoConfig config, Body body) {
    auto& dd = data_dir();
    run_task([&]() -> Task<void> {
        auto [a, b] = wb::testing::memory_comm_pair();
        auto ex = co_await boost::asio::this_coro::executor;
        // The lambda below is not mutable, so a CommPtr captured by value would be const and could
        // not be moved out. Through the shared_ptr it can be.
        auto server_end = std::make_shared<CommPtr>(std::move(b));
        auto fake = TaskHandle::spawn(ex, [&plc, &dd, server_end]() -> Task<void> {
            co_await plc.serve(std::move(*server_end), &dd.server);
        });
        {
            // The session lives only in this block. The fake serves until its link closes, so
            // joining it while the session still held the other end would wait forever. A failed
            // CO_ASSERT leaves only the body, so the block still ends and the join still runs.
            auto session = co_await s7plus_connect(std::move(a), std::move(config));
            co_await body(session);
        }
        co_await fake.join();
    });
}

std::vector<std::uint32_t> sequences(const FakePlc& plc) {
    std::vector<std::uint32_t> out;
    for (const auto& r : plc.requests) out.push_back(r.sequence);
    return out;
}

TEST(SiemensPlusSession, SetsUpAndPollsWithTheRequestsInOrder) {
    FakePlc plc;
    // The second byte is the type and the rest is the value: type 07 with FF FE reads as -2, and
    // type 15 with length 2 reads as "hi". In the third value the leading 10 marks an array, here
    // two Bools.
    plc.values[{0x8A0E0001, {0xA}}] = hex("00 07 FF FE");
    plc.values[{0x52, {5}}] = hex("00 15 02 68 69");
    plc.values[{0x8A0E0002, {1, 2}}] = hex("10 01 02 01 00");
    // The first access string has spaces and lower case on purpose; the request must still carry
    // area 8A0E0001 and LID A. The variable without an access string must keep its place in the
    // updates with an error of its own.
    with_plc(plc, config_of({var("a", " 8a0e0001 . a "), var("s", "52.5"), var("arr", "8A0E0002.1.2"), var("none", std::nullopt)}),
             [&](SessionResult<IoSessionPtr>& s) -> Task<void> {
                 CO_ASSERT_TRUE(s);
                 auto& session = **s;
                 EXPECT_TRUE(session.is_connected());
                 auto updates = co_await session.poll();
                 CO_ASSERT_EQ(updates.size(), 4u);
                 EXPECT_EQ(updates[0].value, -2);
                 EXPECT_EQ(updates[1].value, "hi");
                 EXPECT_EQ(updates[2].value, nlohmann::json::parse("[true,false]"));
                 EXPECT_EQ(updates[3].name, "none");
                 EXPECT_FALSE(updates[3].ok);
                 EXPECT_EQ(updates[3].error, "no SimPlusAccessString (addressing by symbol name is not supported yet)");
                 // One poll counts as one good read, even though one of its variables failed for
                 // lack of an address.
                 EXPECT_EQ(session.stats().reads_good, 1u);
             });
    ASSERT_EQ(plc.requests.size(), 4u);
    // Set-up takes three requests (create, session-version write, limits read) and the poll one.
    // Sequence numbers start at 2 and run on through all of them.
    EXPECT_EQ(sequences(plc), (std::vector<std::uint32_t>{2, 3, 4, 5}));
    EXPECT_EQ(plc.requests[0].function, 0x04CA);
    EXPECT_EQ(plc.requests[0].version, 1);
    // The session version goes back exactly as received, to the session object.
    EXPECT_EQ(plc.requests[1].function, 0x0542);
    EXPECT_EQ(plc.requests[1].object, 0x3Cu);
    EXPECT_EQ(plc.requests[1].values, std::vector<Bytes>{plc.session_version});
    // The integrity number is separate from the sequence number: the limits read is the first to
    // carry one, with 1, and the poll follows with 2.
    EXPECT_EQ(plc.requests[2].integrity, 1u);
    EXPECT_EQ(plc.requests[2].items, (std::vector<ItemAddress>{{0, 0xC9, 0x40D, {1000}}, {0, 0xC9, 0x40D, {1001}}}));
    EXPECT_EQ(plc.requests[3].integrity, 2u);
    EXPECT_EQ(plc.requests[3].session, 0x3Cu);
    // The sub-area is not part of the access string. It is derived from the area: 0x9F6 for
    // 8A0E0001, but 0xE98 for 52.
    EXPECT_EQ(plc.requests[3].items[0], (ItemAddress{0, 0x8A0E0001, 0x9F6, {0xA}}));
    EXPECT_EQ(plc.requests[3].items[1], (ItemAddress{0, 0x52, 0xE98, {5}}));
    // The PLC's certificate is pinned under the address the link was opened to.
    auto store = tls::TrustStore::load(data_dir().dir.path() / "tls");
    ASSERT_TRUE(store);
    EXPECT_EQ(store->entries().count("127.0.0.1:102"), 1u);
}

// The driver has its own ceiling of 20 items per request, and the PLC's limit can only lower it.
// With 45 variables a limit of 16 gives 16 + 16 + 13. A missing limit, zero and -1 must all fall
// back to 20 + 20 + 5.
TEST(SiemensPlusSession, BatchesByTheReadLimitAndAssemblesSplitReplies) {
    struct Case {
        const char* limit;  // the PLC's read limit value, "" for none
        std::vector<std::size_t> batches;
    };
    for (const Case& c : {Case{"", {20, 20, 5}}, Case{"00 04 00", {20, 20, 5}}, Case{"00 04 10", {16, 16, 13}},
                          Case{"00 07 FF FF", {20, 20, 5}}}) {
        SCOPED_TRACE(c.limit);
        FakePlc plc;
        // Splits each reply over several writes, so the driver has to gather a whole frame before
        // it decodes anything.
        plc.pieces = 3;
        if (*c.limit) plc.values[{0xC9, {1000}}] = hex(c.limit);
        std::vector<VariableDef> vars;
        // The LID is written in hex in the access string, so variable 45 is addressed as
        // 8A0E0001.2D. Each value equals its variable's number, so a mix-up between batches shows
        // as a wrong value.
        for (std::uint32_t i = 1; i <= 45; ++i) {
            vars.push_back(var(fmt::format("v{}", i), fmt::format("8A0E0001.{:X}", i)));
            plc.values[{0x8A0E0001, {i}}] = hex(fmt::format("00 02 {:02X}", i));
        }
        with_plc(plc, config_of(vars), [&](SessionResult<IoSessionPtr>& s) -> Task<void> {
            CO_ASSERT_TRUE(s);
            auto updates = co_await (*s)->poll();
            CO_ASSERT_EQ(updates.size(), 45u);
            for (std::size_t i = 0; i < 45; ++i) EXPECT_EQ(updates[i].value, i + 1);
        });
        // The first three requests belong to set-up, so batch i is request 3 + i, with sequence 5
        // + i and integrity 2 + i.
        ASSERT_EQ(plc.requests.size(), 3 + c.batches.size());
        for (std::size_t i = 0; i < c.batches.size(); ++i) {
            const auto& q = plc.requests[3 + i];
            EXPECT_EQ(q.items.size(), c.batches[i]);
            EXPECT_EQ(q.sequence, 5 + i);
            EXPECT_EQ(q.integrity, 2 + i);
        }
    }
}

// Two polls over the same six variables. The first meets a value of unknown type and loses
// everything behind it; the second leaves that item out and so gets to the remaining values and
// the error list.
TEST(SiemensPlusSession, ItemErrorsMissingValuesAndUndecodableValues) {
    FakePlc plc;
    plc.values[{0x52, {1}}] = hex("00 03 00 07");
    // Type 0x18 is one the decoder does not know, so it cannot tell where the value ends or where
    // the next item begins.
    plc.values[{0x52, {2}}] = hex("00 18 00");
    plc.values[{0x52, {3}}] = hex("00 03 00 09");
    plc.values[{0x52, {5}}] = hex("00 03 00 05");
    plc.item_errors[{0x52, {4}}] = 0x8104;
    std::vector<VariableDef> vars = {var("one", "52.1"), var("two", "52.2"), var("three", "52.3")};
    // Six comes before five so that the item without an answer has a good value behind it. Only
    // the item numbers in the reply can then pair the values correctly, not their positions.
    std::vector<VariableDef> others = {var("four", "52.4"), var("six", "52.6"), var("five", "52.5")};
    vars.insert(vars.end(), others.begin(), others.end());
    with_plc(plc, config_of(vars), [&](SessionResult<IoSessionPtr>& s) -> Task<void> {
        CO_ASSERT_TRUE(s);
        auto& session = **s;
        const std::string undecodable =
            "the value cannot be decoded, so it is not read again: protocol error: unknown EDataType 0x18";
        const std::string not_read = "not read this cycle: a value before it in the same request could not be decoded";
        auto first = co_await session.poll();
        CO_ASSERT_EQ(first.size(), 6u);
        EXPECT_EQ(first[0].value, 7);
        EXPECT_EQ(first[1].error, undecodable);
        EXPECT_EQ(first[2].error, not_read);
        EXPECT_EQ(first[3].error, not_read);
        EXPECT_EQ(first[5].error, not_read);
        EXPECT_EQ(session.stats().reads_bad, 1u);

        // The second request holds one, three, four, six and five as items 1 to 5. The reply
        // carries values for 1, 2 and 5 and an error for 3, and says nothing about 4. The update
        // for two repeats its error without being asked for again.
        auto second = co_await session.poll();
        CO_ASSERT_EQ(second.size(), 6u);
        EXPECT_EQ(second[0].value, 7);
        EXPECT_EQ(second[1].error, undecodable);
        EXPECT_EQ(second[2].value, 9);
        EXPECT_EQ(second[3].error, "the PLC refused the item (error 0x8104)");
        EXPECT_EQ(second[4].error, "no value in the PLC's reply");
        EXPECT_EQ(second[5].value, 5);
    });
    ASSERT_EQ(plc.requests.size(), 5u);
    EXPECT_EQ(plc.requests[4].items.size(), 5u);  // the undecodable item costs nothing
}

// Each case breaks one step of set-up on a fresh fake and expects connect to return that exact
// error instead of a session.
TEST(SiemensPlusSession, SetUpFailures) {
    struct Case {
        std::function<void(FakePlc&)> arrange;
        const char* text;
    };
    // Request 0 is the create request, so close_at = 1 drops the link at the session-version write
    // and close_at = 2 at the limits read. In the COTP case 0x80 is the type byte the fake sends
    // in place of 0xD0.
    const Case cases[] = {
        {[](FakePlc& p) { p.create_return = 0x8000; }, "protocol error: the PLC refused the session (error 0x8000)"},
        {[](FakePlc& p) { p.version_write_return = 0x11; }, "protocol error: the PLC refused the session (error 0x11)"},
        {[](FakePlc& p) { p.omit_session_version = true; }, "protocol error: missing ServerSessionVersion attribute"},
        {[](FakePlc& p) { p.disconnect_instead_of_confirm = true; },
         "protocol error: the PLC did not confirm the connection (COTP TPDU 0x80)"},
        {[](FakePlc& p) { p.close_at = 1; }, "connection closed"},
        {[](FakePlc& p) { p.close_at = 2; }, "connection closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        FakePlc plc;
        c.arrange(plc);
        with_plc(plc, config_of({var("a", "52.1")}), [&](SessionResult<IoSessionPtr>& s) -> Task<void> {
            CO_ASSERT_FALSE(s);
            EXPECT_EQ(to_string(s.error()), c.text);
            co_return;
        });
    }
}

TEST(SiemensPlusSession, AChangedCertificateIsRefused) {
    auto& dd = data_dir();
    auto store = tls::TrustStore::load(dd.dir.path() / "tls");
    ASSERT_TRUE(store);
    // 64 hex digits make a 32-byte fingerprint that the fake's certificate will not match.
    const auto pinned = *tls::Fingerprint::parse(std::string(64, 'a'));
    // Port 1102 keeps the false pin away from the tests on port 102, which share this store.
    store->insert("127.0.0.1:1102", pinned);
    // Loading, inserting and saving keeps the pins other tests have stored. It has to happen
    // before connect, which compares the certificate with the store on disk.
    ASSERT_TRUE(tls::TrustStore::save(dd.dir.path() / "tls", *store));
    FakePlc plc;
    with_plc(plc, config_of({var("a", "52.1")}, 1102), [&](SessionResult<IoSessionPtr>& s) -> Task<void> {
        CO_ASSERT_FALSE(s);
        const std::string text = to_string(s.error());
        EXPECT_EQ(text.rfind("tls error: ", 0), 0u) << text;
        EXPECT_NE(text.find("certificate fingerprint changed for 127.0.0.1:1102: pinned " + pinned.to_colon_text() + ", presented "),
                  std::string::npos)
            << text;
        co_return;
    });
    // The refusal comes during the TLS handshake, so not even the create request may reach the
    // PLC.
    EXPECT_TRUE(plc.requests.empty());
}

TEST(SiemensPlusSession, ALostLinkFailsThePollForEveryVariable) {
    FakePlc plc;
    // Requests 0 to 2 are set-up, so the link drops on the first request of the poll.
    plc.close_at = 3;
    with_plc(plc, config_of({var("a", "52.1"), var("b", "52.2"), var("c", "x")}), [&](SessionResult<IoSessionPtr>& s) -> Task<void> {
        CO_ASSERT_TRUE(s);
        auto updates = co_await (*s)->poll();
        CO_ASSERT_EQ(updates.size(), 3u);
        EXPECT_EQ(updates[0].error, "connection closed");
        EXPECT_EQ(updates[1].error, "connection closed");
        // A variable with an unusable access string is never sent, so it keeps its own error
        // instead of taking on that of the link.
        EXPECT_EQ(updates[2].error, "SimPlusAccessString x: protocol error: invalid hex field 'x' in access string");
        EXPECT_EQ((*s)->stats().reads_bad, 1u);
    });
}

// ---------------------------------------------------------------------------------------------
// Writes

std::vector<std::string> failure_texts(const SessionResult<void>& r) {
    std::vector<std::string> out;
    if (r) return out;
    // Flattens each failure to "names|message|class", with a comma after every name: a shared
    // failure of a and b starts with "a,b,|". A success gives an empty list. The error must carry
    // a failure list, as it is read without a check.
    for (const auto& f : r.error().failures()->failures) {
        std::string names;
        for (const auto& n : f.names) names += n + ",";
        out.push_back(fmt::format("{}|{}|{}", names, f.message, static_cast<int>(f.error_class)));
    }
    return out;
}

// A write request has to name the datatype, and the driver learns it from the last value read. The
// test therefore writes before the first poll, then writes good values, then values that do not
// fit the learned type.
TEST(SiemensPlusSession, WritesUseTheTypeTheLastReadReported) {
    FakePlc plc;
    plc.values[{0x52, {1}}] = hex("00 01 00");
    plc.values[{0x52, {2}}] = hex("00 07 00 00");
    plc.values[{0x52, {3}}] = hex("00 08 00");
    plc.values[{0x52, {4}}] = hex("00 04 00");
    plc.values[{0x52, {5}}] = hex("00 14 00 00");
    plc.values[{0x52, {6}}] = hex("00 0E 00 00 00 00");
    std::vector<VariableDef> vars = {var("bool", "52.1"), var("int", "52.2"), var("dint", "52.3"), var("udint", "52.4"),
                                     var("blob", "52.5"), var("real", "52.6"), var("unread", "52.7"), var("bad", "zz")};
    with_plc(plc, config_of(vars), [&](SessionResult<IoSessionPtr>& s) -> Task<void> {
        CO_ASSERT_TRUE(s);
        auto& session = **s;
        // Nothing has been read yet, so this is refused with class 1, while values that can never
        // fit get class 2 further down. The refusal sends no request.
        std::vector<WriteRequest> early = {{"bool", 1}};
        auto before = co_await session.write_values(early);
        EXPECT_EQ(failure_texts(before),
                  std::vector<std::string>{"bool,|the tag's datatype is not known until it has been read once|1"});
        (void)co_await session.poll();
        // JSON values are converted to the learned type: 1 becomes a Bool, true an Int of 1, the
        // string "12" a DInt, and 1.5 a Real.
        std::vector<WriteRequest> good = {{"bool", 1}, {"int", true}, {"dint", "12"}, {"real", 1.5}};
        auto ok = co_await session.write_values(good);
        EXPECT_TRUE(ok) << fmt::format("{}", fmt::join(failure_texts(ok), "\n"));
        // Every entry is refused before anything is sent, each with its own message and in the
        // order given. That makes the request count below 5: three for set-up, one poll and one
        // write.
        std::vector<WriteRequest> bad = {{"dint", "ab"}, {"udint", -1}, {"int", 70000}, {"blob", 1},
                                         {"nope", 1}, {"bad", 1}, {"bool", nlohmann::json::array()}};
        auto refused = co_await session.write_values(bad);
        EXPECT_EQ(failure_texts(refused),
                  (std::vector<std::string>{
                      "dint,|protocol error: cannot write \"ab\" as an integer|2",
                      "udint,|protocol error: value -1 is out of range for UDInt (0 to 4294967295)|2",
                      "int,|protocol error: value 70000 is out of range for Int (-32768 to 32767)|2",
                      "blob,|protocol error: cannot build write value of type Blob from JSON|2",
                      "nope,|not a polled variable|2",
                      "bad,|not a polled variable: SimPlusAccessString zz: protocol error: invalid hex field 'zz' in access string|2",
                      "bool,|protocol error: cannot write [] as a bool|2",
                  }));
    });
    // One write request went out, for the accepted writes only.
    ASSERT_EQ(plc.requests.size(), 5u);
    const auto& w = plc.requests[4];
    EXPECT_EQ(w.function, 0x0542);
    // Writes count their integrity numbers apart from reads: the poll before this had already used
    // 2, yet the first item write carries 1.
    EXPECT_EQ(w.integrity, 1u);
    // The flags and type bytes come back as they were read, followed by the new value: 12 as 0C,
    // and 1.5 as the four bytes 3F C0 00 00.
    EXPECT_EQ(w.values, (std::vector<Bytes>{hex("00 01 01"), hex("00 07 00 01"), hex("00 08 0C"), hex("00 0E 3F C0 00 00")}));
}

// Scripts a refusal of a single item, then of a whole request, then one that matches no item. Item
// write requests are numbered across calls: the 25 writes use 0 and 1, the pair uses 2 and the
// last single write 3.
TEST(SiemensPlusSession, WriteBatchesAndRefusals) {
    FakePlc plc;
    std::vector<VariableDef> vars;
    std::vector<WriteRequest> writes;
    for (std::uint32_t i = 1; i <= 25; ++i) {
        vars.push_back(var(fmt::format("v{}", i), fmt::format("52.{:X}", i)));
        plc.values[{0x52, {i}}] = hex("00 03 00 00");
        writes.push_back({fmt::format("v{}", i), i});
    }
    // The key is request 1, item 3. Request 0 took the first 20 names, so item 3 of the next one
    // is name 23.
    plc.write_errors[{1, 3}] = 0x8104;   // the 23rd name
    plc.write_returns[2] = 0x12;         // the whole third batch
    plc.write_errors[{3, 7}] = 0x1;      // ignored: beyond the batch
    with_plc(plc, config_of(vars), [&](SessionResult<IoSessionPtr>& s) -> Task<void> {
        CO_ASSERT_TRUE(s);
        auto& session = **s;
        (void)co_await session.poll();
        // The second batch having one refused item does not spoil the rest: only v23 is reported,
        // and the other 24 writes count as accepted.
        auto first = co_await session.write_values(writes);
        auto texts = failure_texts(first);
        EXPECT_EQ(texts, std::vector<std::string>{"v23,|the PLC refused the write (error 0x8104)|2"});
        CO_ASSERT_FALSE(first);
        EXPECT_EQ(first.error().failures()->failures[0].code, 0x8104u);
        std::vector<WriteRequest> two = {{"v1", 1}, {"v2", 2}};
        // A non-zero return value refuses the request as a whole, so both names fail although no
        // item error was sent.
        auto second = co_await session.write_values(two);
        EXPECT_EQ(failure_texts(second), (std::vector<std::string>{"v1,|the PLC refused the write (error 0x12)|2",
                                                                   "v2,|the PLC refused the write (error 0x12)|2"}));
        std::vector<WriteRequest> one = {{"v1", 1}};
        auto third = co_await session.write_values(one);
        EXPECT_TRUE(third);
        // Counted per call, not per request: the first call sent two requests, one of them without
        // an error, and still adds only one bad write.
        EXPECT_EQ(session.stats().writes_good, 1u);
        EXPECT_EQ(session.stats().writes_bad, 2u);
    });
    ASSERT_EQ(plc.requests.size(), 9u);  // set-up 3, the poll 2, then writes of 20 + 5, 2 and 1
    EXPECT_EQ(plc.requests[5].items.size(), 20u);
    EXPECT_EQ(plc.requests[6].items.size(), 5u);
    EXPECT_EQ(plc.requests[6].integrity, 2u);
    // Sequence numbers are shared by reads and writes and start at 2, so request 6 carries 8. Its
    // integrity number is 2 because it is the second item write.
    EXPECT_EQ(plc.requests[6].sequence, 8u);
}

TEST(SiemensPlusSession, ABrokenLinkFailsEveryWriteOfTheCall) {
    FakePlc plc;
    plc.values[{0x52, {1}}] = hex("00 03 00 00");
    // Set-up uses requests 0 to 2 and the poll request 3, so the link drops on the write. The poll
    // has to succeed first, or the datatypes would be unknown and nothing would be sent.
    plc.close_at = 4;
    // Both variables point at the same address, yet each is a separate item with a failure of its
    // own to report.
    with_plc(plc, config_of({var("a", "52.1"), var("b", "52.1")}), [&](SessionResult<IoSessionPtr>& s) -> Task<void> {
        CO_ASSERT_TRUE(s);
        (void)co_await (*s)->poll();
        std::vector<WriteRequest> three = {{"a", 1}, {"b", 2}, {"zz", 3}};
        auto r = co_await (*s)->write_values(three);
        // The unknown name is refused before sending and so comes first. The names that were in
        // the lost request share one failure, with class 0.
        EXPECT_EQ(failure_texts(r), (std::vector<std::string>{"zz,|not a polled variable|2", "a,b,|connection closed|0"}));
    });
}

// ---------------------------------------------------------------------------------------------
// The handshake against openssl s_server, behind scripted COTP steps

// Answers the connection request and the TLS start itself; every later byte goes to the TCP link.
class CotpFront final : public Comm {
public:
    // Takes ownership of an already connected TCP link. The plaintext steps never reach it, since
    // s_server speaks TLS from the first byte.
    explicit CotpFront(CommPtr tcp) : tcp_(std::move(tcp)) {}
    // Scripted bytes go out first, in as many reads as the caller's buffer needs. Only when none
    // are left does a read wait on the TCP link.
    Task<CommResult<std::size_t>> read(std::span<std::uint8_t> buf) override {
        if (pending_.empty()) co_return co_await tcp_->read(buf);
        const std::size_t n = std::min(buf.size(), pending_.size());
        std::copy_n(pending_.begin(), n, buf.begin());
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
        co_return n;
    }
    Task<CommResult<void>> write(std::span<const std::uint8_t> bytes) override {
        // Counts writes, not telegrams: the first two are swallowed and answered whatever they
        // contain, so the client must send each opening telegram in a single write. From the third
        // on, everything passes through.
        if (steps_ == 2) co_return co_await tcp_->write(bytes);
        const Bytes reply = steps_++ == 0 ? hex("03 00 00 0B 06 D0 00 01 00 01 00") : hex("03 00 00 0F 02 F0 80 72 01 00 00 72 01 00 00");
        pending_.insert(pending_.end(), reply.begin(), reply.end());
        co_return CommResult<void>{};
    }
    bool is_connected() const override { return tcp_->is_connected(); }
    void close() override { tcp_->close(); }

private:
    CommPtr tcp_;
    int steps_ = 0;
    Bytes pending_;
};

struct SServer {
    wb::testing::ChildProcess process;
    std::uint16_t port = 0;
};

// Returns once the server says it is listening, so a caller can connect at once. It gives nullopt
// if the program does not start or its output ends before that line.
std::optional<SServer> start_s_server(const std::vector<std::string>& extra) {
    // Port 0 lets the system choose a free port, so parallel runs do not collide. The port
    // actually taken has to be read from the output, which is why it is piped.
    std::vector<std::string> argv = {"openssl", "s_server", "-accept", "127.0.0.1:0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    SServer s{wb::testing::ChildProcess(argv, wb::testing::ChildProcess::Stdio::Piped), 0};
    if (!s.process.started()) return std::nullopt;
    while (auto line = s.process.read_line()) {
        if (line->rfind("ACCEPT 127.0.0.1:", 0) == 0) {
            s.port = static_cast<std::uint16_t>(std::stoi(line->substr(17)));
            return s;
        }
    }
    return std::nullopt;
}

// The two ports serve different ends: tls_port is the one dialled and changes from run to run,
// while pin_port only goes into the settings and so into the pin's key. Two servers on different
// ports can thus stand for one PLC. Only the outcome is returned; the link is dropped here.
PlusResult<void> open_via_s_server(std::uint16_t tls_port, int pin_port) {
    return run_task([&]() -> Task<PlusResult<void>> {
        CommTcpClientConnector connector("127.0.0.1", tls_port, std::nullopt, std::make_shared<CommLog>());
        auto tcp = co_await connector.connect();
        if (!tcp) co_return std::unexpected(PlusError::from_comm(tcp.error()));
        const nlohmann::json connection = {{"hostname", "127.0.0.1"}, {"port", pin_port}};
        auto link = co_await plus_open_link(std::make_unique<CotpFront>(std::move(*tcp)), connection);
        if (!link) co_return std::unexpected(link.error());
        co_return PlusResult<void>{};
    });
}

// Each test uses a pin port of its own, since the trust store outlives the test.
class SServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!wb::testing::have_program("openssl")) WB_MISSING_PEER("openssl is not installed");
        make_cert("plc");
        make_cert("other");
    }
    // Both certificates have the same subject and differ in their key, so only the fingerprint
    // tells them apart. The ASSERT leaves this function alone, not SetUp.
    static void make_cert(const std::string& name) {
        const auto k = data_dir().dir / (name + "-key.pem");
        const auto c = data_dir().dir / (name + "-cert.pem");
        // The directory is shared by the whole run, so the pair is made for the first test and
        // reused after that.
        if (std::filesystem::exists(c)) return;
        wb::testing::ChildProcess p({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                                     "-keyout", k.string(), "-out", c.string(), "-subj", "/CN=plc", "-days", "30"},
                                    wb::testing::ChildProcess::Stdio::Piped);
        ASSERT_EQ(p.exit_status(), 0);
    }
    static std::vector<std::string> serving(const std::string& name, const char* version) {
        const std::string c = (data_dir().dir / (name + "-cert.pem")).string();
        const std::string k = (data_dir().dir / (name + "-key.pem")).string();
        // The second certificate belongs to the context s_server uses when the client asks for
        // "plc.local". It is the same pair as the first, so the pin comes out the same whichever
        // context answers.
        return {"-cert", c, "-key", k, version, "-servername", "plc.local", "-cert2", c, "-key2", k};
    }
    // A store that does not load counts as no pins, the same as a missing key.
    static std::size_t pins_for(const std::string& key) {
        auto store = tls::TrustStore::load(data_dir().dir.path() / "tls");
        return store ? store->entries().count(key) : 0;
    }
};

TEST_F(SServerTest, Tls13WithServerNamePinsTheCertificate) {
    auto server = start_s_server(serving("plc", "-tls1_3"));
    ASSERT_TRUE(server);
    auto link = open_via_s_server(server->port, 2102);
    ASSERT_TRUE(link) << to_string(link.error());
    // s_server switches to its second context only for the name "plc.local".
    bool switched = false;
    // Reads what the server printed during the handshake that has just ended. The time limit keeps
    // a missing line from hanging the test; the loop then ends with the flag still false.
    while (auto line = server->process.read_line(std::chrono::seconds(5))) {
        if (line->find("Switching server context") != std::string::npos) {
            switched = true;
            break;
        }
    }
    EXPECT_TRUE(switched);
    EXPECT_EQ(pins_for("127.0.0.1:2102"), 1u);
}

// The server offers TLS 1.2 only, which has the number 0x0303 on the wire. A refused connection
// must not leave a pin behind, or a later proper connection would be compared with it.
TEST_F(SServerTest, Tls12IsRefused) {
    auto server = start_s_server(serving("plc", "-tls1_2"));
    ASSERT_TRUE(server);
    auto link = open_via_s_server(server->port, 2103);
    ASSERT_FALSE(link);
    EXPECT_EQ(to_string(link.error()), "tls error: the PLC chose TLS version 0x0303; only TLS 1.3 is accepted");
    EXPECT_EQ(pins_for("127.0.0.1:2103"), 0u);
}

TEST_F(SServerTest, AChangedCertificateIsRefused) {
    {
        // The first connection to an unknown key stores the pin. The block then lets go of this
        // server before the second one starts.
        auto first = start_s_server(serving("plc", "-tls1_3"));
        ASSERT_TRUE(first);
        auto link = open_via_s_server(first->port, 2104);
        ASSERT_TRUE(link) << to_string(link.error());
    }
    // Listens on another port with the other certificate, but the same pin port makes it look like
    // the same PLC with a new certificate.
    auto second = start_s_server(serving("other", "-tls1_3"));
    ASSERT_TRUE(second);
    auto link = open_via_s_server(second->port, 2104);
    ASSERT_FALSE(link);
    const std::string text = to_string(link.error());
    EXPECT_EQ(text.rfind("tls error: certificate fingerprint changed for 127.0.0.1:2104: pinned ", 0), 0u) << text;
}

// ---------------------------------------------------------------------------------------------
// Pure pieces

TEST(SiemensPlusAddress, AccessStrings) {
    // With an address set, the string must parse to it and the error text is ignored; without one,
    // the error must match exactly.
    struct Case {
        const char* text;
        std::optional<ItemAddress> address;
        const char* error = "";
    };
    // Spaces around a field and a leading plus are accepted, and an area without LIDs is valid.
    // FFFFFFFF is the largest area, so 100000000 is refused instead of wrapping to 0. An empty
    // last field is an error, and a blank string counts as no access string at all.
    const Case cases[] = {
        {" 8a0e0001 . a ", ItemAddress{0, 0x8A0E0001, 0x9F6, {0xA}}},
        {"52.5", ItemAddress{0, 0x52, 0xE98, {5}}},
        {"50", ItemAddress{0, 0x50, 0xE98, {}}},
        {"55.+1", ItemAddress{0, 0x55, 0x9F6, {1}}},
        {"FFFFFFFF.0", ItemAddress{0, 0xFFFFFFFF, 0x9F6, {0}}},
        {"8A0E0001.", std::nullopt, "SimPlusAccessString 8A0E0001.: protocol error: invalid hex field '' in access string"},
        {"1. x", std::nullopt, "SimPlusAccessString 1. x: protocol error: invalid hex field ' x' in access string"},
        {"100000000", std::nullopt, "SimPlusAccessString 100000000: protocol error: invalid hex field '100000000' in access string"},
        {"  ", std::nullopt, "no SimPlusAccessString (addressing by symbol name is not supported yet)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto a = plus_parse_access_string(c.text);
        if (c.address) {
            ASSERT_TRUE(a) << a.error();
            EXPECT_EQ(*a, *c.address);
        } else {
            ASSERT_FALSE(a);
            EXPECT_EQ(a.error(), c.error);
        }
    }
}

TEST(SiemensPlusWrite, ValuesByType) {
    struct Case {
        EDataType type;
        nlohmann::json value;
        const char* bytes;  // the written PValue, or the refusal text
    };
    // The limits are tried from both sides: SInt takes -128 but refuses 128, and LInt refuses
    // 18446744073709551615 instead of wrapping it to -1. The largest ULInt fills nine bytes, eight
    // with 7 bits each and a last one with 8. A string's length counts UTF-8 bytes, so two
    // characters can give 3, and the number 5 is written as the text "5".
    const Case cases[] = {
        {EDataType::Bool, 1, "00 01 01"},
        {EDataType::Int, true, "00 07 00 01"},
        {EDataType::DInt, "12", "00 08 0C"},
        {EDataType::SInt, -128, "00 06 80"},
        {EDataType::SInt, 128, "value 128 is out of range for SInt (-128 to 127)"},
        {EDataType::ULInt, 18446744073709551615ULL, "00 05 FF FF FF FF FF FF FF FF FF"},
        {EDataType::LWord, -1, "value -1 is out of range for LWord (0 to 18446744073709551615)"},
        {EDataType::LInt, 18446744073709551615ULL, "value 18446744073709551615 is out of range for LInt (-9223372036854775808 to 9223372036854775807)"},
        {EDataType::DWord, 4294967295LL, "00 0C FF FF FF FF"},
        {EDataType::UDInt, 4294967296LL, "value 4294967296 is out of range for UDInt (0 to 4294967295)"},
        {EDataType::LReal, "2.5", "00 0F 40 04 00 00 00 00 00 00"},
        {EDataType::Real, "x", "cannot write \"x\" as a number"},
        {EDataType::WString, "\u00e9a", "00 15 03 C3 A9 61"},
        {EDataType::WString, 5, "00 15 01 35"},
        {EDataType::Variant, 5, "cannot build write value of type Variant from JSON"},
        {EDataType::Struct, 5, "cannot build write value of type Struct from JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const auto type = static_cast<std::uint8_t>(c.type);
        auto v = s7plus_write_scalar(c.value, type);
        // A refusal is compared as text, so a case that expected bytes fails here too, with the
        // reason shown.
        if (!v) {
            EXPECT_EQ(to_string(v.error()), std::string("protocol error: ") + c.bytes);
            continue;
        }
        ByteWriter w;
        // Written out through the same encoder as a real value, so the comparison covers the flags
        // and type bytes as well as the payload.
        s7p_write_pvalue(w, PValue{std::nullopt, *v, EDataTypeFlags::None, type});
        EXPECT_EQ(w.data(), hex(c.bytes));
    }
}

TEST(SiemensPlusSystem, Descriptor) {
    const auto& sys = siemens_plus_system();
    EXPECT_EQ(sys.io_type(), "Siemens S7 Plus");
    EXPECT_EQ(sys.kind(), IoKind::Plc);
    EXPECT_EQ(sys.settings_view_id(), "io.siemensplus.settings");
    EXPECT_EQ(sys.supported_comm_types(), std::vector<CommType>{CommType::TcpClient});
    auto settings = sys.default_settings();
    // Compared as parsed JSON, so the order of the keys does not matter.
    EXPECT_EQ(settings.settings(), nlohmann::json::parse(R"({"commType":"TcpClient","commNetHostname":"","commNetPort":102})"));
    auto fields = sys.settings_fields();
    ASSERT_EQ(fields.size(), 1u);
    EXPECT_EQ(fields[0].key, "timeoutMs");
    auto vars = sys.variable_fields();
    ASSERT_EQ(vars.size(), 2u);
    EXPECT_EQ(vars[0].key, "SimPlusAccessString");
    EXPECT_EQ(vars[0].label, "Access string");
    EXPECT_EQ(vars[1].label, "Symbol name");
    IoConfig c;
    // With no setting the reply timeout is one second. An explicit 0 does not mean an instant
    // timeout but none at all, given as nullopt.
    EXPECT_EQ(sys.reply_timeout(c), std::chrono::milliseconds(1000));
    c.settings = {{"timeoutMs", 0}};
    EXPECT_EQ(sys.reply_timeout(c), std::nullopt);
    EXPECT_FALSE(sys.keep_comm_on_timeout(c));
    EXPECT_FALSE(sys.create_server(c, nullptr));
}

}  // namespace
}  // namespace wb::io::siemens_plus
