/*
 * Pins down what the interfaces answer when a subclass overrides only what it must, and how the
 * small value types beside them behave. Minimal subclasses of the system, session, link and loader
 * interfaces call the inherited bodies, whose error texts are compared word for word. Coroutines
 * are driven to their end by run_task, and scripted_comm supplies reads piece by piece where the
 * test depends on how bytes arrive. The remaining tests cover link type names, the link log,
 * endpoint texts and the settings map.
 */
#include "wirebench/core/comm.hpp"
#include "wirebench/core/comm_type.hpp"
#include "wirebench/core/io.hpp"
#include "wirebench/core/loader.hpp"

#include "wirebench/testing/run.hpp"
#include "wirebench/testing/scripted_comm.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace wb {
namespace {

using testing::run_task;
using testing::scripted_comm;

// A descriptor that keeps every default body.
struct BareSystem : IoSystem {
    IoKind kind() const override { return IoKind::Other; }
    std::string_view io_type() const override { return "Bare"; }
    std::string_view settings_view_id() const override { return "io.bare.settings"; }
    CommType default_comm_type() const override { return CommType::TcpClient; }
    std::vector<CommType> supported_comm_types() const override { return {}; }
    IoSettings default_settings() const override { return IoSettings("Bare", IoKind::Other, "io.bare.settings"); }
    std::vector<FieldDescriptor> variable_fields() const override { return {}; }
    std::vector<FieldDescriptor> settings_fields() const override { return {}; }
};

// Overrides just enough to be instantiated, so memory writes, event timing, discovered variables
// and poll blocks in the tests come from the base class.
struct BareSession : IoSession {
    SessionStats s;
    CycleMode cycle_mode() const override { return CycleMode::Polled; }
    Task<std::vector<ValueUpdate>> poll() override { co_return std::vector<ValueUpdate>{}; }
    Task<SessionResult<void>> write_values(std::vector<WriteRequest>) override { co_return SessionResult<void>{}; }
    bool is_connected() const override { return true; }
    const SessionStats& stats() const override { return s; }
    void reset_stats() override { s = {}; }
};

// Notes when the link it stands for is released.
struct TrackedComm : Comm {
    // Holds a reference to the caller's flag and writes through it in the destructor, so the flag
    // must outlive the object.
    explicit TrackedComm(bool& released) : released_(released) {}
    ~TrackedComm() override { released_ = true; }
    Task<CommResult<std::size_t>> read(std::span<std::uint8_t>) override { co_return 0; }
    Task<CommResult<void>> write(std::span<const std::uint8_t>) override { co_return CommResult<void>{}; }
    bool is_connected() const override { return true; }
    void close() override {}
    bool& released_;
};

// A caller hands over ownership before it knows whether the protocol supports the call, so a
// refusing default must also let go of the link or log it was given.
TEST(IoSystemDefaultsTest, FailWithFixedTextsAndReleaseWhatTheyGet) {
    BareSystem sys;
    EXPECT_FALSE(sys.supports_memory());
    EXPECT_FALSE(sys.supports_memory_write());
    EXPECT_FALSE(sys.manages_own_transport());
    EXPECT_FALSE(sys.reply_timeout(IoConfig{}).has_value());
    EXPECT_FALSE(sys.keep_comm_on_timeout(IoConfig{}));

    run_task([&]() -> Task<void> {
        // Declared inside the coroutine, the flag lives in its frame and stays valid across the
        // awaits below, until after the link has been destroyed.
        bool released = false;
        IoConfig config;
        // The result r is still alive when the flag is checked, so a link kept inside the failed
        // result would show up as not released.
        auto r = co_await sys.open_session(std::make_unique<TrackedComm>(released), config);
        EXPECT_TRUE(released);
        CO_ASSERT_FALSE(r);
        EXPECT_EQ(to_string(r.error()), "protocol has no session builder");

        // A null transport is enough here: the expected answer is the fixed refusal, whatever was
        // passed in.
        auto d = co_await sys.open_datagram_session(nullptr, config);
        EXPECT_EQ(to_string(d.error()), "protocol has no datagram transport");
        auto o = co_await sys.open_own_session(config);
        EXPECT_EQ(to_string(o.error()), "protocol does not manage its own transport");

        BareSession session;
        std::vector<std::uint8_t> bytes = {1, 2};
        auto m = co_await session.write_memory(0, 0, std::move(bytes));
        EXPECT_EQ(to_string(m.error()), "protocol does not support memory write");
        // Optional abilities answer with nothing instead of an error, so a caller can ask any
        // session without first checking what it supports.
        EXPECT_FALSE(session.event_timing().has_value());
        EXPECT_FALSE(session.take_discovered_variables().has_value());
        EXPECT_TRUE(session.take_value_sources().empty());
        EXPECT_TRUE(session.poll_blocks().empty());
        EXPECT_TRUE(session.memory().empty());
    });

    auto log = request_log_new();
    // The weak pointer watches the log without keeping it alive. Once the only shared pointer has
    // been moved into create_server, it expires only if neither the system nor the failed result,
    // still in scope, holds on to the log.
    std::weak_ptr<RequestLog> weak = log;
    auto server = sys.create_server(IoConfig{}, std::move(log));
    EXPECT_EQ(to_string(server.error()), "protocol has no server");
    EXPECT_TRUE(weak.expired());
}

// The base drain_input has to go through the virtual discard_input. The count of 1 after both
// calls shows that drain used the override once and that shutdown added no second discard.
TEST(CommDefaultsTest, DrainDiscardsAndShutdownCompletes) {
    struct Plain : Comm {
        int discards = 0;
        Task<CommResult<std::size_t>> read(std::span<std::uint8_t>) override { co_return 0; }
        Task<CommResult<void>> write(std::span<const std::uint8_t>) override { co_return CommResult<void>{}; }
        bool is_connected() const override { return true; }
        void close() override {}
        Task<void> discard_input() override {
            ++discards;
            co_return;
        }
    } plain;
    run_task([&]() -> Task<void> {
        co_await plain.drain_input(std::chrono::milliseconds(10));
        co_await plain.shutdown();
    });
    EXPECT_EQ(plain.discards, 1);
    EXPECT_EQ(plain.aux(), nullptr);
}

// Three outcomes are kept apart: true when the buffer is full, false when the stream ends first,
// and an error when a read fails.
TEST(CommReadExactTest, FillsFromPiecesOrReportsShortStream) {
    {
        // Three of the ten bytes arrive in the first read and the second meets the end of the
        // stream, so two reads are started and the answer is false, not an error.
        auto [comm, script] = scripted_comm();
        script->push({1, 2, 3});
        script->push_eof();
        std::array<std::uint8_t, 10> buf{};
        auto r = run_task([&]() { return comm_read_exact(*comm, buf); });
        EXPECT_EQ(r, CommResult<bool>(false));
        EXPECT_EQ(script->reads_started, 2);
    }
    {
        // The pieces hold 2 + 3 + 1 + 4 = 10 bytes. Exactly four reads means that a full buffer
        // ends the loop; the script has no fifth step to offer.
        auto [comm, script] = scripted_comm();
        for (auto piece : {std::vector<std::uint8_t>{1, 2}, {3, 4, 5}, {6}, {7, 8, 9, 10}}) script->push(piece);
        std::array<std::uint8_t, 10> buf{};
        auto r = run_task([&]() { return comm_read_exact(*comm, buf); });
        EXPECT_EQ(r, CommResult<bool>(true));
        EXPECT_EQ(script->reads_started, 4);
        EXPECT_EQ(buf[9], 10);
    }
    {
        // One byte of four has arrived when the read fails. The error is passed on as it is, not
        // turned into the short-stream answer false.
        auto [comm, script] = scripted_comm();
        script->push({1});
        script->push_error(CommError::io("gone"));
        std::array<std::uint8_t, 4> buf{};
        auto r = run_task([&]() { return comm_read_exact(*comm, buf); });
        EXPECT_EQ(r.error(), CommError::io("gone"));
    }
}

// Asks for a file but overrides neither set_files nor set_file_contents, so the base class applies
// its count rules and then its own refusal.
struct FileLoader : Loader {
    std::vector<std::string> got;
    std::string_view id() const override { return "test"; }
    std::string_view group() const override { return "Test"; }
    std::string_view label() const override { return "Test"; }
    bool accepts_io_system(std::string_view) const override { return true; }
    bool needs_file() const override { return true; }
    bool supports_multi_file() const override { return false; }
    bool needs_host() const override { return false; }
    std::optional<HostPrompt> host_prompt() const override { return std::nullopt; }
    Task<LoaderValue<std::vector<VarMachineDto>>> get_machines() override { co_return std::vector<VarMachineDto>{}; }
    Task<LoaderValue<std::vector<std::string>>> get_points(VarMachineDto) override {
        co_return std::vector<std::string>{};
    }
    Task<LoaderValue<LoadVariablesResult>> get_variables(VarMachineDto, std::vector<std::string>) override {
        co_return LoadVariablesResult{};
    }
};

// The count is checked before the refusal: none gives "no file selected", two break the
// single-file rule, and exactly one passes both checks and reaches the message that this loader
// takes no file. Settings, by contrast, are accepted by default.
TEST(LoaderDefaultsTest, FileCountRules) {
    FileLoader l;
    EXPECT_EQ(l.set_files({}).error(), "no file selected");
    EXPECT_EQ(l.set_files({"a", "b"}).error(), "this loader accepts only a single file");
    EXPECT_EQ(l.set_files({"a"}).error(), "this loader does not accept a file");
    EXPECT_EQ(l.set_file_contents({}).error(), "no file selected");
    EXPECT_EQ(l.set_file_contents({{"a", {}}, {"b", {}}}).error(), "this loader accepts only a single file");
    EXPECT_EQ(l.set_file_contents({{"a", {1}}}).error(), "this loader does not accept in-memory bytes");
    EXPECT_TRUE(l.set_settings(nlohmann::json::object()));
}

// Names match by exact case, so "wsserver" finds nothing. Code 17 is Ssh and 18 lies outside the
// known codes; both lookups answer unknown input with an empty optional.
TEST(CommTypeTest, NamesByCode) {
    EXPECT_EQ(comm_type_name(CommType::Ssh), "Ssh");
    EXPECT_EQ(comm_type_name(CommType::None), "None");
    EXPECT_EQ(comm_type_name(CommType::RawEther), "RawEther");
    EXPECT_EQ(comm_type_from_name("WsServer"), CommType::WsServer);
    EXPECT_EQ(comm_type_from_name("wsserver"), std::nullopt);
    EXPECT_EQ(comm_type_from_code(17), CommType::Ssh);
    EXPECT_EQ(comm_type_from_code(18), std::nullopt);
}

// Poisoning stops later appends but keeps what was logged before, so the entries stay readable.
// Levels are stored as numbers: Info is 0 and Error is 3.
TEST(CommLogTest, KeepsEntriesInOrderUntilPoisoned) {
    auto log = CommLog::make();
    log->append("connected to 127.0.0.1:502", CommLogLevel::Info);
    log->append("read failed", CommLogLevel::Error);
    log->poison();
    log->append("dropped", CommLogLevel::Warning);
    EXPECT_EQ(log->entries(), (std::vector<CommLogEntry>{{"connected to 127.0.0.1:502", 0}, {"read failed", 3}}));
}

// A listener's log takes one line per client for as long as it runs: it keeps the newest lines
// only, in order, however many come.
TEST(CommLogTest, KeepsOnlyTheNewestEntries) {
    auto log = CommLog::make();
    // Must stay above CommLog::kCapacity, or no line is pushed out and the size check below fails.
    constexpr std::size_t kLines = 60000;
    for (std::size_t i = 0; i < kLines; ++i)
        log->append(fmt::format("TCP client 127.0.0.1:{} accepted", i), CommLogLevel::Info);
    auto entries = log->entries();
    ASSERT_EQ(entries.size(), CommLog::kCapacity);
    // Lines are numbered from 0, so the survivors run from kLines - kCapacity to kLines - 1. With
    // a capacity of 1000, for instance, the first one left would be 59000.
    EXPECT_EQ(entries.front().text, fmt::format("TCP client 127.0.0.1:{} accepted", kLines - CommLog::kCapacity));
    EXPECT_EQ(entries.back().text, fmt::format("TCP client 127.0.0.1:{} accepted", kLines - 1));
    // One more line on a full log pushes out one old line: the size stays the same and the new
    // entry is last.
    log->append("read failed", CommLogLevel::Error);
    entries = log->entries();
    EXPECT_EQ(entries.size(), CommLog::kCapacity);
    EXPECT_EQ(entries.back(), (CommLogEntry{"read failed", 3}));
}

// IPv6 addresses get brackets so that the colon before the port can be told from those in the
// address, and each MAC byte is padded to two digits. The index checks fix the order of the
// variant's alternatives: IP first, MAC second.
TEST(EndpointTest, Texts) {
    Endpoint v4 = IpEndpoint{boost::asio::ip::make_address("10.0.0.1"), 502};
    Endpoint v6 = IpEndpoint{boost::asio::ip::make_address("::1"), 80};
    Endpoint mac = MacAddress{0, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    EXPECT_EQ(to_string(v4), "10.0.0.1:502");
    EXPECT_EQ(to_string(v6), "[::1]:80");
    EXPECT_EQ(to_string(mac), "00:1a:2b:3c:4d:5e");
    EXPECT_EQ(v4.index(), 0u);
    EXPECT_EQ(mac.index(), 1u);
}

// Setting a key again replaces its value, and a key never set gives an empty optional rather than
// a JSON null. The default probe reports failure.
TEST(IoSettingsTest, MapAndDescriptorAnswers) {
    IoSettings s("Modbus", IoKind::Plc, "io.modbus.settings",
                 {{"Clone", "I/O", "io.modbus.clone", "wirebench-icon-Tab-Clone"}});
    EXPECT_TRUE(s.is_polling());
    EXPECT_TRUE(s.variables().empty());
    EXPECT_EQ(s.get_setting("timeoutMs"), std::nullopt);
    s.set_setting("timeoutMs", 1000);
    s.set_setting("timeoutMs", 2000);
    EXPECT_EQ(s.get_setting("timeoutMs"), nlohmann::json(2000));
    EXPECT_EQ(s.extra_tabs().size(), 1u);
    auto probed = run_task([&]() { return s.probe(); });
    EXPECT_FALSE(probed.has_value());
}

}  // namespace
}  // namespace wb
