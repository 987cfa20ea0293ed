// The simulated controller: command answers, data-table sizing, serving CSP and DF1, the request
// log and the host's access to its variables.

#include "sim/abx_sim.hpp"
#include "support.hpp"

#include "wirebench/comm/virtual_link.hpp"
#include "wirebench/io/abx/system.hpp"
#include "wirebench/testing/co_assert.hpp"
#include "wirebench/testing/run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

namespace wb::io::abx {
namespace {

using test::concat;
using test::hex;
using test::var;
using testing::run_task;

// One row of the answer table: `command` and `reply` are hex text for `hex()`, and `name` is
// printed when a row fails.
struct DispatchCase {
    std::string name;
    std::string command;
    std::string reply;
};

// N7 holds 34 12 FF FF, B3 holds two words; no file 42.
AbxMemory& fixture(AbxMemory& m) {
    // Words are stored low byte first, so N7:0 holds 0x1234 and N7:1 holds 0xFFFF. The table rows
    // below depend on these exact bytes.
    EXPECT_TRUE(m.write(AbxFileType::N, 7, 0, hex("3412FFFF")));
    EXPECT_TRUE(m.write(AbxFileType::B, 3, 0, hex("01020304")));
    return m;
}

// Each command is command byte, status, two transaction bytes, function, then arguments. A reply
// sets bit 0x40 in the command byte and copies the transaction; an error is status F0 plus one
// more byte. A typed address reads as byte count, file, type, element, sub-element: `02 07 89 00
// 01` is two bytes from N7:0, sub-element 1, which is the second word, FF FF.
TEST(AbxSimDispatch, AnswersCommands) {
    // A typed read of a missing file succeeds with no data, whereas a level read of one is refused
    // with 06. In an address, FF announces a two-byte number, so `FF 07` ends too early. Inputs
    // too short to hold a function share one fixed reply whose transaction is zero, even where the
    // command carried `0D 00`.
    const std::vector<DispatchCase> cases = {
        {"typed read", "0F 00 07 00 A2 02 07 89 00 00", "4F 00 07 00 34 12"},
        {"typed read sub-element", "0F 00 07 00 A2 02 07 89 00 01", "4F 00 07 00 FF FF"},
        {"typed read past the end", "0F 00 07 00 A2 08 07 89 01 00", "4F 00 07 00 FF FF"},
        {"typed read missing file", "0F 00 07 00 A2 02 09 89 00 00", "4F 00 07 00"},
        {"unknown file type", "0F 00 09 00 A2 02 07 99 00 00", "4F F0 09 00 06"},
        {"typed address cut short", "0F 00 09 00 A2 02 07 89", "4F F0 09 00 06"},
        {"escaped number cut short", "0F 00 09 00 A2 02 FF 07", "4F F0 09 00 06"},
        {"unknown function", "0F 00 0A 00 55", "4F F0 0A 00 0E"},
        {"unknown command", "01 00 0B 00 00", "41 F0 0B 00 0E"},
        {"echo", "06 00 0C 00 00 41 42", "46 00 0C 00 41 42"},
        {"diagnostic other function", "06 00 0C 00 03", "46 F0 0C 00 0E"},
        {"four bytes", "0F 00 0D 00", "4F F0 00 00 0E"},
        {"empty", "", "4F F0 00 00 0E"},
        {"level read of a missing file", "0F 00 0E 00 01 07 00 2A 00 02", "4F F0 0E 00 06"},
        {"level read", "0F 00 0E 00 01 07 00 07 01 02", "4F 00 0E 00 FF FF"},
        {"level read other mask", "0F 00 0E 00 01 06 00 07 01 02", "4F F0 0E 00 06"},
        {"level read without count", "0F 00 0E 00 01 07 00 07 01", "4F 00 0E 00"},
        {"short typed write", "0F 00 10 00 AA 04 07 89 00 00 01 02", "4F 10 10 00"},
        {"short level write", "0F 00 10 00 00 07 00 07 00 04 01", "4F 10 10 00"},
    };
    for (const auto& c : cases) {
        // Fresh tables for each row, so no command can affect the answer to a later one.
        AbxMemory m;
        fixture(m);
        EXPECT_EQ(abx_sim_dispatch(hex(c.command), m), hex(c.reply)) << c.name;
    }
}

TEST(AbxSimDispatch, WritesChangeTheTables) {
    struct WriteCase {
        std::string name;
        std::string command;
        AbxFileType type;
        std::uint16_t file;
        // The complete bytes of the file after the command; an empty text means the file must not
        // exist.
        std::string after;
    };
    // Function 26 keeps the bits of its first word and then sets those of its second: 34 & F0 | 01
    // = 31 and 12 & FF | 00 = 12. A write beyond the end fills the gap with zeros: element 3 of N7
    // starts at byte 6, so bytes 4 and 5 become 00.
    const std::vector<WriteCase> cases = {
        // mask F0 00, value 05 00: FF FF becomes 0F FF... at N7:1.
        {"masked write", "0F 00 08 00 AB 02 07 89 01 00 F0 00 05 00", AbxFileType::N, 7, "3412 0FFF"},
        {"read-modify-write", "0F 00 08 00 26 07 00 07 00 F0 FF 01 00", AbxFileType::N, 7, "3112 FFFF"},
        {"typed write", "0F 00 08 00 AA 02 07 89 01 00 AA BB", AbxFileType::N, 7, "3412 AABB"},
        {"typed write grows", "0F 00 08 00 AA 02 07 89 03 00 AA BB", AbxFileType::N, 7, "3412 FFFF 0000 AABB"},
        {"typed write creates", "0F 00 08 00 AA 02 0C 89 01 00 AA BB", AbxFileType::N, 12, "0000 AABB"},
        {"level write", "0F 00 08 00 00 07 00 03 01 02 AA BB", AbxFileType::B, 3, "0102 AABB"},
        {"short write changes nothing", "0F 00 08 00 AA 04 07 89 00 00 01 02", AbxFileType::N, 7, "3412 FFFF"},
        {"short write creates nothing", "0F 00 08 00 AA 04 0D 89 00 00 01 02", AbxFileType::N, 13, ""},
    };
    for (const auto& c : cases) {
        AbxMemory m;
        fixture(m);
        const Bytes reply = abx_sim_dispatch(hex(c.command), m);
        // The expected reply hangs on the row's name: a row that expects status 10 must have a
        // name starting with "short".
        const bool refused = c.name.starts_with("short");
        EXPECT_EQ(reply, refused ? hex("4F 10 08 00") : hex("4F 00 08 00")) << c.name;
        // The limit of 1000 is larger than any file here, so the read returns the whole file and
        // also shows unwanted growth.
        EXPECT_EQ(m.read(c.type, c.file, 0, 1000), hex(c.after)) << c.name;
        // A missing file also reads as no bytes; only `size` shows that the refused write did not
        // create one.
        if (c.after.empty()) {
            EXPECT_EQ(m.size(c.type, c.file), std::nullopt) << c.name;
        }
    }
}

// Only value bits under the mask are taken. Low byte: (FF & 0F) | (05 & F0) = 0F, so the 5 is
// dropped; the high byte has mask 00 and stays FF.
TEST(AbxSimDispatch, MaskedWriteOfTheFirstWord) {
    AbxMemory m;
    ASSERT_TRUE(m.write(AbxFileType::N, 7, 0, hex("FFFF")));
    EXPECT_EQ(abx_sim_dispatch(hex("0F 00 08 00 AB 02 07 89 00 00 F0 00 05 00"), m), hex("4F 00 08 00"));
    EXPECT_EQ(m.read(AbxFileType::N, 7, 0, 2), hex("0FFF"));
}

TEST(AbxSimDispatch, TablesStayWithinTheirCap) {
    AbxMemory m;
    // Leaves room for exactly two more bytes across all files.
    ASSERT_TRUE(m.ensure(AbxFileType::ST, 9, AbxMemory::kMaxTotal - 2));
    // Element 65535 of an ST file lies 5.5 MB in: more than the tables may grow.
    EXPECT_EQ(abx_sim_dispatch(hex("0F 00 01 00 AA 02 0A 8D FF FF FF 00 01 02"), m), hex("4F F0 01 00 09"));
    // A refused write must leave no trace: neither an empty file nor a changed total.
    EXPECT_EQ(m.size(AbxFileType::ST, 10), std::nullopt);
    EXPECT_EQ(m.total(), AbxMemory::kMaxTotal - 2);
    // Two bytes for N10 fill the tables exactly to the cap, which is still allowed; the next two,
    // for N11, are refused with 09.
    EXPECT_EQ(abx_sim_dispatch(hex("0F 00 01 00 AA 02 0A 89 00 00 01 02"), m), hex("4F 00 01 00"));
    EXPECT_EQ(abx_sim_dispatch(hex("0F 00 01 00 AA 02 0B 89 00 00 01 02"), m), hex("4F F0 01 00 09"));
}

// A level address carries a file number but no type, so two files numbered 5 are ambiguous. F is
// written first and C is still found, so the choice does not follow the order of creation.
TEST(AbxSimDispatch, LevelAddressPicksTheLowestFileType) {
    AbxMemory m;
    ASSERT_TRUE(m.write(AbxFileType::F, 5, 0, hex("11111111")));
    ASSERT_TRUE(m.write(AbxFileType::C, 5, 0, hex("222222222222")));
    EXPECT_EQ(m.find_number(5), AbxFileType::C);
    // Element 1 of a counter file starts at byte 6.
    ASSERT_TRUE(m.write(AbxFileType::C, 5, 6, hex("3333")));
    // The reply also proves the element size: with four-byte float elements, element 1 would start
    // at the end of F5 and give no data.
    EXPECT_EQ(abx_sim_dispatch(hex("0F 00 02 00 01 07 00 05 01 02"), m), hex("4F 00 02 00 3333"));
}

TEST(AbxSimMemory, SizedFromTheVariables) {
    AbxMemory m;
    // Each file must reach through its highest addressed element: B3:5 needs 6 words of 2 bytes,
    // F8:2 needs 3 floats of 4, T4:1 needs 2 timers of 6, 12 bytes each. The address `Q:1` adds
    // nothing, hence the total of 36.
    const std::vector<VariableDef> vars = {var("b", "Bool", 1, "B3:5/3"), var("f", "float", 32, "F8:2"),
                                           var("t", "short", 16, "T4:1.ACC"), var("bad", "short", 16, "Q:1")};
    abx_sim_size_memory(m, abx_parse_address(vars, PlcFamily::Slc500));
    EXPECT_EQ(m.size(AbxFileType::B, 3), 12u);
    EXPECT_EQ(m.size(AbxFileType::F, 8), 12u);
    EXPECT_EQ(m.size(AbxFileType::T, 4), 12u);
    EXPECT_EQ(m.total(), 36u);
}

TEST(AbxSimMemory, LogRows) {
    // A command held back by the request log's gate gets its mark there (see the serving tests).
    EXPECT_EQ(abx_sim_log_row(hex("0F 00 01 00 A2 02")), (std::vector<std::string>{"Function", "0xA2"}));
    // With no function byte present, the row shows 0x00.
    EXPECT_EQ(abx_sim_log_row(hex("0F 00 01 00")), (std::vector<std::string>{"Function", "0x00"}));
}

// A simulator serving one end of an in-process link; the test speaks on the other.
struct Served {
    DeviceServerPtr server;
    RequestLogPtr log = request_log_new();
    CommPtr client;

