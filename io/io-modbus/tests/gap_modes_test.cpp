// Both planning methods (gap merging on and off) must read every variable whole: a client with
// "optimizeGaps" false once decoded its bit variables out of spans that did not hold them.

#include "modbus_poller.hpp"
#include "modbus_session.hpp"
#include "support.hpp"

#include "wirebench/comm/virtual_link.hpp"
#include "wirebench/io/modbus/system.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

namespace wb::io::modbus {
namespace {

using test::find_value;
using test::var;
using test::write_request;
using testing::run_task;

// Runs one table of variables and values through three checks, each with gap merging off and on.
// The first looks only at the planned spans and needs no connection. The second puts the values
// into the simulator and polls them through a client session; the third writes them through the
// session and reads the simulator's memory. Client and simulator share one configuration and talk
// over an in-memory link. Each direction therefore bypasses the client on one side, so that a
// failure points to one path.
struct Expect {
    VariableDef def;
    nlohmann::json value;
};

// A set of variables that are planned together. The name only labels failures, but the variable
// names must be unique within a case, because values are looked up by them.
struct GapCase {
    const char* name;
    std::vector<Expect> vars;
};

Expect expect(VariableDef def, nlohmann::json value) { return Expect{std::move(def), std::move(value)}; }

// The positions are chosen around byte limits. Coils 3, 5 and 7 share byte 0, 8 starts byte 1, and
// 999 lies far off in byte 124. The word at coil 20 covers the bits 20 to 35, so it begins in the
// middle of byte 2 and ends in byte 4.
const std::vector<GapCase>& gap_cases() {
    static const std::vector<GapCase> cases = {
        {"coils in one byte, the next byte and far away",
         {expect(var("c3", "Bool", 1, "Coil", "3"), true), expect(var("c5", "Bool", 1, "Coil", "5"), false),
          expect(var("c7", "Bool", 1, "Coil", "7"), true), expect(var("c8", "Bool", 1, "Coil", "8"), true),
          expect(var("c17", "Bool", 1, "Coil", "17"), true), expect(var("c999", "Bool", 1, "Coil", "999"), true)}},
        {"words over coils, across byte boundaries",
         {expect(var("w0", "UInt16 LittleEndian", 16, "Coil", "0"), 0xA55A),
          expect(var("w20", "UInt16 LittleEndian", 16, "Coil", "20"), 0x1234),
          expect(var("w45", "Int32 LittleEndian", 32, "Coil", "45"), -5),
          expect(var("c90", "Bool", 1, "Coil", "90"), true)}},
        {"discrete inputs",
         {expect(var("d0", "Bool", 1, "DiscreteInput", "0"), true),
          expect(var("d14", "Bool", 1, "DiscreteInput", "14"), true),
          expect(var("d15", "Bool", 1, "DiscreteInput", "15"), false),
          expect(var("d300", "Bool", 1, "DiscreteInput", "300"), true),
          expect(var("d301", "UInt16 LittleEndian", 16, "DiscreteInput", "301"), 0x8001)}},
        {"holding registers",
         {expect(var("h0", "Int16 LittleEndian", 16, "HoldingRegister", "0"), -2),
          expect(var("h1", "UInt16 LittleEndian", 16, "HoldingRegister", "1"), 513),
          expect(var("h40", "Int32 LittleEndian", 32, "HoldingRegister", "40"), 70000),
          expect(var("h200", "UTF-8", 48, "HoldingRegister", "200"), "abc")}},
        {"bits inside registers",
         {expect(var("b0", "Bool", 1, "HoldingRegister", "10", "0"), true),
          expect(var("b7", "Bool", 1, "HoldingRegister", "10", "7"), false),
          expect(var("b8", "Bool", 1, "HoldingRegister", "10", "8"), true),
          expect(var("b15", "Bool", 1, "HoldingRegister", "10", "15"), true),
          expect(var("b100", "Bool", 1, "HoldingRegister", "100", "9"), true)}},
        {"every area of two units at once",
         {expect(var("u1c", "Bool", 1, "Coil", "12", "", "1"), true),
          expect(var("u2c", "Bool", 1, "Coil", "12", "", "2"), true),
          expect(var("u1d", "Bool", 1, "DiscreteInput", "33", "", "1"), true),
          expect(var("u1r", "Int16 LittleEndian", 16, "HoldingRegister", "5", "", "1"), 7),
          expect(var("u1b", "Bool", 1, "HoldingRegister", "6", "3", "1"), true)}},
    };
    return cases;
}

// The flag is the only thing that differs between the two runs of a case, so a difference in
// results comes from the planning method.
IoConfig config_of(const GapCase& c, bool optimize) {
    IoConfig config;
    config.comm_type = CommType::TcpServer;
    config.settings["optimizeGaps"] = optimize;
    for (const auto& e : c.vars) config.variables.push_back(e.def);
    return config;
}

// No span of either method leaves a variable's bits outside it.
TEST(ModbusGapModesTest, EverySpanCoversItsVariables) {
    for (const auto& c : gap_cases()) {
        for (bool optimize : {false, true}) {
            auto parsed = modbus_parse_address(config_of(c, optimize).variables, 1);
            ASSERT_TRUE(parsed.errors.empty()) << c.name;
            // Only the plan is built here; nothing is sent.
            auto poller = modbus_poller_new(parsed.addresses, optimize, false, {});
            const auto& vars = poller.core().variables();
            for (const auto& span : poller.spans()) {
                for (const auto& it : span.items) {
                    // Span items refer to variables by their index in the poller's own list, not
                    // by their place in the case.
                    const auto& v = vars[it.var_index];
                    // The first byte after the variable, with a started byte counted as whole. A
                    // 16-bit value that begins at bit 4 takes (4 + 16 + 7) / 8 = 3 bytes, where 16
                    // / 8 = 2 would miss its last four bits. The bit offset is widened first so
                    // that the sum is done in 64 bits.
                    const std::uint64_t end = it.offset + (std::uint64_t{it.bit} + v.size_in_bits + 7) / 8;
                    EXPECT_GE(it.offset, span.start) << c.name << " optimize " << optimize << " " << v.name;
                    // Both ends are exclusive, so a variable may finish exactly where its span
                    // does.
                    EXPECT_LE(end, span.start + span.length) << c.name << " optimize " << optimize << " " << v.name;
                }
            }
        }
    }
}

// Our client polls our simulator, with the values put into the simulator's memory directly so
// that only the client's read path is tried.
TEST(ModbusGapModesTest, EveryVariableDecodesAgainstTheSimulator) {
    for (const auto& c : gap_cases()) {
        for (bool optimize : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (optimize ? ", optimizeGaps true" : ", optimizeGaps false"));
            const IoConfig config = config_of(c, optimize);
            auto server = modbus_system().create_server(config, request_log_new());
            ASSERT_TRUE(server.has_value());
            // The values are stored before the simulator starts to serve, so the first poll
            // already finds them. This also fills the discrete inputs, which a client could not
            // write.
            for (const auto& e : c.vars) {
                auto w = (*server)->write_value(write_request(e.def.name, e.value));
                ASSERT_TRUE(w.has_value()) << e.def.name;
            }
            std::vector<ValueUpdate> values;
            run_task([&]() -> Task<void> {
                auto [ours, theirs] = virtual_pair();
                auto served = (*server)->serve(std::move(theirs), true);
                auto ex = co_await boost::asio::this_coro::executor;
                // The simulator runs beside the client on the same executor. Awaiting it here
                // instead would hold up this coroutine before the client could open its session.
                boost::asio::co_spawn(ex, std::move(served), boost::asio::detached);
                auto opened = co_await modbus_system().open_session(std::move(ours), config);
                CO_ASSERT_TRUE(opened.has_value());
                // Kept outside the coroutine, so the checks below run after the link is gone.
                values = co_await (*opened)->poll();
            });
            // One update per variable: together with the lookup by name below, this rules out both
            // missing and surplus entries.
            ASSERT_EQ(values.size(), c.vars.size());
            for (const auto& e : c.vars) {
                const ValueUpdate* v = find_value(values, e.def.name);
                ASSERT_NE(v, nullptr) << e.def.name;
                // Checked before the value so that a failed read shows its error text and not just
                // a wrong value.
                EXPECT_TRUE(v->ok) << e.def.name << ": " << v->error;
                EXPECT_EQ(v->value, e.value) << e.def.name;
            }
        }
    }
}

// The same plan cuts the client's write requests: into an empty simulator, every writable
// variable lands whole.
TEST(ModbusGapModesTest, EveryVariableIsWrittenWholeIntoTheSimulator) {
    for (const auto& c : gap_cases()) {
        for (bool optimize : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (optimize ? ", optimizeGaps true" : ", optimizeGaps false"));
            const IoConfig config = config_of(c, optimize);
            // A new simulator for each run, so a value written with one planning method cannot
            // hide a failure of the other.
            auto server = modbus_system().create_server(config, request_log_new());
            ASSERT_TRUE(server.has_value());
            std::vector<WriteRequest> writes;
            // Discrete inputs are read-only for a Modbus client. In the case made of them alone
            // the list stays empty, and the session is given nothing to write.
            for (const auto& e : c.vars)
                if (e.def.parameters.at("ModbusArea") != "DiscreteInput")
                    writes.push_back(write_request(e.def.name, e.value));
            run_task([&]() -> Task<void> {
                auto [ours, theirs] = virtual_pair();
                auto served = (*server)->serve(std::move(theirs), true);
                auto ex = co_await boost::asio::this_coro::executor;
                boost::asio::co_spawn(ex, std::move(served), boost::asio::detached);
                auto opened = co_await modbus_system().open_session(std::move(ours), config);
                CO_ASSERT_TRUE(opened.has_value());
                // All writes go in one call, so the plan decides how neighbouring variables are
                // grouped. Bits that share a register or a byte must not overwrite each other.
                auto w = co_await (*opened)->write_values(writes);
                CO_ASSERT_TRUE(w.has_value());
            });
            // Read straight from the simulator and not polled through the client, so a matching
            // mistake in the client's read path cannot cover up a wrong write.
            const auto stored = (*server)->read_values();
            // Goes through the requests and not through the case, since the variables left out
            // above were never written.
            for (const auto& w : writes) {
                const ValueUpdate* v = find_value(stored, w.name);
                ASSERT_NE(v, nullptr) << w.name;
                EXPECT_EQ(v->value, w.value) << w.name;
            }
        }
    }
}

}  // namespace
}  // namespace wb::io::modbus
