// Our client against our simulator over real links: the driver conformance suite, CSP over
// loopback TCP, DF1 over a socat pseudo-terminal pair, and DF1 through a relay between two pty
// pairs that drops or corrupts the device's replies on the way.

#include "support.hpp"

#include "wirebench/comm/serial.hpp"
#include "wirebench/core/bytes.hpp"
#include "wirebench/comm/tcp.hpp"
#include "wirebench/core/deadline.hpp"
#include "wirebench/io/abx/codec.hpp"
#include "wirebench/io/abx/system.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/driver_conformance.hpp"
#include "wirebench/testing/links.hpp"
#include "wirebench/testing/peer.hpp"
#include "wirebench/testing/pty_pair.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/session_steps.hpp"
#include "wirebench/testing/tasks.hpp"
#include "wirebench/testing/temp_dir.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <thread>

namespace wb::io::abx {
namespace {

using namespace std::chrono_literals;
using test::var;
using test::write_request;
using testing::DriverCase;
using testing::poll_until;
using testing::PtyPair;
using testing::run_task;
using testing::spawn_serve;
using testing::Tasks;
using testing::value_of;

// The variables lie in different files and cover a word, a float, a single bit and a timer's
// sub-element. "broken" has no file number, so its address doesn't parse; the others must work
// beside it.
std::vector<VariableDef> plant() {
    return {var("sensor", "short", 16, "N7:5"), var("setpoint", "float", 32, "F8:1"), var("alarm", "Bool", 1, "B3:0/4"),
            var("acc", "short", 16, "T4:2.ACC"), var("broken", "short", 16, "N:3")};
}

// --- conformance ------------------------------------------------------------------------------

DriverCase abx_case(CommType transport, nlohmann::json settings) {
    IoConfig config;
    config.variables = plant();
    config.comm_type = transport;
    config.settings = std::move(settings);
    DriverCase c;
    // The rig builder copies the config because it is called after this function has returned.
    c.rig = [config] { return testing::simulator_rig(abx_system(), config); };
    c.input = write_request("sensor", 1234);
    c.output = write_request("setpoint", 2.5);
    // A variable whose address names no data table is never written.
    c.refused = write_request("broken", 5);
    // The part of the message behind the quoted address, so it doesn't depend on the address text.
    c.refusal = "is not a valid Slc500 data-table address";
    return c;
}

// Empty settings exercise the fallbacks: Slc500, no word swap.
DriverCase abx_csp() { return abx_case(CommType::TcpClient, nlohmann::json::object()); }
// Word swap only shows on values wider than one word, here the 32-bit "setpoint"; client and
// simulator get the same setting, so the value must survive both directions.
DriverCase abx_df1() { return abx_case(CommType::Serial, {{"df1Crc", true}, {"swapWords", true}}); }

WB_DRIVER_CONFORMANCE(AbxCsp, abx_csp);
WB_DRIVER_CONFORMANCE(AbxDf1, abx_df1);

// --- loopback TCP -----------------------------------------------------------------------------

TEST(AbxEndToEnd, CspOverLoopbackTcp) {
    IoConfig config;
    config.variables = plant();
    config.comm_type = CommType::TcpServer;
    config.settings["plcFamily"] = "MicroLogix";
    auto log = request_log_new();
    auto server = *abx_system().create_server(config, log);

    run_task([&]() -> Task<void> {
        const Executor ex = co_await boost::asio::this_coro::executor;
        // Port 0 lets the system choose a free port, which the client later reads from
        // listener->port(); a fixed number could collide with another process.
        auto bound = co_await CommTcpServerConnector::bind(0, CommLog::make());
        CO_ASSERT_TRUE(bound.has_value());
        // Shared ownership, because the accept callback below holds its own copy and the listener
        // has to live as long as that callback does.
        std::shared_ptr<CommTcpServerConnector> listener = std::move(*bound);
        Tasks clients;
        testing::serve_each_client(clients, ex, [listener] { return listener->accept(); }, server);

        nlohmann::json conn = nlohmann::json::object();
        conn["hostname"] = "127.0.0.1";
        conn["port"] = listener->port();
        auto link = co_await testing::connect_link(tcp_client_factory(), conn);
        CO_ASSERT_TRUE(link.has_value());
        // Client and server must agree on variables and family, so the client takes the server's
        // config and changes the link type alone.
        IoConfig client = config;
        client.comm_type = CommType::TcpClient;
        // The driver waits for replies through this wrapper. The last argument is false here and
        // true on the serial lines, matching what keep_comm_on_timeout answers for the two kinds
        // of link.
        CommPtr deadline = std::make_unique<DeadlineComm>(std::move(*link), 2s, false);
        auto opened = co_await abx_system().open_session(std::move(deadline), client);
        CO_ASSERT_TRUE(opened.has_value());
        IoSession& session = **opened;

        // These writes go straight into the simulator's tables without touching the wire, so the
        // values polled below can have come only from the device side.
        CO_ASSERT_TRUE(server->write_value(write_request("sensor", -7)).has_value());
        CO_ASSERT_TRUE(server->write_value(write_request("acc", 300)).has_value());
        EXPECT_TRUE(co_await poll_until(session, "sensor", -7));
        auto values = co_await session.poll();
        EXPECT_EQ(value_of(values, "acc"), 300);
        // Nothing has written B3 yet, and the simulator's tables start out filled with zeros.
        EXPECT_EQ(value_of(values, "alarm"), false);

        // A float and a single bit in one call, so both the whole-value and the bit form of a
        // write are used.
        std::vector<WriteRequest> writes = {write_request("setpoint", 12.25), write_request("alarm", true)};
        auto written = co_await session.write_values(std::move(writes));
        EXPECT_TRUE(written.has_value());
        const auto device = server->read_values();
        EXPECT_EQ(value_of(device, "setpoint"), 12.25);
        EXPECT_EQ(value_of(device, "alarm"), true);
        EXPECT_EQ(value_of(device, "sensor"), -7);  // the bit write kept its neighbours

        // Raw bytes into the memory image: word 5 of N7 is the sensor.
        const auto areas = session.memory();
        const auto n7 = std::find_if(areas.begin(), areas.end(), [](const MemoryArea& a) { return a.key == "N7"; });
        CO_ASSERT_TRUE(n7 != areas.end());
        std::vector<std::uint8_t> raw = {0x2A, 0x00};
        // The first argument is the area's position in the list from memory(), the second a byte
        // offset: word 5 * 2 = 10. The bytes 2A 00 are low byte first, 0x002A = 42.
        auto poked = co_await session.write_memory(static_cast<std::uint64_t>(n7 - areas.begin()), 10, std::move(raw));
        EXPECT_TRUE(poked.has_value());
        EXPECT_EQ(value_of(server->read_values(), "sensor"), 42);
        // A lower bound, because poll_until may poll more than once before the value appears.
        EXPECT_GE(log->requests.load(), 5u);
        // The serving tasks use the listener and the server, so they are stopped before those go
        // out of scope.
        co_await clients.stop();
    });
}

// --- serial lines ---------------------------------------------------------------------------

Task<CommResult<CommPtr>> open_serial(const std::string& port) {
    const auto& factory = comm::serial_factory();
    return testing::connect_link(factory, testing::serial_line(factory, "ABx", port, 115200));
}

IoConfig serial_config(std::int64_t timeout_ms) {
    IoConfig config;
    // Three different files, so no two variables can share one request. The fault test depends on
    // this: each variable succeeds or fails on its own.
    config.variables = {var("a", "short", 16, "N7:0"), var("b", "float", 32, "F8:0"), var("c", "short", 16, "N9:4")};
    config.comm_type = CommType::Serial;
    config.settings["timeoutMs"] = timeout_ms;
    config.settings["df1Crc"] = true;
    return config;
}

// The client's session on a line, wrapped in the reply deadline as the host wraps it.
Task<SessionResult<IoSessionPtr>> open_client(CommPtr line, const IoConfig& config) {
    // The deadline is the driver's own answer for this config, so the timeoutMs given to
    // serial_config is the time in the expected error texts. The value is dereferenced, so a
    // config without a reply timeout doesn't belong here.
    CommPtr link = std::make_unique<DeadlineComm>(std::move(line), *abx_system().reply_timeout(config), true);
    return abx_system().open_session(std::move(link), config);
}

TEST(AbxEndToEnd, Df1OverAPtyPair) {
    PtyPair pty;
    if (!pty.ready()) WB_MISSING_PEER("socat is not installed or made no pseudo-terminals");
    const IoConfig config = serial_config(1000);
    // Built from the client's config, so both ends use the CRC; with different checks each would
    // reject the other's frames.
    auto server = *abx_system().create_server(config, request_log_new());
    run_task([&]() -> Task<void> {
        const Executor ex = co_await boost::asio::this_coro::executor;
        auto device_line = co_await open_serial(pty.b());
        CO_ASSERT_TRUE(device_line.has_value());
        Tasks serving;
        // The device end is being served before the client opens its session, so the first request
        // finds someone to answer it.
        serving.add(spawn_serve(ex, server, std::move(*device_line), false));
        auto line = co_await open_serial(pty.a());
        CO_ASSERT_TRUE(line.has_value());
        auto opened = co_await open_client(std::move(*line), config);
        CO_ASSERT_TRUE(opened.has_value());
        IoSession& session = **opened;

        CO_ASSERT_TRUE(server->write_value(write_request("b", 0.5)).has_value());
        EXPECT_TRUE(co_await poll_until(session, "b", 0.5));
        std::vector<WriteRequest> writes = {write_request("c", 16)};  // 0x0010: a doubled DLE on the wire
        auto written = co_await session.write_values(std::move(writes));
        EXPECT_TRUE(written.has_value());
        EXPECT_EQ(value_of(server->read_values(), "c"), 16);
        co_await serving.stop();
    });
}

// A relay between the free ends of two pty pairs that passes bytes on, or drops or corrupts the
// device's replies when told. It runs on a thread of its own over plain descriptors: a serial
// link holds its lock through a waiting read, so one task could not read one end while another
// writes it.
enum class Fault : int { None, DropReplies, CorruptNextReply };

// The thread starts only if both ends opened, which is what ready() reports. After that the test
// talks to it through two atomics, the fault to apply and the stop flag; the descriptors belong to
// this object and are closed when it goes.
class Relay {
public:
    Relay(const std::string& client_end, const std::string& device_end)
        : client_(open_raw(client_end)), device_(open_raw(device_end)) {
        // Started in the body, not the initialiser list, so that the atomics declared further down
        // already exist when run() reads them.
        if (client_ >= 0 && device_ >= 0) thread_ = std::thread([this] { run(); });
    }
    // The order matters: raise the flag, join, then close. Closing first would let the thread poll
    // or write descriptors whose numbers may already belong to something else, and destroying a
    // thread that is still joinable ends the program.
    ~Relay() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        if (client_ >= 0) ::close(client_);
        if (device_ >= 0) ::close(device_);
    }
    bool ready() const { return thread_.joinable(); }
    void set(Fault f) { fault_.store(static_cast<int>(f)); }

private:
    static int open_raw(const std::string& path) {
        // O_NOCTTY keeps the pty from becoming the controlling terminal of the test process, and
        // O_NONBLOCK stops a read or write from holding the thread where it couldn't see the stop
        // flag.
        const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) return fd;
        termios t{};
        // Raw mode is needed for binary frames: a terminal's defaults echo input, translate line
        // ends and treat some bytes as control keys, among them 03, which is ETX here.
        if (::tcgetattr(fd, &t) == 0) {
            ::cfmakeraw(&t);
            ::tcsetattr(fd, TCSANOW, &t);
        }
        return fd;
    }