    // Creates the server, keeps one end of the link for the test and hands the other to `serve`.
    // It returns without waiting for the serving to end.
    Task<void> start(IoConfig config, bool quiet) {
        server = *abx_system().create_server(config, log);
        auto [a, b] = virtual_pair();
        client = std::move(a);
        auto ex = co_await boost::asio::this_coro::executor;
        // Serving runs detached on the test's own executor, so it proceeds alongside the test's
        // reads and writes.
        boost::asio::co_spawn(ex, server->serve(std::move(b), quiet), boost::asio::detached);
    }
};

// The single variable gives N7 one zeroed word, which is why first reads in these tests expect `00
// 00`. The comm type selects the protocol: CSP for TcpServer, DF1 for Serial.
IoConfig n7_config(CommType type) {
    IoConfig c;
    c.comm_type = type;
    c.variables = {var("word", "short", 16, "N7:0")};
    return c;
}

TEST(AbxSimServe, CspMessagesInOneReadOrSplit) {
    run_task([&]() -> Task<void> {
        Served s;
        co_await s.start(n7_config(CommType::TcpServer), false);
        const Bytes reg = csp_register_request();
        const Bytes read1 = csp_pccc_request(kCspSimSession, 1, hex("0F 00 01 00 A2 02 07 89 00 00"));
        const Bytes write2 = csp_pccc_request(kCspSimSession, 2, hex("0F 00 02 00 AA 02 07 89 00 00 34 12"));
        const Bytes read3 = csp_pccc_request(kCspSimSession, 3, hex("0F 00 03 00 A2 02 07 89 00 00"));
        (void)co_await s.client->write(concat(concat(reg, read1), write2));
        const Bytes reg_reply = csp_register_reply(csp_parse_header(reg));
        const Bytes reply1 = csp_pccc_reply(csp_parse_header(read1), hex("4F 00 01 00 00 00"));
        const Bytes reply2 = csp_pccc_reply(csp_parse_header(write2), hex("4F 00 02 00"));
        const Bytes want = concat(concat(reg_reply, reply1), reply2);
        // Three messages arrive in a single write, and their replies must come back complete and
        // in order.
        EXPECT_EQ(co_await test::read_bytes(*s.client, want.size()), want);
        // One message in two pieces is answered once whole.
        (void)co_await s.client->write(std::span(read3).first(10));
        (void)co_await s.client->write(std::span(read3).subspan(10));
        const Bytes reply3 = csp_pccc_reply(csp_parse_header(read3), hex("4F 00 03 00 34 12"));
        EXPECT_EQ(co_await test::read_bytes(*s.client, reply3.size()), reply3);
        EXPECT_EQ(s.log->requests.load(), 3u);  // the registration is not logged
        // The client wrote the bytes 34 12, which the host sees as the number 0x1234.
        EXPECT_EQ(s.server->read_values()[0].value, 0x1234);
    });
}

TEST(AbxSimServe, Df1AnswersWithAckAndTheAddressesExchanged) {
    run_task([&]() -> Task<void> {
        Served s;
        IoConfig config = n7_config(CommType::Serial);
        // Must match the `true` passed to `df1_encode` below; both ends have to use the same kind
        // of check.
        config.settings["df1Crc"] = true;
        co_await s.start(config, false);
        (void)co_await s.client->write(df1_encode(hex("01 02 0F 00 05 00 A2 02 07 89 00 00"), true));
        // The acknowledgement 10 06 precedes the reply, and the request's leading 01 02 returns as
        // 02 01.
        const Bytes want = concat(hex("10 06"), df1_encode(hex("02 01 4F 00 05 00 00 00"), true));
        EXPECT_EQ(co_await test::read_bytes(*s.client, want.size()), want);
        // A frame with a bad check is ignored; the next one is answered.
        Bytes bad = df1_encode(hex("00 00 0F 00 06 00 A2 02 07 89 00 00"), true);
        // Flipping one bit of the last byte spoils the check and leaves the rest of the frame
        // intact.
        bad.back() ^= 1;
        (void)co_await s.client->write(concat(bad, df1_encode(hex("00 00 06 00 07 00 00 41"), true)));
        const Bytes echo = concat(hex("10 06"), df1_encode(hex("00 00 46 00 07 00 41"), true));
        // The first bytes read belong to the second frame's answer, so the bad one drew no
        // response at all; nor does it count as a request below.
        EXPECT_EQ(co_await test::read_bytes(*s.client, echo.size()), echo);
        EXPECT_EQ(s.log->requests.load(), 2u);
    });
}

TEST(AbxSimServe, DisabledRepliesAreLoggedNotSentAndTheQuietLinkIsNeverLogged) {
    run_task([&]() -> Task<void> {
        Served s;
        co_await s.start(n7_config(CommType::Serial), false);
        s.log->enabled.store(false);
        (void)co_await s.client->write(df1_encode(hex("00 00 0F 00 05 00 A2 02 07 89 00 00"), false));
        // Silence is the expected result, so this read runs its full limit; 200 ms replaces the
        // default of five seconds.
        const Bytes nothing = co_await test::read_bytes(*s.client, 1, std::chrono::milliseconds(200));
        EXPECT_TRUE(nothing.empty());
        const auto rows = s.log->rows();
        // The gtest ASSERT macros use a plain `return`, which a coroutine does not allow.
        CO_ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].cells, (std::vector<std::string>{"Function", "0xA2", "DisabledReply", "true"}));

        Served quiet;
        co_await quiet.start(n7_config(CommType::Serial), true);
        // The same switch as above, yet on a quiet link the command is still answered and not
        // counted.
        quiet.log->enabled.store(false);
        (void)co_await quiet.client->write(df1_encode(hex("00 00 0F 00 05 00 A2 02 07 89 00 00"), false));
        const Bytes want = concat(hex("10 06"), df1_encode(hex("00 00 4F 00 05 00 00 00"), false));
        EXPECT_EQ(co_await test::read_bytes(*quiet.client, want.size()), want);
        EXPECT_EQ(quiet.log->requests.load(), 0u);
    });
}

