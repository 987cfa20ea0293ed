// read_frame and serve_frames around a toy cutter: a frame is a length byte and that many bytes;
// a length byte of 0xFF is no frame at all.

#include "wirebench/core/comm.hpp"
#include "wirebench/core/frame.hpp"
#include "wirebench/core/stats.hpp"
#include "wirebench/testing/run.hpp"
#include "wirebench/testing/scripted_comm.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace wb {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::ReadStep;

FrameCut length_byte_cut(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return FrameCut::need_more();
    if (bytes[0] == 0xFF) return FrameCut::broken();
    const std::size_t total = 1 + std::size_t{bytes[0]};
    return bytes.size() < total ? FrameCut::need_more() : FrameCut::complete(total);
}
static_assert(FrameCutter<decltype(&length_byte_cut)>);

constexpr std::size_t kCap = 16;

// What a client gets from reads of `arrivals`: the frames in order, then the error that ended it.
struct Outcome {
    std::vector<Bytes> frames;
    std::optional<FrameReadError::Kind> end;
    std::size_t buffered = 0;
    std::string comm_text;
};

Outcome read_all(const std::vector<ReadStep>& arrivals, std::size_t frames_wanted) {
    auto [comm, script] = testing::scripted_comm();
    for (const auto& step : arrivals) script->reads.push_back(step);
    script->push_eof();
    Outcome out;
    FrameBuffer buffer;
    testing::run_task([&]() -> Task<void> {
        for (std::size_t i = 0; i < frames_wanted; ++i) {
            auto frame = co_await read_frame(*comm, buffer, length_byte_cut, kCap);
            if (!frame) {
                out.end = frame.error().kind;
                out.buffered = frame.error().buffered;
                out.comm_text = to_string(frame.error().comm);
                co_return;
            }
            out.frames.push_back(std::move(*frame));
        }
    });
    return out;
}

