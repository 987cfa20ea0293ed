/*
 * Exercises the serial transport from its settings to a live line. The factory tests check
 * defaults and parsing without a device, the line tests call the low-level helpers directly, and
 * the link tests open one end of a pseudo-terminal pair through the factory and connector while
 * the test plays the device at the other end. Each link test makes its own pair, and those that
 * need one report a missing peer when it can't be made. Coroutine bodies run inside run_task, so
 * what they capture by reference outlives them.
 */
#include "wirebench/comm/serial.hpp"

#include "line.hpp"

#include "wirebench/core/async.hpp"
#include "wirebench/testing/pty_pair.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/temp_dir.hpp"
#include "wirebench/testing/peer.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace wb::comm {
namespace {

using namespace std::chrono_literals;
using testing::PtyPair;
using testing::run_task;
using testing::TempDir;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }
std::string text_of(std::span<const std::uint8_t> b) { return {b.begin(), b.end()}; }

// Collects what the command prints on standard output; its exit status is dropped. If the shell
// can't be started the result is empty, which makes the word checks of the caller fail rather than
// pass.
std::string run_output(const std::string& cmd) {
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// Defaults plus a port: 9600 baud, eight data bits, no parity, one stop bit. Tests then override
// single fields.
nlohmann::json port_settings(const std::string& port) {
    auto s = serial_factory().default_settings("Modbus");
    s["port"] = port;
    return s;
}

// Settings errors and connect errors come back through the same result, so a test can compare
// either text. `settings` is held by reference across the suspension: await the task in the
// expression that creates it, as the tests do, so that a temporary argument lives long enough. The
// connector is destroyed when this returns, so the link has to work without it.
Task<CommResult<CommPtr>> open_port(const nlohmann::json& settings, CommLogPtr log = CommLog::make()) {
    auto c = serial_factory().create_connector(settings, std::move(log));
    if (!c) co_return fail(c.error());
    co_return co_await (*c)->connect();
}

// ---------------------------------------------------------------------------------------------

TEST(SerialFactoryTest, DefaultsAndIdentity) {
    const auto& f = serial_factory();
    EXPECT_EQ(f.comm_type(), CommType::Serial);
    EXPECT_EQ(f.view_id(), "comm.serial");
    EXPECT_FALSE(f.is_server());
    EXPECT_EQ(f.default_settings("Firmata"),
              nlohmann::json::parse(R"({"port":"","baudRate":9600,"dataBits":8,"parity":"None","stopBits":1})"));
}

// Separates the settings that are refused from those that quietly fall back: a port or baud rate
// that can't be used is an error, while odd data bits, parity or stop bits take their defaults.
TEST(SerialFactoryTest, CreateConnectorReadsTheLineSettings) {
    struct Case {
        const char* json;
        const char* error;  // nullptr: accepted with the fields below
        std::uint32_t baud = 0;
        SerialDataBits bits = SerialDataBits::Eight;
        SerialParity parity = SerialParity::None;
        bool two_stop = false;
    };
    // 4294967295 is the largest 32-bit rate and is accepted; 4294967296 is one more and must be
    // refused, not wrapped to 0. The rows with nine or four data bits, "even" in lower case,
    // "Mark", and 3 or 1.5 stop bits all expect 8, None and one stop bit. Two stop bits need the
    // number 2: the text "2" gives one.
    const Case cases[] = {
        {R"({"port":"COM3"})", "missing or invalid setting: 'baudRate' is required"},
        {R"({"port":"","baudRate":9600})", "missing or invalid setting: 'port' is required"},
        {R"({"baudRate":9600})", "missing or invalid setting: 'port' is required"},
        {R"({"port":"x","baudRate":"9600"})", "missing or invalid setting: 'baudRate' is required"},
        {R"({"port":"x","baudRate":-1})", "missing or invalid setting: 'baudRate' out of range: -1"},
        {R"({"port":"x","baudRate":0})", "missing or invalid setting: 'baudRate' out of range: 0"},
        {R"({"port":"x","baudRate":4294967296})", "missing or invalid setting: 'baudRate' out of range: 4294967296"},
        {R"({"port":"x","baudRate":4294967295})", nullptr, 4294967295u},
        {R"({"port":"x","baudRate":9600,"dataBits":9,"parity":"even","stopBits":3})", nullptr, 9600},
        {R"({"port":"x","baudRate":9600,"dataBits":4,"parity":"Mark","stopBits":1.5})", nullptr, 9600},
        {R"({"port":"x","baudRate":1200,"dataBits":7,"parity":"Even","stopBits":2})", nullptr, 1200,
         SerialDataBits::Seven, SerialParity::Even, true},
        {R"({"port":"x","baudRate":300,"dataBits":5,"parity":"Odd","stopBits":"2"})", nullptr, 300,
         SerialDataBits::Five, SerialParity::Odd, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto r = serial_factory().create_connector(nlohmann::json::parse(c.json), CommLog::make());
        // A refused row ends here, since there is no connector to look into.
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(to_string(r.error()), c.error);
            continue;
        }
        ASSERT_TRUE(r.has_value());
        // The factory returns the general connector type; the parsed fields are visible only on
        // the serial one.
        auto* sc = dynamic_cast<CommSerialConnector*>(r->get());
        ASSERT_NE(sc, nullptr);
        EXPECT_EQ(sc->port(), "x");
        EXPECT_EQ(sc->baud_rate(), c.baud);
        EXPECT_EQ(sc->data_bits(), c.bits);
        EXPECT_EQ(sc->parity(), c.parity);
        EXPECT_EQ(sc->two_stop_bits(), c.two_stop);
    }
}

// A bare name is looked up under /dev; a name containing a slash, absolute or relative, is used
// unchanged.
TEST(SerialLineTest, PortNamesArePathsOrNamesUnderDev) {
    EXPECT_EQ(line::device_path("ttyUSB0"), "/dev/ttyUSB0");
    EXPECT_EQ(line::device_path("/dev/serial/by-id/usb-x"), "/dev/serial/by-id/usb-x");
    EXPECT_EQ(line::device_path("./pty"), "./pty");
}

// A pipe stands in for the line, because discard_waiting needs only a readable descriptor. The
// limit per call keeps a sender that never pauses from holding the caller in one endless discard.
TEST(SerialLineTest, DiscardDropsAtMostOneBatchPerCall) {
    int fds[2];
    // Non-blocking ends matter at the last call: reading an empty pipe then returns at once
    // instead of hanging the test.
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    std::vector<char> junk(40000, 'j');
    // More than one batch but less than the default capacity of a Linux pipe, so a single write
    // takes it all.
    ASSERT_EQ(::write(fds[1], junk.data(), junk.size()), 40000);
    auto first = line::discard_waiting(fds[0]);
    // The first call stops at 32768 of the 40000 bytes, the second takes the remaining 7232, and
    // the third finds nothing, which counts as zero bytes and not as an error.
    EXPECT_EQ(first.bytes, 32768u);
    EXPECT_FALSE(first.error);
    auto second = line::discard_waiting(fds[0]);
    EXPECT_EQ(second.bytes, 40000u - 32768u);
    auto third = line::discard_waiting(fds[0]);
    EXPECT_EQ(third.bytes, 0u);
    EXPECT_FALSE(third.error);
    ::close(fds[0]);
    ::close(fds[1]);
}

// ---------------------------------------------------------------------------------------------

TEST(SerialCommTest, ConnectPutsTheLineInRawModeWithItsSettings) {
    PtyPair pty(PtyPair::Device::Raw);
    if (!pty.ready()) WB_MISSING_PEER("socat is not installed or made no pseudo-terminals");
    // A pseudo-terminal always reports eight data bits and no parity bit, whatever it was told;
    // parity shows through `inpck` (checking on) and `parodd`.
    struct Case {
        int baud, data_bits;
        const char* parity;
        int stop_bits;
        std::vector<std::string> stty_words;
    };
    // Between them the rows turn parity checking, odd parity and the second stop bit both on and
    // off, so a flag left over from the device's earlier state would show. They share one pair and
    // run in turn.
    const Case cases[] = {
        {19200, 7, "Odd", 2, {"19200", "parodd", "cstopb", "inpck"}},
        {9600, 8, "None", 1, {"9600", "-parodd", "-cstopb", "-inpck"}},
        {1200, 5, "Even", 1, {"1200", "-parodd", "-cstopb", "inpck"}},
    };
    // Expected whatever the settings: no line editing, echo, signals, flow control or CR/LF
    // translation, any of which would alter or hold back binary data. `clocal` ignores the modem
    // control lines and `cread` enables the receiver.
    const std::vector<std::string> raw_words = {"-icanon", "-echo", "-isig", "-iexten", "-opost", "-ixon",
                                                "-ixoff",  "-crtscts", "-icrnl", "-inlcr", "clocal", "cread"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.baud);
        auto s = port_settings(pty.a());
        s["baudRate"] = c.baud;
        s["dataBits"] = c.data_bits;
        s["parity"] = c.parity;
        s["stopBits"] = c.stop_bits;
        auto log = CommLog::make();
        // Declared outside the task because the link ends with the task, while the text is
        // examined afterwards.
        std::string stty;
        run_task([&]() -> Task<void> {
            auto link = co_await open_port(s, log);
            CO_ASSERT_TRUE(link.has_value()) << to_string(link.error());
            EXPECT_TRUE((*link)->is_connected());
            // stty reads the link's own descriptor: opening the port by name again is refused to
            // anybody but root while the link holds it exclusively.
            const int inherited = ::dup(serial_native_handle(static_cast<SerialComm&>(**link)));
            // The descriptor made by dup is inherited by the shell, because dup leaves
            // close-on-exec off; `<&` makes it the standard input of stty, which is the terminal
            // stty reports on.
            stty = run_output(fmt::format("stty -a <&{} 2>&1", inherited));
            ::close(inherited);
        });
        std::set<std::string> words;
        std::istringstream in(stty);
        // stty ends some words with a semicolon, so "baud;" is stored as "baud". Whole words are
        // compared, which keeps "parodd" and "-parodd" apart; a substring search would find the
        // first inside the second.
        for (std::string w; in >> w;) words.insert(w.back() == ';' ? w.substr(0, w.size() - 1) : w);
        for (const auto& w : c.stty_words) EXPECT_TRUE(words.count(w)) << w << " in\n" << stty;
        for (const auto& w : raw_words) EXPECT_TRUE(words.count(w)) << w << " in\n" << stty;
        // The whole list is compared after the link has been destroyed, so this also shows that
        // dropping a link without calling close writes no note of its own.
        std::vector<CommLogEntry> expected{{fmt::format("SerialPort connected to: {}, baudrate {}", pty.a(), c.baud), 0}};
        EXPECT_EQ(log->entries(), expected);
    }
}