    // Goes on after short writes until all bytes are out. When the pty is full it waits up to 20
    // ms for room and tries again; any other error gives up on the rest without a report.
    static void write_all(int fd, const std::uint8_t* data, std::size_t size) {
        while (size > 0) {
            const ssize_t n = ::write(fd, data, size);
            if (n > 0) {
                data += n;
                size -= static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                return;
            } else {
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 20);
            }
        }
    }

    // One byte of a frame's data, never a control byte or one that follows DLE, so the frame
    // still ends where it did and only its check fails.
    bool corrupt(std::span<std::uint8_t> chunk) {
        // Starts behind the first two bytes, which may be a control pair.
        for (std::size_t i = 2; i < chunk.size(); ++i) {
            // Flipping the low bit of 0x11 would make a DLE, and changing a DLE or the byte behind
            // it would alter the framing. In 10 06 10 02 00 the bytes at 2 and 3 are passed over
            // and the 00 at 4 becomes 01.
            if (chunk[i] == kDle || chunk[i] == kDle + 1 || chunk[i - 1] == kDle) continue;
            chunk[i] ^= 0x01;
            return true;
        }
        // Nothing could be changed, as with a chunk that is a lone two-byte DLE ACK. The caller
        // then leaves the fault set for the next chunk.
        return false;
    }

    void run() {
        std::array<std::uint8_t, 512> buf{};
        while (!stop_.load()) {
            std::array<pollfd, 2> fds = {pollfd{client_, POLLIN, 0}, pollfd{device_, POLLIN, 0}};
            // Covers both a quiet line and a failed poll. The 20 ms limit is what brings the loop
            // back to the stop flag when no bytes arrive.
            if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                const ssize_t n = ::read(client_, buf.data(), buf.size());
                // Requests pass unchanged whatever the fault, so the device does receive and
                // answer them.
                if (n > 0) write_all(device_, buf.data(), static_cast<std::size_t>(n));
            }
            if (fds[1].revents & POLLIN) {
                const ssize_t n = ::read(device_, buf.data(), buf.size());
                if (n <= 0) continue;
                auto chunk = std::span(buf).first(static_cast<std::size_t>(n));
                const auto f = static_cast<Fault>(fault_.load());
                // The bytes have been read and are thrown away here. If they were left in the pty,
                // they would reach the client as late replies once the fault was cleared.
                if (f == Fault::DropReplies) continue;
                // One-shot: the fault is cleared once a byte has been flipped, so the replies
                // after it come through intact.
                if (f == Fault::CorruptNextReply && corrupt(chunk)) fault_.store(static_cast<int>(Fault::None));
                write_all(client_, chunk.data(), chunk.size());
            }
        }
    }

    int client_;
    int device_;
    std::atomic<int> fault_{static_cast<int>(Fault::None)};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(AbxEndToEnd, Df1ThroughALineThatDropsOrCorruptsBytes) {
    PtyPair client_side;
    PtyPair device_side;
    if (!client_side.ready() || !device_side.ready())
        WB_MISSING_PEER("socat is not installed or made no pseudo-terminals");
    // A short timeout, because the dropped reply below costs one full wait.
    const IoConfig config = serial_config(300);
    auto server = *abx_system().create_server(config, request_log_new());
    // The line runs from the client at client_side.a through client_side.b, the relay and
    // device_side.a to the device at device_side.b.
    Relay relay(client_side.b(), device_side.a());
    ASSERT_TRUE(relay.ready());
    run_task([&]() -> Task<void> {
        const Executor ex = co_await boost::asio::this_coro::executor;
        auto device_line = co_await open_serial(device_side.b());
        auto line = co_await open_serial(client_side.a());
        CO_ASSERT_TRUE(device_line && line);
        Tasks tasks;
        tasks.add(spawn_serve(ex, server, std::move(*device_line), false));

        auto opened = co_await open_client(std::move(*line), config);
        CO_ASSERT_TRUE(opened.has_value());
        IoSession& session = **opened;
        // "b" is left at zero, so it can be told from the two values set here.
        CO_ASSERT_TRUE(server->write_value(write_request("a", 11)).has_value());
        CO_ASSERT_TRUE(server->write_value(write_request("c", 33)).has_value());
        // A good exchange first, so that the failures below come from the faults and not from a
        // line that wasn't up yet.
        EXPECT_TRUE(co_await poll_until(session, "a", 11));

        // A corrupted reply is refused (DLE NAK) and only its own span fails.
        relay.set(Fault::CorruptNextReply);
        // The spans are read one after another, and "a" is the first to be asked for, so the
        // damaged reply is its own.
        auto values = co_await session.poll();
        EXPECT_EQ(values[0].error, "DF1 reply checksum failed");
        EXPECT_EQ(value_of(values, "b"), 0.0);
        EXPECT_EQ(value_of(values, "c"), 33);

        // Replies lost on the line: the first span times out and the rest of the poll is skipped.
        relay.set(Fault::DropReplies);
        // One timeout stands for the whole poll: the caller waits about 300 ms, not three times
        // that, and the skipped entries say so.
        values = co_await session.poll();
        EXPECT_EQ(values[0].error, "no reply within 300 ms");
        EXPECT_EQ(values[1].error, "no reply within 300 ms (skipped)");
        EXPECT_EQ(values[2].error, "no reply within 300 ms (skipped)");
        // On a serial line a timeout doesn't close the link, which is why the same session can go
        // on below without being opened again.
        EXPECT_TRUE(session.is_connected());

        // The line is back: the next poll reads everything again.
        relay.set(Fault::None);
        values = co_await session.poll();
        EXPECT_EQ(value_of(values, "a"), 11);
        EXPECT_EQ(value_of(values, "c"), 33);
        co_await tasks.stop();
    });
}

}  // namespace
}  // namespace wb::io::abx

