// Interoperability with Modbus programs written by others: our client against libmodbus and
// pymodbus slaves, and their masters against our simulator, over TCP, UDP and serial lines (RTU
// and ASCII on socat pseudo-terminal pairs).

#include "support.hpp"

#include "wirebench/comm/serial.hpp"
#include "wirebench/comm/tcp.hpp"
#include "wirebench/comm/udp.hpp"
#include "wirebench/core/deadline.hpp"
#include "wirebench/io/modbus/system.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/eventually.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/peer.hpp"

#include <gtest/gtest.h>

#include <future>

namespace wb::io::modbus::test {
namespace {

using namespace std::chrono_literals;
using testing::run_task;

struct Peer {
    std::string program;    // "libmodbus" or "pymodbus"
    std::string transport;  // "tcp", "udp", "rtu", "ascii"
};

std::string peer_name(const ::testing::TestParamInfo<Peer>& info) {
    return info.param.program + "_" + info.param.transport;
}

bool serial(const std::string& transport) { return transport == "rtu" || transport == "ascii"; }

// Why a peer cannot run on this machine, or nothing when it can.
std::optional<std::string> missing(const Peer& peer) {
    if (serial(peer.transport) && !wb::testing::have_program("socat")) return "socat is not installed";
#ifndef WB_LIBMODBUS_SERVER
    if (peer.program == "libmodbus") return "libmodbus was not found when this test was built";
#endif
    if (peer.program == "pymodbus" && !pymodbus_python()) return "Python with pymodbus is not installed";
    return std::nullopt;
}

// A peer slave with its memory dump: started on loopback or on the far end of a pty pair.
class PeerServer {
public:
    PeerServer(const Peer& peer, const TempDir& dir) : dump_(dir / "dump") {
        std::vector<std::string> argv;
        if (peer.program == "libmodbus") {
#ifdef WB_LIBMODBUS_SERVER
            argv.push_back(WB_LIBMODBUS_SERVER);
#endif
        } else {
            argv = {*pymodbus_python(), peer_script("pymodbus_server.py")};
        }
        const std::string ready = (dir / "ready").string();
        if (serial(peer.transport)) {
            pty_.emplace();
            if (!pty_->ready()) return;
            argv.push_back(peer.transport);
            argv.push_back(pty_->b());
            if (peer.program == "libmodbus") argv.push_back("1");
            argv.push_back(ready);
        } else {
            argv.push_back(peer.transport);
            argv.push_back(ready);
        }
        argv.push_back(dump_.string());
        process_ = wb::testing::ChildProcess(argv);
        auto text = wait_for_file(ready);
        if (!text) return;
        if (!serial(peer.transport)) port_ = static_cast<std::uint16_t>(std::stoi(*text));
        ready_ = true;
    }
    bool ready() const { return ready_; }
    std::uint16_t port() const { return port_; }
    std::string our_end() const { return pty_ ? pty_->a() : std::string(); }
    Dump dump() const { return parse_dump(testing::read_text(dump_)); }

private:
    std::filesystem::path dump_;
    std::optional<PtyPair> pty_;
    wb::testing::ChildProcess process_;
    std::uint16_t port_ = 0;
    bool ready_ = false;
};

nlohmann::json transport_settings(const std::string& host, std::uint16_t port) {
    nlohmann::json c = nlohmann::json::object();
    c["hostname"] = host;
    c["port"] = port;
    return c;
}

// Our client, opened as the host opens it: the link wrapped in the reply deadline.
Task<SessionResult<IoSessionPtr>> open_client(const std::string& transport, std::uint16_t port,
                                              const std::string& device, IoConfig config) {
    const Duration timeout = 2s;
    if (transport == "tcp") {
        config.comm_type = CommType::TcpClient;
        auto connector = tcp_client_factory().create_connector(transport_settings("127.0.0.1", port), CommLog::make());
        if (!connector) co_return fail(connector.error());
        auto link = co_await (*connector)->connect();
        if (!link) co_return fail(link.error());
        CommPtr wrapped = std::make_unique<DeadlineComm>(std::move(*link), timeout, false);
        co_return co_await modbus_system().open_session(std::move(wrapped), config);
    }
    if (transport == "udp") {
        config.comm_type = CommType::Udp;
        config.connection = transport_settings("127.0.0.1", port);
        auto connector = comm::udp_factory().create_connector(config.connection, CommLog::make());
        if (!connector) co_return fail(connector.error());
        auto datagram = co_await (*connector)->open_datagram();
        if (!datagram) co_return fail(datagram.error());
        co_return co_await modbus_system().open_datagram_session(std::move(*datagram), config);
    }
    config.comm_type = CommType::Serial;
    config.settings["commSerialType"] = transport == "ascii" ? "Ascii" : "Rtu";
    nlohmann::json line = nlohmann::json::object();
    line["port"] = device;
    line["baudRate"] = 115200;
    auto connector = comm::serial_factory().create_connector(line, CommLog::make());
    if (!connector) co_return fail(connector.error());
    auto link = co_await (*connector)->connect();
    if (!link) co_return fail(link.error());
    CommPtr wrapped = std::make_unique<DeadlineComm>(std::move(*link), timeout, true);
    co_return co_await modbus_system().open_session(std::move(wrapped), config);
}

std::vector<VariableDef> client_variables() {
    return {
        var("di0", "Bool", 1, "DiscreteInput", "0"),
        var("di1", "Bool", 1, "DiscreteInput", "1"),
        var("di3", "Bool", 1, "DiscreteInput", "3"),
        var("ir2", "UInt16 LittleEndian", 16, "InputRegister", "2"),
        var("c0", "Bool", 1, "Coil", "0"),
        var("c3", "Bool", 1, "Coil", "3"),
        var("hr10", "UInt16 LittleEndian", 16, "HoldingRegister", "10"),
        var("hr20b3", "Bool", 1, "HoldingRegister", "20", "3"),
        var("hr20hi", "UInt8", 8, "HoldingRegister", "20", "8"),
        var("hr30", "Int32 LittleEndian", 32, "HoldingRegister", "30"),
        var("text", "UTF-8", 64, "HoldingRegister", "40"),
        var("f50", "Single LittleEndian", 32, "HoldingRegister", "50"),
        var("beyond", "UInt16 LittleEndian", 16, "HoldingRegister", "1000"),
    };
}

class ClientInteropTest : public ::testing::TestWithParam<Peer> {};

TEST_P(ClientInteropTest, ReadsAndWritesEveryAreaOfThePeer) {
    if (auto why = missing(GetParam())) WB_MISSING_PEER(*why);
    TempDir dir;
    PeerServer peer(GetParam(), dir);
    ASSERT_TRUE(peer.ready()) << "the peer did not start";

    IoConfig config;
    config.variables = client_variables();
    const std::string transport = GetParam().transport;
    run_task([&]() -> Task<void> {
        auto opened = co_await open_client(transport, peer.port(), peer.our_end(), config);
        CO_ASSERT_TRUE(opened.has_value());
        IoSession& s = **opened;

        auto first = co_await s.poll();
        CO_ASSERT_EQ(first.size(), 13u);
        EXPECT_EQ(find_value(first, "di0")->value, true);
        EXPECT_EQ(find_value(first, "di1")->value, false);
        EXPECT_EQ(find_value(first, "di3")->value, true);
        EXPECT_EQ(find_value(first, "ir2")->value, 0x1002);
        EXPECT_EQ(find_value(first, "c3")->value, false);
        EXPECT_EQ(find_value(first, "hr10")->value, 0);
        const ValueUpdate* beyond = find_value(first, "beyond");
        EXPECT_FALSE(beyond->ok);
        EXPECT_EQ(beyond->error, "modbus exception 0x02: ILLEGAL DATA ADDRESS");

        std::vector<WriteRequest> writes = {
            write_request("c3", true),        write_request("hr10", 0x1234),   write_request("hr20b3", true),
            write_request("hr20hi", 0xAB),    write_request("hr30", -100000), write_request("text", "Hi!"),
            write_request("f50", 1.5),
        };
        auto written = co_await s.write_values(writes);
        CO_ASSERT_TRUE(written.has_value());

        // Discrete inputs cannot be written: refused before anything is sent.
        std::vector<WriteRequest> refused_write = {write_request("di0", false)};
        auto refused = co_await s.write_values(refused_write);
        CO_ASSERT_FALSE(refused.has_value());
        CO_ASSERT_TRUE(refused.error().failures() != nullptr);
        EXPECT_EQ(refused.error().failures()->failures.at(0).message,
                  "DiscreteInput is read-only: Modbus has no request that writes discrete inputs or input registers");

        auto second = co_await s.poll();
        EXPECT_EQ(find_value(second, "c3")->value, true);
        EXPECT_EQ(find_value(second, "c0")->value, false);
        EXPECT_EQ(find_value(second, "hr10")->value, 0x1234);
        EXPECT_EQ(find_value(second, "hr20b3")->value, true);
        EXPECT_EQ(find_value(second, "hr20hi")->value, 0xAB);
        EXPECT_EQ(find_value(second, "hr30")->value, -100000);
        EXPECT_EQ(find_value(second, "text")->value, "Hi!");
        EXPECT_EQ(find_value(second, "f50")->value, 1.5);
        EXPECT_EQ(find_value(second, "di0")->value, true);
    });

    // What the peer itself holds: registers are sent high byte first, and a value in the memory
    // image starts at the low byte of its first register.
    const Dump d = peer.dump();
    ASSERT_GE(d.registers.size(), 52u);
    EXPECT_EQ(d.coils.substr(0, 8), "00010000");
    EXPECT_EQ(d.registers[10], 0x1234);
    EXPECT_EQ(d.registers[20], 0xAB08);
    EXPECT_EQ(d.registers[30], 0x7960);  // -100000 = 0xFFFE7960, low half first
    EXPECT_EQ(d.registers[31], 0xFFFE);
    EXPECT_EQ(d.registers[40], 0x6948);  // 'H' in the low byte, 'i' in the high byte
    EXPECT_EQ(d.registers[41], 0x0021);
    EXPECT_EQ(d.registers[50], 0x0000);  // 1.5f = 0x3FC00000
    EXPECT_EQ(d.registers[51], 0x3FC0);
}

INSTANTIATE_TEST_SUITE_P(Peers, ClientInteropTest,
                         ::testing::Values(Peer{"libmodbus", "tcp"}, Peer{"libmodbus", "rtu"}, Peer{"pymodbus", "tcp"},
                                           Peer{"pymodbus", "udp"}, Peer{"pymodbus", "rtu"},
                                           Peer{"pymodbus", "ascii"}),
                         peer_name);

// --- Peer masters against our simulator ------------------------------------------------------

// Our simulator, served on its own thread: a TCP listener accepting any number of clients, or one
// end of a pty pair.
class ServedSimulator {
public:
    // `variables` empty: the set the peer tests below read and write.
    explicit ServedSimulator(const std::string& transport, std::vector<VariableDef> variables = {}) {
        IoConfig config;
        // Units: TCP masters address unit 1 explicitly, serial masters by default.
        const std::string slave = serial(transport) ? "" : "1";
        if (!variables.empty()) config.variables = std::move(variables);
        else config.variables = {
            var("di0", "Bool", 1, "DiscreteInput", "0", "", slave),
            var("di3", "Bool", 1, "DiscreteInput", "3", "", slave),
            var("ir2", "UInt16 LittleEndian", 16, "InputRegister", "2", "", slave),
            var("c3", "Bool", 1, "Coil", "3", "", slave),
            var("c10", "Bool", 1, "Coil", "10", "", slave),
            var("hr10", "UInt16 LittleEndian", 16, "HoldingRegister", "10", "", slave),
            var("hr11", "UInt16 LittleEndian", 16, "HoldingRegister", "11", "", slave),
            var("hr20b3", "Bool", 1, "HoldingRegister", "20", "3", slave),
            var("hr20hi", "UInt8", 8, "HoldingRegister", "20", "8", slave),
            var("hr30", "UInt16 LittleEndian", 16, "HoldingRegister", "30", "", slave),
            var("text", "UTF-8", 32, "HoldingRegister", "40", "", slave),
        };
        if (serial(transport)) {
            config.comm_type = CommType::Serial;
            config.settings["commSerialType"] = transport == "ascii" ? "Ascii" : "Rtu";
        } else {
            config.comm_type = CommType::TcpServer;
        }
        log = request_log_new();
        auto created = modbus_system().create_server(config, log);
        if (!created) return;
        server = *created;

        std::promise<std::uint16_t> bound;
        auto bound_port = bound.get_future();
        if (serial(transport)) {
            pty.emplace();
            if (!pty->ready()) return;
            nlohmann::json line = nlohmann::json::object();
            line["port"] = pty->b();
            line["baudRate"] = 115200;
            auto connector = comm::serial_factory().create_connector(line, CommLog::make());
            if (!connector) return;
            std::shared_ptr<CommConnector> shared(std::move(*connector));
            runtime.spawn([this, shared, &bound]() -> Task<void> {
                auto link = co_await shared->connect();
                bound.set_value(0);
                if (link) co_await server->serve(std::move(*link), false);
            });
        } else {
            runtime.spawn([this, &bound]() -> Task<void> {
                auto listener = co_await CommTcpServerConnector::bind(0, CommLog::make());
                if (!listener) {
                    bound.set_value(0);
                    co_return;
                }
                bound.set_value((*listener)->port());
                for (;;) {
                    auto client = co_await (*listener)->accept();
                    if (!client) co_return;
                    auto shared = std::make_shared<CommPtr>(std::move(*client));
                    std::function<Task<void>()> serve_client = [this, shared]() -> Task<void> {
                        co_await server->serve(std::move(*shared), false);
                    };
                    runtime.spawn(std::move(serve_client));
                }
            });
        }
        port = bound_port.get();
        ready = serial(transport) || this->port != 0;
    }