// 31250 has no constant among the standard termios speeds, so it has to be set as a plain number.
TEST(SerialCommTest, TakesBaudRatesOutsideTheFixedList) {
    PtyPair pty(PtyPair::Device::Raw);
    if (!pty.ready()) WB_MISSING_PEER("socat is not installed or made no pseudo-terminals");
    run_task([&]() -> Task<void> {
        auto s = port_settings(pty.a());
        s["baudRate"] = 31250;  // MIDI
        auto link = co_await open_port(s);
        CO_ASSERT_TRUE(link.has_value()) << to_string(link.error());
        // Asks the open descriptor for its rate, so a driver that silently chose another one would
        // be noticed.
        auto actual = line::read_back(serial_native_handle(dynamic_cast<SerialComm&>(**link)));
        CO_ASSERT_TRUE(actual.has_value());
        EXPECT_EQ(actual->baud, 31250u);
    });
}

TEST(SerialCommTest, CarriesBytesBothWaysAndAnAbandonedReadLosesNothing) {
    PtyPair pty(PtyPair::Device::Raw);
    if (!pty.ready()) WB_MISSING_PEER("socat is not installed or made no pseudo-terminals");
    run_task([&]() -> Task<void> {
        auto link = co_await open_port(port_settings(pty.a()));
        CO_ASSERT_TRUE(link.has_value()) << to_string(link.error());
        auto& comm = **link;

        auto hello = bytes_of("hello\r\n");  // raw mode: no CR/LF translation on the way
        CO_ASSERT_TRUE((co_await comm.write(hello)).has_value());
        EXPECT_EQ(pty.read(7), "hello\r\n");

        std::vector<std::uint8_t> buf(64);
        // Nothing has been sent yet, so this read can only time out. It must leave no trace: had
        // it stayed active or taken bytes with it, the text sent next would arrive incomplete.
        auto abandoned = co_await with_timeout(comm.read(buf), 20ms);
        EXPECT_FALSE(abandoned.has_value());
        pty.write("world\r");
        std::string got;
        // A read returns whatever has arrived, which may be less than the whole text, so the
        // pieces are joined until six bytes are there. The final CR must come through as CR.
        while (got.size() < 6) {
            auto n = co_await comm.read(buf);
            CO_ASSERT_TRUE(n.has_value() && *n > 0);
            got += text_of(std::span(buf).first(*n));
        }
        EXPECT_EQ(got, "world\r");
    });
}

