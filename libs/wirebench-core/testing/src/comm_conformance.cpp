#include "wirebench/testing/comm_conformance.hpp"

#include "wirebench/core/async.hpp"
#include "wirebench/testing/eventually.hpp"
#include "wirebench/testing/peer.hpp"
#include "wirebench/testing/run.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string_view>
#include <vector>

namespace wb::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Cases end within this even when a link hangs, so a hang fails the case instead of the run.
constexpr Duration kCaseLimit = std::chrono::seconds(60);

Bytes pattern(std::size_t n, unsigned seed) {
    Bytes out(n);
    std::uint32_t x = 2463534242u ^ seed;
    for (auto& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<std::uint8_t>(x);
    }
    return out;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::size_t read_size(const ConformanceLink& link) { return link.max_message ? link.max_message : 65536; }

// Writes everything: one write on a stream, one message per max_message bytes otherwise.
Task<CommResult<void>> send(Comm& c, const ConformanceLink& link, std::span<const std::uint8_t> bytes) {
    if (link.max_message == 0) co_return co_await c.write(bytes);
    for (std::size_t at = 0; at < bytes.size(); at += link.max_message) {
        auto piece = bytes.subspan(at, std::min(link.max_message, bytes.size() - at));
        auto r = co_await c.write(piece);
        if (!r) co_return r;
    }
    co_return CommResult<void>{};
}

struct Received {
    Bytes bytes;
    std::optional<CommError> error;  // the read error that ended it
    bool ended = false;              // a read returned 0 first
};

// Reads until `want` bytes came, the stream ended or a read failed.
Task<Received> receive(Comm& c, const ConformanceLink& link, std::size_t want) {
    Received out;
    Bytes buf(read_size(link));
    while (out.bytes.size() < want) {
        auto r = co_await c.read(buf);
        if (!r) {
            out.error = r.error();
            break;
        }
        if (*r == 0) {
            out.ended = true;
            break;
        }
        out.bytes.insert(out.bytes.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
    co_return out;
}

// Reads until the text read so far ends with `mark` (at most 64 reads).
Task<std::string> receive_until(Comm& c, const ConformanceLink& link, char mark) {
    std::string out;
    Bytes buf(read_size(link));
    for (int i = 0; i < 64 && (out.empty() || out.back() != mark); ++i) {
        auto r = co_await c.read(buf);
        if (!r || *r == 0) break;
        out.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*r));
    }
    co_return out;
}

std::string describe(const Received& r) {
    if (r.error) return fmt::format("{} bytes, then the error \"{}\"", r.bytes.size(), to_string(*r.error));
    if (r.ended) return fmt::format("{} bytes, then the end of the stream", r.bytes.size());
    return fmt::format("{} bytes", r.bytes.size());
}

// One direction of a round trip: `from` writes the bytes while `to` reads them.
Task<void> transfer(Comm& from, Comm& to, const ConformanceLink& link, const Bytes& sent, std::string_view way) {
    auto ex = co_await asio::this_coro::executor;
    std::optional<CommResult<void>> written;
    std::function<Task<void>()> writer = [&]() -> Task<void> {
        std::span<const std::uint8_t> view(sent);
        written.emplace(co_await send(from, link, view));
    };
    auto task = TaskHandle::spawn(ex, std::move(writer));
    auto got = co_await receive(to, link, sent.size());
    co_await task.join();
    EXPECT_TRUE(written && *written) << link.name << ": the write of " << sent.size() << " bytes " << way
                                     << " failed: " << (written && !*written ? to_string(written->error()) : "");
    EXPECT_EQ(got.bytes.size(), sent.size()) << link.name << ": " << way << " received " << describe(got);
    EXPECT_TRUE(got.bytes == sent) << link.name << ": the " << sent.size() << " bytes " << way
                                   << " arrived changed or out of order";
}

void run_case(const ConformanceLink& link, std::function<Task<void>(CommPair&)> body, int threads = 1) {
    run_task_threads(
        [&]() -> Task<void> {
            CommPair pair = co_await link.make();
            CO_ASSERT_TRUE(pair.a != nullptr && pair.b != nullptr);
            co_await body(pair);
        },
        threads, kCaseLimit);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void conformance_round_trip(const ConformanceLink& link) {
    run_case(link, [&](CommPair& p) -> Task<void> {
        constexpr std::array<std::size_t, 6> kSizes{1, 7, 1500, 16384, 65536, std::size_t{1} << 20};
        unsigned seed = 1;
        for (std::size_t size : kSizes) {
            if (size > link.max_round_trip) break;
            const Bytes out = pattern(size, seed++);
            co_await transfer(*p.a, *p.b, link, out, "from the link to its peer");
            const Bytes back = pattern(size, seed++);
            co_await transfer(*p.b, *p.a, link, back, "from the peer to the link");
            if (::testing::Test::HasFailure()) co_return;
        }
    });
}

void conformance_partial_reads(const ConformanceLink& link) {
    run_case(link, [&](CommPair& p) -> Task<void> {
        const Bytes ten = bytes_of("0123456789");
        CO_ASSERT_TRUE(co_await p.b->write(ten));
        // A small buffer takes the bytes in pieces, none lost or repeated.
        Bytes got;
        for (int i = 0; i < 20 && got.size() < ten.size(); ++i) {
            std::array<std::uint8_t, 3> small{};
            auto r = co_await p.a->read(small);
            CO_ASSERT_TRUE(r.has_value());
            EXPECT_GE(*r, 1u) << link.name << ": a read returned nothing while bytes were due";
            EXPECT_LE(*r, small.size());
            if (*r == 0) co_return;
            got.insert(got.end(), small.begin(), small.begin() + static_cast<std::ptrdiff_t>(*r));
        }
        EXPECT_EQ(text_of(got), "0123456789") << link.name;

        // A large buffer returns what is there without waiting to be filled.
        const Bytes five = bytes_of("abcde");
        CO_ASSERT_TRUE(co_await p.b->write(five));
        auto first = co_await receive(*p.a, link, 1);
        auto rest = co_await receive(*p.a, link, five.size() - std::min(first.bytes.size(), five.size()));
        first.bytes.insert(first.bytes.end(), rest.bytes.begin(), rest.bytes.end());
        EXPECT_EQ(text_of(first.bytes), "abcde") << link.name;
    });
}

void conformance_peer_close(const ConformanceLink& link) {
    run_case(link, [&](CommPair& p) -> Task<void> {
        const Bytes bye = bytes_of("bye");
        CO_ASSERT_TRUE(co_await p.b->write(bye));
        // Wait until the bytes are through before the peer goes: a peer that vanishes with bytes
        // in flight may lose them on some transports (a reset drops what the far end holds).
        auto got = co_await receive(*p.a, link, bye.size());
        EXPECT_EQ(text_of(got.bytes), "bye") << link.name << ": " << describe(got);

        auto ex = co_await asio::this_coro::executor;
        Received after;
        std::function<Task<void>()> reader = [&]() -> Task<void> { after = co_await receive(*p.a, link, 1); };
        auto waiting = TaskHandle::spawn(ex, std::move(reader));
        p.b.reset();  // the peer goes away while our read waits
        co_await waiting.join();
        EXPECT_TRUE(after.bytes.empty()) << link.name << ": " << describe(after);
        EXPECT_TRUE(after.ended || after.error) << link.name << ": the waiting read did not end";

        std::function<bool()> gone = [&] { return !p.a->is_connected(); };
        EXPECT_TRUE(co_await eventually(std::move(gone))) << link.name << ": still connected after the peer left";
        // Once the stream ended, further reads end at once too.
        auto again = co_await receive(*p.a, link, 1);
        EXPECT_TRUE(again.bytes.empty() && (again.ended || again.error)) << link.name << ": " << describe(again);
    });
}

void conformance_own_close(const ConformanceLink& link) {
    run_case(link, [&](CommPair& p) -> Task<void> {
        EXPECT_TRUE(p.a->is_connected()) << link.name;
        p.a->close();
        EXPECT_FALSE(p.a->is_connected()) << link.name << ": connected after close";

        std::array<std::uint8_t, 16> buf{};
        auto r = co_await p.a->read(buf);
        EXPECT_TRUE(r.has_value() && *r == 0)
            << link.name << ": a read after close gave " << (r ? fmt::format("{} bytes", *r) : to_string(r.error()))
            << " instead of the end of the stream";

        const Bytes some = bytes_of("after");
        auto w = co_await p.a->write(some);
        EXPECT_FALSE(w.has_value()) << link.name << ": a write after close succeeded instead of failing with "
                                    << "\"i/o error: link closed\"";
        if (!w) EXPECT_EQ(to_string(w.error()), "i/o error: link closed") << link.name;

        // Closing again changes nothing; the input operations still complete.
        p.a->close();
        EXPECT_FALSE(p.a->is_connected()) << link.name;
        co_await p.a->discard_input();
        co_await p.a->drain_input(20ms);
        auto r2 = co_await p.a->read(buf);
        EXPECT_TRUE(r2.has_value() && *r2 == 0) << link.name;
    });
}

void conformance_cancelled_read(const ConformanceLink& link) {
    run_case(link, [&](CommPair& p) -> Task<void> {
        constexpr std::size_t kChunks = 64;
        constexpr std::size_t kChunk = 37;
        const Bytes sent = pattern(kChunks * kChunk, 99);
        Bytes got;
        std::size_t cancelled = 0;
        std::optional<std::string> broke;

        // Every read races a 1 ms deadline; most of them are abandoned, some just as bytes arrive.
        std::function<Task<void>()> reader = [&]() -> Task<void> {
            Bytes buf(read_size(link));
            while (got.size() < sent.size()) {
                auto r = co_await with_timeout(p.a->read(buf), 1ms);
                if (!r) {
                    ++cancelled;
                    continue;
                }
                if (!*r || **r == 0) {
                    broke = *r ? "the stream ended" : to_string(r->error());
                    co_return;
                }
                got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(**r));
            }
        };
        auto ex = co_await asio::this_coro::executor;
        auto reading = TaskHandle::spawn(ex, std::move(reader));

        std::function<bool()> one_cancelled = [&] { return cancelled > 0 || broke.has_value(); };
        co_await eventually(std::move(one_cancelled));
        for (std::size_t i = 0; i < kChunks && !broke; ++i) {
            std::span<const std::uint8_t> chunk(sent.data() + i * kChunk, kChunk);
            auto w = co_await p.b->write(chunk);
            EXPECT_TRUE(w.has_value()) << link.name;
            if (!w) break;
            // A few chunks in flight at a time, then wait until they are through.
            if (i % 4 == 3) {
                const std::size_t due = (i + 1) * kChunk;
                std::function<bool()> through = [&] { return got.size() >= due || broke.has_value(); };
                co_await eventually(std::move(through));
            }
        }
        std::function<bool()> done = [&] { return got.size() >= sent.size() || broke.has_value(); };
        co_await eventually(std::move(done));
        co_await reading.abort_and_join();
        EXPECT_FALSE(broke) << link.name << ": " << broke.value_or("");
        EXPECT_GT(cancelled, 0u);
        EXPECT_EQ(got.size(), sent.size()) << link.name << ": bytes were lost or repeated around abandoned reads";
        EXPECT_TRUE(got == sent) << link.name << ": the bytes arrived changed around abandoned reads";
    });
}

// A read and a write started together on one end. Every stream link holds one lock for the whole
// of a read or a write, so the read is given bytes that are already on their way: the write
// may wait for it, but both must complete, on a runtime of several threads.
Task<void> read_while_writing(Comm& end, Comm& peer, const ConformanceLink& link, unsigned seed) {
    const std::size_t big = std::min<std::size_t>(65536, link.max_round_trip);
    const Bytes x = pattern(4096, seed);    // peer -> end, sent before the read starts
    const Bytes y = pattern(big, seed + 1);  // end -> peer, written while the end reads
    {
        std::span<const std::uint8_t> view(x);
        auto sent = co_await send(peer, link, view);
        EXPECT_TRUE(sent.has_value()) << link.name;
        if (!sent) co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    Received at_end;
    Received at_peer;
    std::optional<CommResult<void>> wrote;
    std::function<Task<void>()> end_reads = [&]() -> Task<void> { at_end = co_await receive(end, link, x.size()); };
    std::function<Task<void>()> end_writes = [&]() -> Task<void> {
        std::span<const std::uint8_t> view(y);
        wrote.emplace(co_await send(end, link, view));
    };
    std::function<Task<void>()> peer_reads = [&]() -> Task<void> { at_peer = co_await receive(peer, link, y.size()); };
    std::vector<TaskHandle> tasks;
    tasks.push_back(TaskHandle::spawn(ex, std::move(end_reads)));
    tasks.push_back(TaskHandle::spawn(ex, std::move(end_writes)));
    tasks.push_back(TaskHandle::spawn(ex, std::move(peer_reads)));
    for (auto& t : tasks) co_await t.join();

    EXPECT_TRUE(wrote && *wrote) << link.name << ": the write beside a read failed";
    EXPECT_TRUE(at_end.bytes == x) << link.name << ": the read beside a write got " << describe(at_end);
    EXPECT_TRUE(at_peer.bytes == y) << link.name << ": the peer got " << describe(at_peer);
}

void conformance_concurrent_read_write(const ConformanceLink& link) {
    run_case(
        link,
        [&](CommPair& p) -> Task<void> {
            co_await read_while_writing(*p.a, *p.b, link, 1);
            co_await read_while_writing(*p.b, *p.a, link, 3);
        },
        3);
}

void conformance_discard_and_drain(const ConformanceLink& link) {
    run_case(link, [&](CommPair& p) -> Task<void> {
        for (int use_drain = 0; use_drain < 2; ++use_drain) {
            const char* op = use_drain ? "drain_input" : "discard_input";
            const Bytes stale = bytes_of("stale");
            CO_ASSERT_TRUE(co_await p.b->write(stale));
            if (use_drain)
                co_await p.a->drain_input(20ms);
            else
                co_await p.a->discard_input();
            EXPECT_TRUE(p.a->is_connected()) << link.name << ": " << op << " closed the link";

            const Bytes fresh = bytes_of("fresh#");
            CO_ASSERT_TRUE(co_await p.b->write(fresh));
            const std::string got = co_await receive_until(*p.a, link, '#');
            // The waiting bytes are dropped or kept (a line may still have been delivering
            // them), but what came after the call always arrives whole.
            const std::string_view all = "stalefresh#";
            const bool fine = got.size() >= 6 && all.ends_with(got);
            EXPECT_TRUE(fine) << link.name << ": after " << op << " the link read \"" << got << "\"";

            // The link still carries bytes both ways.
            const Bytes ok = bytes_of("ok#");
            CO_ASSERT_TRUE(co_await p.a->write(ok));
            EXPECT_EQ(co_await receive_until(*p.b, link, '#'), "ok#") << link.name << " after " << op;
        }
    });
}

// ---------------------------------------------------------------------------------------------

void PrintTo(const ConformanceLink& link, std::ostream* os) { *os << link.name; }

void CommConformance::SetUp() {
    if (!GetParam().unavailable) return;
    if (auto why = GetParam().unavailable()) WB_MISSING_PEER(*why);
}

TEST_P(CommConformance, RoundTripOfOneByteToOneMebibyte) { conformance_round_trip(GetParam()); }

TEST_P(CommConformance, PartialReads) {
    if (GetParam().max_message) GTEST_SKIP() << "this link reads whole messages";
    conformance_partial_reads(GetParam());
}

TEST_P(CommConformance, PeerCloses) {
    if (!GetParam().sees_peer_close) GTEST_SKIP() << "this link has no notion of the far end going away";
    conformance_peer_close(GetParam());
}

TEST_P(CommConformance, OwnClose) { conformance_own_close(GetParam()); }

TEST_P(CommConformance, ReadCancelledByDeadlineLosesNoByte) { conformance_cancelled_read(GetParam()); }

TEST_P(CommConformance, ConcurrentReadAndWrite) { conformance_concurrent_read_write(GetParam()); }

TEST_P(CommConformance, DiscardAndDrainInput) { conformance_discard_and_drain(GetParam()); }

::testing::internal::ParamGenerator<ConformanceLink> conformance(ConformanceLink link) {
    return ::testing::ValuesIn(std::vector<ConformanceLink>{std::move(link)});
}

}  // namespace wb::testing