    std::shared_ptr<RequestLog> log;
    DeviceServerPtr server;
    std::optional<PtyPair> pty;
    std::uint16_t port = 0;
    bool ready = false;
    Runtime runtime;  // last: stops before the rest goes
};

// The command line of a peer master, without its transport and operations.
std::vector<std::string> master_argv(const Peer& peer) {
    std::vector<std::string> argv;
    if (peer.program == "libmodbus") {
#ifdef WB_LIBMODBUS_CLIENT
        argv.push_back(WB_LIBMODBUS_CLIENT);
#endif
    } else {
        argv = {*pymodbus_python(), peer_script("pymodbus_client.py")};
    }
    return argv;
}

class SimulatorInteropTest : public ::testing::TestWithParam<Peer> {};

TEST_P(SimulatorInteropTest, PeerMasterReadsAndWritesOurSimulator) {
    const Peer& peer = GetParam();
    if (auto why = missing(peer)) WB_MISSING_PEER(*why);
    ServedSimulator sim(peer.transport);
    ASSERT_TRUE(sim.ready);
    ASSERT_TRUE(sim.server->write_value(write_request("di0", true)).has_value());
    ASSERT_TRUE(sim.server->write_value(write_request("di3", true)).has_value());
    ASSERT_TRUE(sim.server->write_value(write_request("ir2", 0x1002)).has_value());
    ASSERT_TRUE(sim.server->write_value(write_request("hr10", 7)).has_value());

    std::vector<std::string> argv = master_argv(peer);
    argv.push_back(peer.transport);
    if (serial(peer.transport)) {
        argv.push_back(sim.pty->a());
    } else {
        argv.push_back("127.0.0.1");
        argv.push_back(std::to_string(sim.port));
        argv.push_back("slave:1");
    }
    const std::vector<std::string> ops = {
        "r2:0:4", "r4:2:1", "r3:10:1", "w16:10:1234,abcd", "w5:3:1", "w15:8:101", "w6:20:ab08",
        "w22:30:ff00:0012", "w23:10:2:40:6948,0021", "r1:0:16", "r3:0:126",
    };
    argv.insert(argv.end(), ops.begin(), ops.end());
    auto lines = run_lines(argv);
    if (!serial(peer.transport)) lines.erase(lines.begin());  // the answer to slave:1

    const std::vector<std::string> expected = {
        "ok 1 0 0 1", "ok 1002", "ok 0007", "ok", "ok", "ok", "ok", "ok", "ok 1234 abcd",
        "ok 0 0 0 1 0 0 0 0 1 0 1 0 0 0 0 0",
        // libmodbus refuses to ask for 126 registers itself; pymodbus asks and gets exception 3.
        peer.program == "libmodbus" ? "err Too many data" : "exc 3",
    };
    EXPECT_EQ(lines, expected);

    // The simulator's own view of what the master wrote.
    auto values = sim.server->read_values();
    EXPECT_EQ(find_value(values, "hr10")->value, 0x1234);
    EXPECT_EQ(find_value(values, "hr11")->value, 0xABCD);
    EXPECT_EQ(find_value(values, "c3")->value, true);
    EXPECT_EQ(find_value(values, "c10")->value, true);
    EXPECT_EQ(find_value(values, "hr20b3")->value, true);
    EXPECT_EQ(find_value(values, "hr20hi")->value, 0xAB);
    EXPECT_EQ(find_value(values, "hr30")->value, 0x0012);
    EXPECT_EQ(find_value(values, "text")->value, "Hi!");
    // Every request the master sent was served and counted. A row is recorded just after its
    // answer is written, so the last one may land after the master has read it and gone.
    const std::uint64_t sent = peer.program == "libmodbus" ? 10u : 11u;
    EXPECT_TRUE(sim.runtime.run(wb::testing::eventually([&] { return sim.log->requests.load() >= sent; })));
    EXPECT_EQ(sim.log->requests.load(), sent);
}

INSTANTIATE_TEST_SUITE_P(Peers, SimulatorInteropTest,
                         ::testing::Values(Peer{"libmodbus", "tcp"}, Peer{"libmodbus", "rtu"}, Peer{"pymodbus", "tcp"},
                                           Peer{"pymodbus", "rtu"}, Peer{"pymodbus", "ascii"}),
                         peer_name);

// --- A new variable's default type -----------------------------------------------------------

// A variable as the page makes it: the type is the one the driver names for its area.
VariableDef new_variable(std::string name, std::string area, std::string address) {
    TextMap params{{"ModbusArea", area}};
    const auto t = modbus_system().new_variable_type_for(params);
    EXPECT_TRUE(t.has_value());
    VariableDef v = var(std::move(name), t ? t->type_name : "", t ? t->size_in_bits : 0, std::move(area), std::move(address));
    v.write = true;
    return v;
}

class DefaultTypeInteropTest : public ::testing::TestWithParam<Peer> {};

// 1234 written from a new holding-register variable of our simulator is what a plain master
// reads (0x04D2, not 0xD204), and 1234 a master writes by function 6 is what the variable shows.
TEST_P(DefaultTypeInteropTest, APlainMasterAndANewSimulatorVariableAgreeOnTheRegister) {
    const Peer& peer = GetParam();
    if (auto why = missing(peer)) WB_MISSING_PEER(*why);
    std::vector<VariableDef> variables = {new_variable("hr5", "HoldingRegister", "5"),
                                          new_variable("hr6", "HoldingRegister", "6"), new_variable("c2", "Coil", "2")};
    for (auto& v : variables) v.parameters["ModbusSlaveId"] = "1";
    ServedSimulator sim(peer.transport, variables);
    ASSERT_TRUE(sim.ready);
    ASSERT_TRUE(sim.server->write_value(write_request("hr5", 1234)).has_value());
    ASSERT_TRUE(sim.server->write_value(write_request("c2", true)).has_value());

    std::vector<std::string> argv = master_argv(peer);
    for (const char* a : {"tcp", "127.0.0.1"}) argv.push_back(a);
    argv.push_back(std::to_string(sim.port));
    for (const char* op : {"slave:1", "r3:5:1", "r1:2:1", "w6:6:04d2"}) argv.push_back(op);
    const std::vector<std::string> expected = {"ok", "ok 04d2", "ok 1", "ok"};
    EXPECT_EQ(run_lines(argv), expected);

    const auto values = sim.server->read_values();
    EXPECT_EQ(find_value(values, "hr5")->value, 1234);
    EXPECT_EQ(find_value(values, "hr6")->value, 1234);
    EXPECT_EQ(find_value(values, "c2")->value, true);
}

// Our client against a plain slave: a new input-register variable reads the register as the
// slave holds it, and 1234 written from a new holding-register variable lands as 1234.
TEST_P(DefaultTypeInteropTest, ANewClientVariableReadsAndWritesThePlainSlavesRegister) {
    const Peer& peer = GetParam();
    if (auto why = missing(peer)) WB_MISSING_PEER(*why);
    TempDir dir;
    PeerServer slave(peer, dir);
    ASSERT_TRUE(slave.ready()) << "the peer did not start";
    IoConfig config;
    config.variables = {new_variable("ir5", "InputRegister", "5"), new_variable("hr7", "HoldingRegister", "7")};
    run_task([&]() -> Task<void> {
        auto opened = co_await open_client(peer.transport, slave.port(), slave.our_end(), config);
        CO_ASSERT_TRUE(opened.has_value());
        IoSession& s = **opened;
        auto first = co_await s.poll();
        EXPECT_EQ(find_value(first, "ir5")->value, 0x1005);  // the slave's input register i holds 0x1000 + i
        std::vector<WriteRequest> writes = {write_request("hr7", 1234)};
        auto written = co_await s.write_values(writes);
        CO_ASSERT_TRUE(written.has_value());
        auto second = co_await s.poll();
        EXPECT_EQ(find_value(second, "hr7")->value, 1234);
    });
    const Dump d = slave.dump();
    ASSERT_GT(d.registers.size(), 7u);
    EXPECT_EQ(d.registers[7], 1234);
}

INSTANTIATE_TEST_SUITE_P(Peers, DefaultTypeInteropTest,
                         ::testing::Values(Peer{"libmodbus", "tcp"}, Peer{"pymodbus", "tcp"}), peer_name);

// libmodbus sends what no library call would: an unknown function code and a read beyond the
// protocol's limit.
TEST(SimulatorInteropTest, RefusesUnknownFunctionsAndOversizedReadsOfLibmodbus) {
#ifndef WB_LIBMODBUS_CLIENT
    WB_MISSING_PEER("libmodbus was not found when this test was built");
#else
    ServedSimulator sim("tcp");
    ASSERT_TRUE(sim.ready);
    auto lines = run_lines({WB_LIBMODBUS_CLIENT, "tcp", "127.0.0.1", std::to_string(sim.port), "raw:09",
                            "raw:030000007e", "raw:0300000002"});
    const std::vector<std::string> expected = {"exc 1", "exc 3", "ok 030400000000"};
    EXPECT_EQ(lines, expected);
    // The rows follow the answers: the last may land just after libmodbus has read it.
    EXPECT_TRUE(sim.runtime.run(wb::testing::eventually([&] { return sim.log->rows().size() >= 3; })));
    auto rows = sim.log->rows();
    ASSERT_EQ(rows.size(), 3u);
    // Newest first: the exceptions are logged with their kind.
    EXPECT_NE(std::find(rows[2].cells.begin(), rows[2].cells.end(), "IllegalFunction"), rows[2].cells.end());
    EXPECT_NE(std::find(rows[1].cells.begin(), rows[1].cells.end(), "IllegalDataValue"), rows[1].cells.end());
#endif
}

}  // namespace
}  // namespace wb::io::modbus::test