// Exclusive use lasts exactly as long as the link: the second open fails while the first link
// exists, the third works once it is gone.
TEST(SerialCommTest, PortIsOpenedExclusively) {
    PtyPair pty(PtyPair::Device::Raw);
    if (!pty.ready()) WB_MISSING_PEER("socat is not installed or made no pseudo-terminals");
    run_task([&]() -> Task<void> {
        auto first = co_await open_port(port_settings(pty.a()));
        CO_ASSERT_TRUE(first.has_value()) << to_string(first.error());
        auto second = co_await open_port(port_settings(pty.a()));
        CO_ASSERT_FALSE(second.has_value());
        EXPECT_EQ(to_string(second.error()), "connection failed: Device or resource busy");
        // Destroying the link is enough to release the port; no close call is needed.
        first->reset();
        auto third = co_await open_port(port_settings(pty.a()));
        EXPECT_TRUE(third.has_value());
    });
}

// The refusals come from different steps: a plain file opens but is not a character device, a
// directory or missing name fails in the open itself, and /dev/null is a character device that
// rejects the terminal calls.
TEST(SerialCommTest, RefusesWhatIsNotASerialPort) {
    TempDir dir;
    auto file = dir.path() / "capture.bin";
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before a case opens it.
    std::ofstream(file) << "keep";
    struct Case {
        std::string port;
        std::string error;
    };
    const Case cases[] = {
        {file.string(), fmt::format("connection failed: '{}' is not a character device", file.string())},
        {dir.path().string(), "connection failed: Is a directory"},
        {(dir.path() / "missing").string(), "connection failed: No such file or directory"},
        {"wb-no-such-tty", "connection failed: No such file or directory"},
        {"/dev/null", "connection failed: Inappropriate ioctl for device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        run_task([&]() -> Task<void> {
            auto link = co_await open_port(port_settings(c.port));
            CO_ASSERT_FALSE(link.has_value());
            EXPECT_EQ(to_string(link.error()), c.error);
        });
    }
    // Trying a regular file as a port must not truncate it or write to it.
    std::ifstream in(file);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "keep");
}

