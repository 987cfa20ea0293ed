// S7 Plus: items per second decoding 20-item read replies of mixed values and encoding 20-item
// write batches; then a 100-variable poll against the scripted PLC over TLS and the same
// exchanges over plain TCP (loopback).
//
//   wb_bench_s7plus [codec rounds] [polls]

#include "fake_plc.hpp"

#include "wirebench/comm/tcp.hpp"
#include "wirebench/core/async.hpp"
#include "wirebench/io/siemens_plus/session.hpp"
#include "wirebench/tls/settings.hpp"

#include "ratio.hpp"

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace asio = boost::asio;
using namespace wb;
using namespace wb::io::siemens_plus;
using test::hex;

namespace {

using Clock = std::chrono::steady_clock;

// Reads a monotonic clock, so a change of the system time during a run cannot distort the figure.
double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Ten encoded values as hex text. Users index it modulo its size, so a 20-item reply holds each
// value twice, and poll_run serves the same values from the scripted PLC.
const char* const kMixed[] = {"00 01 01", "00 07 FF FE", "00 08 8F FF FF FF 7F", "00 0E 3F C0 00 00",
                              "00 0F 40 04 00 00 00 00 00 00", "00 15 05 68 65 6C 6C 6F", "00 04 82 2C",
                              "00 05 80 05", "10 03 03 00 01 00 02 00 03", "00 0B 12 34"};

// Builds one reply by hand: a fixed header, the items, then the closing fields. Items are numbered
// from 1, so no item number equals the zero written right after the loop.
Bytes read_reply(std::size_t items) {
    ByteWriter w;
    w.u8(2).u8(0x32).u16be(0).u16be(0x054C).u16be(0).u16be(5).u8(0x34);
    vlq_write_u64(w, 0);
    for (std::size_t i = 0; i < items; ++i) {
        vlq_write_u32(w, static_cast<std::uint32_t>(i + 1));
        w.bytes(hex(kMixed[i % std::size(kMixed)]));
    }
    vlq_write_u32(w, 0);
    vlq_write_u32(w, 0);
    vlq_write_u32(w, 2);
    return w.take();
}

// Times decoding and encoding apart from the network. The reply, the addresses and the write items
// are built before each timed loop, so only the per-round work counts. Any failure aborts, because
// a rate over failed rounds would mean nothing.
void codec(std::size_t rounds) {
    constexpr std::size_t kItems = 20;
    const Bytes reply = read_reply(kItems);
    std::vector<ItemAddress> addresses;
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < kItems; ++i) {
        // The last part of the address is i + 1, the same number read_reply gives the item, while
        // positions holds the zero-based slot in results.
        addresses.push_back(ItemAddress{0, 0x8A0E0001, 0x9F6, {static_cast<std::uint32_t>(i + 1)}});
        positions.push_back(i);
    }
    std::unordered_map<ItemAddress, std::string, ItemAddressHash> undecodable;
    std::size_t values = 0;
    auto t = Clock::now();
    for (std::size_t r = 0; r < rounds; ++r) {
        // Fresh slots for every round, so their allocation is part of the decode time. They start
        // out holding a string, so a PValue found afterwards must have been put there by this
        // round's decode.
        std::vector<ReadResult> results(kItems, ReadResult(std::string()));
        if (!s7plus_apply_read_reply(reply, positions, addresses, results, undecodable)) std::abort();
        // Counts the rounds whose last item decoded to a value. It is printed as the number of
        // replies, so it should equal rounds.
        values += static_cast<std::size_t>(std::holds_alternative<PValue>(results.back()));
    }
    double s = seconds_since(t);
    std::printf("decode 20-item read replies: %.0f items/s (%zu replies, %.3f s)\n", double(rounds * kItems) / s, values, s);
    wb::bench::print_no_peer("s7plus/decode-read-replies", double(rounds * kItems) / s, "items/s");

    std::vector<PlusWriteItem> items;
    const std::uint8_t types[] = {0x01, 0x07, 0x08, 0x0E, 0x0F, 0x15, 0x04, 0x05};
    for (std::size_t i = 0; i < kItems; ++i) {
        // Eight types over 20 items: the first four occur three times, the other four twice. Item
        // 19 gets types[3], which is 0x0E.
        const std::uint8_t type = types[i % std::size(types)];
        // Type 0x15 takes text (items 5 and 13); the other types take the item index as a number.
        nlohmann::json v = type == 0x15 ? nlohmann::json("hello") : nlohmann::json(static_cast<int>(i));
        auto scalar = s7plus_write_scalar(v, type);
        if (!scalar) std::abort();
        items.push_back(PlusWriteItem{addresses[i], PValue{std::nullopt, *scalar, EDataTypeFlags::None, type}, "v"});
    }
    std::size_t bytes = 0;
    t = Clock::now();
    for (std::size_t r = 0; r < rounds; ++r) {
        // The first argument stays within 1 to 60000, so it fits 16 bits and is never zero: round
        // 59999 gives 60000 and round 60000 gives 1 again. Summing the sizes uses each encoded
        // request and yields the byte total printed below.
        bytes += s7plus_write_request(static_cast<std::uint16_t>(r % 60000 + 1), 0x3C, static_cast<std::uint32_t>(r), items).size();
    }
    s = seconds_since(t);
    std::printf("encode 20-item write batches: %.0f items/s (%zu bytes, %.3f s)\n", double(rounds * kItems) / s, bytes, s);
}