namespace wb::io::abx {
namespace {

// --- an outside witness of the PCCC layouts -------------------------------------------------

// One PCCC command inside an Execute PCCC request (CIP service 0x4B to the PCCC object), sent
// unconnected in an EtherNet/IP SendRRData message, as a text2pcap hex dump line.
std::string execute_pccc_dump(const Bytes& pccc) {
    // The layers are built from the inside out, because each outer header carries the length of
    // what it wraps.
    ByteWriter cip;
    // The path 20 67 24 01 names class 0x67, instance 1. The 7 is the length of the requester's
    // identity, counting itself: 1 + 2 bytes of vendor + 4 of serial number.
    cip.bytes(test::hex("4B 02 20 67 24 01")).u8(7).u16le(1).u32le(0x12345678).bytes(pccc);
    ByteWriter cpf;
    // Two items follow: an empty address item, as the message is unconnected, and the data item
    // 0xB2 with the length of the CIP request.
    cpf.u32le(0).u16le(0).u16le(2).u16le(0).u16le(0).u16le(0xB2).u16le(static_cast<std::uint16_t>(cip.size()));
    cpf.bytes(cip.data());
    ByteWriter enip;
    enip.u16le(0x6F).u16le(static_cast<std::uint16_t>(cpf.size())).u32le(0x11223344).u32le(0).zeros(8).u32le(0);
    enip.bytes(cpf.data());
    // An offset of zero tells text2pcap that a new packet begins, so the dumps can simply be
    // joined into one file.
    std::string line = "000000";
    for (std::uint8_t b : enip.data()) line += fmt::format(" {:02x}", b);
    return line + "\n\n";
}

// Runs a shell command and gives its standard output.
std::string run_output(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    // A command that couldn't be started looks the same as one that printed nothing; the caller
    // notices by the missing lines.
    if (!p) return out;
    std::array<char, 4096> buf{};
    while (std::fgets(buf.data(), static_cast<int>(buf.size()), p)) out += buf.data();
    ::pclose(p);
    return out;
}

TEST(AbxPcccLayouts, TsharkDecodesOurTypedReadsAndWrites) {
    if (std::system("command -v tshark >/dev/null 2>&1 && command -v text2pcap >/dev/null 2>&1") != 0)
        WB_MISSING_PEER("tshark and text2pcap are not installed");
    struct Case {
        Bytes command;
        std::string fields;  // CMD, TNS, FNC, byte size, file, file type, element, sub-element, data
    };
    using T = AbxFileType;
    // The count is in bytes: 18 for three 6-byte timers, 168 for two 84-byte strings. A read
    // carries no data, so its expected row ends with an empty field after the last comma.
    const auto read = [](std::uint16_t tns, T type, std::uint16_t file, std::uint16_t element, std::uint8_t count) {
        return pccc_read_command(PlcFamily::Slc500, tns, type, file, element, count);
    };
    const auto write = [](std::uint16_t tns, T type, std::uint16_t file, std::uint16_t element, std::string data) {
        return pccc_write_command(PlcFamily::MicroLogix, tns, type, file, element, test::hex(data));
    };
    const std::vector<Case> cases = {
        {read(1, T::N, 7, 10, 2), "0x0f,0x0001,0xa2,0x02,0x07,0x89,0x0a,0x00,"},
        {read(5, T::F, 8, 2, 4), "0x0f,0x0005,0xa2,0x04,0x08,0x8a,0x02,0x00,"},
        {read(6, T::T, 4, 1, 18), "0x0f,0x0006,0xa2,0x12,0x04,0x86,0x01,0x00,"},
        {read(7, T::ST, 9, 0, 168), "0x0f,0x0007,0xa2,0xa8,0x09,0x8d,0x00,0x00,"},
        {read(8, T::L, 11, 3, 8), "0x0f,0x0008,0xa2,0x08,0x0b,0x91,0x03,0x00,"},
        {read(9, T::B, 254, 254, 240), "0x0f,0x0009,0xa2,0xf0,0xfe,0x85,0xfe,0x00,"},
        {read(10, T::O, 0, 0, 2), "0x0f,0x000a,0xa2,0x02,0x00,0x8b,0x00,0x00,"},
        {read(11, T::I, 1, 0, 2), "0x0f,0x000b,0xa2,0x02,0x01,0x8c,0x00,0x00,"},
        {read(12, T::S, 2, 1, 2), "0x0f,0x000c,0xa2,0x02,0x02,0x84,0x01,0x00,"},
        {read(13, T::C, 5, 0, 6), "0x0f,0x000d,0xa2,0x06,0x05,0x87,0x00,0x00,"},
        {read(14, T::R, 6, 0, 6), "0x0f,0x000e,0xa2,0x06,0x06,0x88,0x00,0x00,"},
        {read(0x7FFF, T::A, 10, 0, 2), "0x0f,0x7fff,0xa2,0x02,0x0a,0x8e,0x00,0x00,"},
        {write(2, T::N, 7, 1, "3412"), "0x0f,0x0002,0xaa,0x02,0x07,0x89,0x01,0x00,3412"},
        {write(3, T::F, 8, 0, "0000803f"), "0x0f,0x0003,0xaa,0x04,0x08,0x8a,0x00,0x00,0000803f"},
        {write(4, T::L, 12, 7, "78563412"), "0x0f,0x0004,0xaa,0x04,0x0c,0x91,0x07,0x00,78563412"},
    };
    testing::TempDir dir("abx-tshark");
    std::string dump;
    for (const auto& c : cases) dump += execute_pccc_dump(c.command);
    testing::write_text(dir / "commands.txt", dump);
    const std::string in = (dir / "commands.txt").string();
    const std::string pcap = (dir / "commands.pcap").string();
    // The dump holds no TCP layer, so text2pcap adds one. Destination 44818 is the EtherNet/IP
    // port, by which tshark picks the decoder.
    ASSERT_EQ(std::system(fmt::format("text2pcap -q -T 50000,44818 '{}' '{}' >/dev/null 2>&1", in, pcap).c_str()), 0);
    const std::string out = run_output(fmt::format(
        "tshark -r '{}' -T fields -E separator=, -e cip.pccc.cmd.code -e cip.pccc.tns.code -e cip.pccc.fnc.code_0f "
        "-e cip.pccc.byte.size -e cip.pccc.file.num -e cip.pccc.file.type -e cip.pccc.element.num "
        "-e cip.pccc.subelement.num -e cip.pccc.data 2>/dev/null",
        pcap));
    std::vector<std::string> lines;
    std::size_t at = 0;
    // Splits at line ends without adding an empty entry for the final newline; a last line without
    // one is still taken, since substr stops at the end of the text.
    while (at < out.size()) {
        const std::size_t end = out.find('\n', at);
        lines.push_back(out.substr(at, end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    // Stops the test before the loop could index past the lines that were printed, and shows the
    // raw output to explain why.
    ASSERT_GE(lines.size(), cases.size()) << out;
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lines[i], cases[i].fields) << "case " << i;
}

}  // namespace
}  // namespace wb::io::abx