TEST(SerialCommTest, DiscardDropsWhatHasArrived) {
    PtyPair pty(PtyPair::Device::Raw);
    if (!pty.ready()) WB_MISSING_PEER("socat is not installed or made no pseudo-terminals");
    run_task([&]() -> Task<void> {
        auto link = co_await open_port(port_settings(pty.a()));
        CO_ASSERT_TRUE(link.has_value()) << to_string(link.error());
        auto& comm = **link;
        int fd = serial_native_handle(dynamic_cast<SerialComm&>(comm));

        pty.write(std::string(3000, 'x'));
        // Bytes cross the pair with a delay, so the test polls every 5 ms, up to 1000 times or
        // about five seconds, until all 3000 are waiting. Discarding sooner would let the late
        // ones through and spoil the check for "fresh".
        for (int i = 0; i < 1000 && line::bytes_waiting(fd) < 3000; ++i) co_await sleep_for(5ms);
        CO_ASSERT_EQ(line::bytes_waiting(fd), 3000u);

        co_await comm.discard_input();
        EXPECT_EQ(line::bytes_waiting(fd), 0u);
        // Discarding empties the input but leaves the link open, and bytes that arrive afterwards
        // are read as usual.
        EXPECT_TRUE(comm.is_connected());
        pty.write("fresh");
        std::vector<std::uint8_t> buf(64);
        std::string got;
        while (got.size() < 5) {
            auto n = co_await comm.read(buf);
            CO_ASSERT_TRUE(n.has_value() && *n > 0);
            got += text_of(std::span(buf).first(*n));
        }
        EXPECT_EQ(got, "fresh");
        // drain_input is the same operation.
        pty.write("more");
        // Waits for the four bytes first; otherwise the zero below could just mean that nothing
        // had arrived yet.
        for (int i = 0; i < 1000 && line::bytes_waiting(fd) < 4; ++i) co_await sleep_for(5ms);
        co_await comm.drain_input(10ms);
        EXPECT_EQ(line::bytes_waiting(fd), 0u);
    });
}