TEST(ReadFrame, CutsFramesHoweverTheyArrive) {
    using K = FrameReadError::Kind;
    struct Case {
        const char* name;
        std::vector<ReadStep> arrivals;
        std::vector<Bytes> frames;
        std::optional<K> end;
        std::size_t buffered;
    };
    const std::vector<Case> cases = {
        {"one frame in one read", {Bytes{2, 0xA, 0xB}}, {{2, 0xA, 0xB}}, K::Closed, 0},
        {"split in the length and the body", {Bytes{3}, Bytes{1}, Bytes{2, 3}}, {{3, 1, 2, 3}}, K::Closed, 0},
        {"two frames in one read", {Bytes{1, 7, 2, 8, 9}}, {{1, 7}, {2, 8, 9}}, K::Closed, 0},
        {"a frame and the start of the next", {Bytes{1, 7, 2, 8}, Bytes{9}}, {{1, 7}, {2, 8, 9}}, K::Closed, 0},
        {"empty frames", {Bytes{0, 0}}, {{0}, {0}}, K::Closed, 0},
        {"peer closes inside a frame", {Bytes{1, 5, 4, 1}}, {{1, 5}}, K::Closed, 2},
        {"broken bytes after a frame", {Bytes{0, 0xFF, 1}}, {{0}}, K::Broken, 2},
        // 16 bytes buffered and still no whole frame: the 21-byte frame is past the cap.
        {"longer than the cap", {Bytes{20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}}, {}, K::TooLong, 17},
        {"a frame exactly at the cap", {Bytes{15, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
         {{15, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}}, K::Closed, 0},
        {"read error", {Bytes{3, 1}, CommError::io("reset")}, {}, K::Comm, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome got = read_all(c.arrivals, c.frames.size() + 1);
        EXPECT_EQ(got.frames, c.frames);
        EXPECT_EQ(got.end, c.end);
        EXPECT_EQ(got.buffered, c.buffered);
    }
}

TEST(ReadFrame, ReadErrorKeepsItsText) {
    const Outcome got = read_all({CommError::io("connection reset")}, 1);
    EXPECT_EQ(got.end, FrameReadError::Kind::Comm);
    EXPECT_EQ(got.comm_text, "i/o error: connection reset");
}

TEST(ReadFrame, ClosedLinkEndsWithoutReadingButHandsOutWhatIsBuffered) {
    auto [comm, script] = testing::scripted_comm();
    script->push(Bytes{1, 4, 2});
    FrameBuffer buffer;
    testing::run_task([&]() -> Task<void> {
        auto first = co_await read_frame(*comm, buffer, length_byte_cut, kCap);
        CO_ASSERT_TRUE(first.has_value());
        EXPECT_EQ(*first, (Bytes{1, 4}));
        // The script could still give bytes, but a link that says it is closed is not read again.
        script->connected = false;
        script->push(Bytes{7, 7});
        auto second = co_await read_frame(*comm, buffer, length_byte_cut, kCap);
        CO_ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().kind, FrameReadError::Kind::Down);
        EXPECT_EQ(second.error().buffered, 1u);
    });
}

TEST(ReadFrame, BufferedFrameNeedsNoRead) {
    auto [comm, script] = testing::scripted_comm();
    script->push(Bytes{1, 1, 1, 2});
    FrameBuffer buffer;
    testing::run_task([&]() -> Task<void> {
        auto first = co_await read_frame(*comm, buffer, length_byte_cut, kCap);
        CO_ASSERT_TRUE(first.has_value());
        const int reads = script->reads_started;
        auto second = co_await read_frame(*comm, buffer, length_byte_cut, kCap);
        CO_ASSERT_TRUE(second.has_value());
        EXPECT_EQ(*second, (Bytes{1, 2}));
        EXPECT_EQ(script->reads_started, reads);
        EXPECT_TRUE(buffer.empty());
    });
}

// --- serve_frames ----------------------------------------------------------------------------

struct Served {
    std::vector<Bytes> writes;
    std::vector<std::size_t> rows_at_write;  // the rows recorded when each write went out
    std::vector<std::vector<std::string>> rows;  // oldest first
    std::uint64_t requests = 0;
    int closes = 0;
};

// Answers every frame with its body reversed; a frame whose first body byte is 0 goes
// unanswered and one whose first body byte is 1 is answered without being logged.
Served serve(std::vector<ReadStep> arrivals, bool quiet, bool replies_on = true) {
    auto [comm, script] = testing::scripted_comm();
    for (auto& step : arrivals) script->reads.push_back(std::move(step));
    script->push_eof();
    RequestLog log;
    log.enabled = replies_on;
    std::vector<std::size_t> rows_at_write;
    script->on_write = [&](std::span<const std::uint8_t>, testing::CommScript&) {
        rows_at_write.push_back(log.rows().size());
    };
    FrameHandler handle = [](std::span<const std::uint8_t> frame) -> std::optional<FrameAnswer> {
        const auto body = frame.subspan(1);
        if (!body.empty() && body[0] == 0) return std::nullopt;
        FrameAnswer a;
        a.reply.assign(body.rbegin(), body.rend());
        if (body.empty() || body[0] != 1) a.log_cells = {"Len", std::to_string(frame.size())};
        return a;
    };
    testing::run_task([&]() -> Task<void> { co_await serve_frames(*comm, length_byte_cut, handle, log, quiet, kCap); });
    Served s;
    s.writes = script->writes;
    s.rows_at_write = rows_at_write;
    for (const auto& row : log.rows()) s.rows.insert(s.rows.begin(), row.cells);
    s.requests = log.requests.load();
    s.closes = script->closes;
    return s;
}

TEST(ServeFrames, AnswersEveryWholeRequestInOrder) {
    const Served s = serve({Bytes{2, 5, 6, 1}, Bytes{9, 3}, Bytes{0, 7, 7}}, false);
    EXPECT_EQ(s.writes, (std::vector<Bytes>{{6, 5}, {9}}));
    EXPECT_EQ(s.rows, (std::vector<std::vector<std::string>>{{"Len", "3"}, {"Len", "2"}}));
    EXPECT_EQ(s.requests, 2u);
    EXPECT_EQ(s.closes, 0);
}

TEST(ServeFrames, RequestsThatArriveTogetherAreAnsweredInOneWriteAndLoggedAfterIt) {
    // Three requests in one read: written one by one, every answer after the first would wait for
    // the client's acknowledgement of the one before (Nagle against a delayed ACK). And the rows
    // go in after the answers have left.
    const Served s = serve({Bytes{2, 5, 6, 1, 9, 2, 7, 8}}, false);
    EXPECT_EQ(s.writes, (std::vector<Bytes>{{6, 5, 9, 8, 7}}));
    EXPECT_EQ(s.rows_at_write, (std::vector<std::size_t>{0}));
    EXPECT_EQ(s.rows, (std::vector<std::vector<std::string>>{{"Len", "3"}, {"Len", "2"}, {"Len", "3"}}));
    EXPECT_EQ(s.requests, 3u);
}

TEST(ServeFrames, QuietLinkIsAnsweredAndNotLogged) {
    const Served s = serve({Bytes{2, 5, 6}}, true, false);
    EXPECT_EQ(s.writes, (std::vector<Bytes>{{6, 5}}));
    EXPECT_TRUE(s.rows.empty());
    EXPECT_EQ(s.requests, 0u);
}

TEST(ServeFrames, RepliesOffAreLoggedAndNotWritten) {
    // The unlogged request is still answered: only requests that are recorded can be refused.
    const Served s = serve({Bytes{1, 4, 2, 1, 8}}, false, false);
    EXPECT_EQ(s.writes, (std::vector<Bytes>{{8, 1}}));
    EXPECT_EQ(s.rows, (std::vector<std::vector<std::string>>{{"Len", "2", "DisabledReply", "true"}}));
    EXPECT_EQ(s.requests, 1u);
}

TEST(ServeFrames, BrokenOrOversizedStreamClosesTheLink) {
    const Served broken = serve({Bytes{1, 4, 0xFF, 1, 2}}, false);
    EXPECT_EQ(broken.writes, (std::vector<Bytes>{{4}}));
    EXPECT_EQ(broken.closes, 1);
    const Served oversize = serve({Bytes{40, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}}, false);
    EXPECT_TRUE(oversize.writes.empty());
    EXPECT_EQ(oversize.closes, 1);
}

}  // namespace
}  // namespace wb