// The same exchange without TLS, for comparison.
class PlainTransport final : public PlusTransport {
public:
    explicit PlainTransport(CommPtr c) : comm_(std::move(c)) {}
    // Sends one frame, then reads until one whole frame has arrived. The receive buffer lives for
    // a single call, so this relies on strict request and reply, with nothing following the reply
    // before the next request.
    Task<PlusResult<Bytes>> exchange(std::uint8_t version, std::span<const std::uint8_t> body) override {
        const Bytes frame = s7plus_frame(version, body);
        auto w = co_await comm_->write(frame);
        if (!w) co_return std::unexpected(PlusError::from_comm(w.error()));
        Bytes received;
        std::vector<std::uint8_t> block(16384);
        for (;;) {
            // Three outcomes: an error ends the exchange, an empty result means more bytes are
            // needed, and a frame is moved out to the caller. The first pass runs on an empty
            // buffer and falls through to the read.
            auto cut = plus_extract_frame(received);
            if (!cut) co_return std::unexpected(cut.error());
            if (*cut) co_return std::move(**cut);
            auto n = co_await comm_->read(block);
            if (!n) co_return std::unexpected(PlusError::from_comm(n.error()));
            // A read of zero bytes means the other side has closed, so waiting for the rest of the
            // frame would never end.
            if (*n == 0) co_return std::unexpected(PlusError::closed());
            received.insert(received.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(*n));
        }
    }
    bool is_connected() const override { return comm_->is_connected(); }

private:
    CommPtr comm_;
};

// Runs both ends of one connection: spawns the scripted PLC behind a listener, connects a session
// to it, times the polls and shuts down. The server settings are used only when use_tls is set.
Task<void> poll_run(std::size_t polls, bool use_tls, const tls::ServerTls* server) {
    auto ex = co_await asio::this_coro::executor;
    auto log = std::make_shared<CommLog>();
    // Port 0 lets the system pick a free port, which is read back below for the client.
    auto listener = co_await CommTcpServerConnector::bind(0, log);
    if (!listener) std::abort();
    const std::uint16_t port = (*listener)->port();

    auto plc = std::make_shared<test::FakePlc>();
    plc->keep_requests = false;
    IoConfig config;
    for (std::uint32_t i = 1; i <= 100; ++i) {
        VariableDef v;
        v.name = "v" + std::to_string(i);
        // The access string and the key in plc->values must name the same variable. For i = 26 the
        // string is "8A0E0001.1A" and the key is 0x8A0E0001 with 26.
        v.parameters["SimPlusAccessString"] = fmt::format("8A0E0001.{:X}", i);
        config.variables.push_back(std::move(v));
        plc->values[{0x8A0E0001, {i}}] = hex(kMixed[i % std::size(kMixed)]);
    }
    config.connection = {{"hostname", "127.0.0.1"}, {"port", port}};

    auto* lp = listener->get();
    auto served = TaskHandle::spawn(ex, [lp, plc, server, use_tls]() -> Task<void> {
        auto link = co_await lp->accept();
        if (!link) co_return;
        if (use_tls) {
            co_await plc->serve(std::move(*link), server);
        } else {
            co_await plc->serve_frames(**link);
        }
    });

    CommTcpClientConnector connector("127.0.0.1", port, std::nullopt, log);
    auto link = co_await connector.connect();
    if (!link) std::abort();
    SessionResult<IoSessionPtr> session = use_tls ? co_await s7plus_connect(std::move(*link), config)
                                                  : co_await s7plus_connect_over(std::make_unique<PlainTransport>(std::move(*link)), config);
    if (!session) {
        std::fprintf(stderr, "connect failed: %s\n", to_string(session.error()).c_str());
        std::abort();
    }
    auto t = Clock::now();
    for (std::size_t i = 0; i < polls; ++i) {
        auto updates = co_await (*session)->poll();
        // A poll that comes back short or with a failed last variable would look fast, so it stops
        // the benchmark instead.
        if (updates.size() != 100 || !updates.back().ok) std::abort();
    }
    const double s = seconds_since(t);
    std::printf("100-variable poll over %s: %.0f polls/s, %.3f ms per poll (5 requests of 20)\n",
                use_tls ? "TLS 1.3" : "plain TCP", double(polls) / s, 1000.0 * s / double(polls));
    wb::bench::print_no_peer(use_tls ? "s7plus/poll-100-variables-tls" : "s7plus/poll-100-variables-tcp", double(polls) / s,
                             "polls/s");
    // Destroys the session itself, not just its state, before the join: the serving task works on
    // the other end of this link and is waited for next.
    session->reset();
    co_await served.join();
    (*listener)->close();
}

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number is read as 0.
    const std::size_t rounds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200000;
    const std::size_t polls = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2000;
    codec(rounds);

    // A private data directory for the generated server certificate and the pin.
    const auto dir = std::filesystem::temp_directory_path() / ("wb-s7plus-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("WIREBENCH_DATA_DIR", dir.c_str(), 1);
    auto server = tls::server_tls_from_settings(nlohmann::json::object());
    if (!server) std::abort();

    asio::io_context io;
    asio::co_spawn(io, [&]() -> Task<void> {
        // The runs follow one another, so TLS and plain TCP never compete for the thread.
        co_await poll_run(polls, true, &*server);
        co_await poll_run(polls, false, &*server);
    }, asio::detached);
    // One thread drives both the client and the PLC task, so the poll times include the PLC's side
    // of the work. The call returns once no work is left, and only then is the directory removed.
    io.run();
    std::filesystem::remove_all(dir);
    return 0;
}