// A closed link treats the directions differently: reading reports the end of the stream, a zero
// without an error, while writing fails.
TEST(SerialCommTest, ClosedLinkReadsZeroAndRefusesWrites) {
    PtyPair pty(PtyPair::Device::Raw);
    if (!pty.ready()) WB_MISSING_PEER("socat is not installed or made no pseudo-terminals");
    run_task([&]() -> Task<void> {
        auto link = co_await open_port(port_settings(pty.a()));
        CO_ASSERT_TRUE(link.has_value()) << to_string(link.error());
        auto& comm = **link;
        comm.close();
        EXPECT_FALSE(comm.is_connected());
        auto ten = bytes_of("0123456789");
        auto w = co_await comm.write(ten);
        CO_ASSERT_FALSE(w.has_value());
        EXPECT_EQ(to_string(w.error()), "i/o error: link closed");
        std::vector<std::uint8_t> buf(8);
        EXPECT_EQ(co_await comm.read(buf), CommResult<std::size_t>(0));
        // On a closed link this has to return quietly; a hang or an exception would end the test
        // here.
        co_await comm.discard_input();
        // Listens for 100 ms at the other end to show that the refused write sent none of its ten
        // bytes.
        EXPECT_EQ(pty.read(1, 100ms), "");
    });
}

TEST(SerialCommTest, DeviceVanishingEndsTheLink) {
    PtyPair pty(PtyPair::Device::Raw);
    if (!pty.ready()) WB_MISSING_PEER("socat is not installed or made no pseudo-terminals");
    run_task([&]() -> Task<void> {
        auto log = CommLog::make();
        auto link = co_await open_port(port_settings(pty.a()), log);
        CO_ASSERT_TRUE(link.has_value()) << to_string(link.error());
        auto& comm = **link;
        std::vector<std::uint8_t> buf(8);
        // The device goes away while a read waits for it.
        std::optional<CommResult<std::size_t>> r;
        // The reader runs beside this coroutine and uses `r`, `comm` and `buf` by reference, so it
        // must be joined before they go out of scope.
        auto reader = TaskHandle::spawn(co_await boost::asio::this_coro::executor,
                                        [&]() -> Task<void> { r = co_await comm.read(buf); });
        // Gives the reader time to reach its wait, so that the unplugging hits a pending read and
        // not one that starts later.
        co_await sleep_for(20ms);
        pty.unplug();
        co_await reader.join();
        // Set means that the pending read returned by itself instead of being left hanging.
        CO_ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(comm.is_connected());
        // A hung-up terminal is the end of the stream: 0, the link closed, nothing logged.
        EXPECT_EQ(*r, CommResult<std::size_t>(0));
        // The single entry is the note from connecting.
        EXPECT_EQ(log->entries().size(), 1u);
        EXPECT_EQ(co_await comm.read(buf), CommResult<std::size_t>(0));
    });
}

}  // namespace
}  // namespace wb::comm