TEST(AbxSimVariables, HostWritesAndClientWritesMeetWithSwappedWords) {
    run_task([&]() -> Task<void> {
        Served s;
        IoConfig config;
        config.comm_type = CommType::TcpServer;
        config.settings["swapWords"] = true;
        config.variables = {var("f", "float", 32, "F8:0"), var("n", "short", 16, "N7:1")};
        co_await s.start(config, false);
        CO_ASSERT_TRUE(s.server->write_value(test::write_request("f", 1.0)));
        // The tables hold the controller's order: words swapped against the host's view.
        const Bytes read = csp_pccc_request(0, 1, hex("0F 00 01 00 A2 04 08 8A 00 00"));
        (void)co_await s.client->write(read);
        // 1.0 is 0x3F800000, or 00 00 80 3F low byte first; with its words swapped it is 80 3F 00
        // 00. The request uses session 0 without registering and is answered all the same.
        const Bytes want = csp_pccc_reply(csp_parse_header(read), hex("4F 00 01 00 80 3F 00 00"));
        EXPECT_EQ(co_await test::read_bytes(*s.client, want.size()), want);
        const Bytes write = csp_pccc_request(0, 2, hex("0F 00 02 00 AA 02 07 89 01 00 07 00"));
        (void)co_await s.client->write(write);
        (void)co_await test::read_bytes(*s.client, kCspHeaderSize + 8);
        // Taken only after the write's reply has been read, so the new value is already in the
        // tables. The 16-bit 7 is unaffected by the word swap.
        const auto values = s.server->read_values();
        EXPECT_EQ(values[0].value, 1.0);
        EXPECT_EQ(values[1].value, 7);
        EXPECT_FALSE(s.server->write_value(test::write_request("nope", 1)));
    });
}

}  // namespace
}  // namespace wb::io::abx
