#include "wirebench/core/frame.hpp"

#include "wirebench/core/comm.hpp"
#include "wirebench/core/stats.hpp"

#include <algorithm>
#include <cstring>

namespace wb {

namespace {

// What one read asks for. A frame longer than this takes several reads; a short one leaves the
// surplus for the next frame.
constexpr std::size_t kReadChunk = 4096;

}  // namespace

void FrameBuffer::consume(std::size_t n) {
    begin_ += std::min(n, size());
    if (begin_ == bytes_.size()) clear();
}

void FrameBuffer::append(std::span<const std::uint8_t> bytes) {
    // The consumed head goes once it is the larger part, so a long-lived buffer does not creep.
    if (begin_ > 0 && begin_ >= size()) {
        std::memmove(bytes_.data(), bytes_.data() + begin_, size());
        bytes_.resize(size());
        begin_ = 0;
    }
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

std::span<std::uint8_t> FrameBuffer::read_chunk() {
    chunk_.resize(kReadChunk);
    return chunk_;
}

Task<std::expected<std::vector<std::uint8_t>, FrameReadError>> read_frame(Comm& comm, FrameBuffer& buffer,
                                                                          FrameCutFn cut, std::size_t max_frame) {
    auto failed = [&](FrameReadError::Kind kind, CommError e = {}) {
        return std::unexpected(FrameReadError{kind, std::move(e), buffer.size()});
    };
    for (;;) {
        const FrameCut c = cut(buffer.pending());
        if (c.status == FrameCut::Status::Complete) {
            const auto frame = buffer.pending().first(c.length);
            std::vector<std::uint8_t> out(frame.begin(), frame.end());
            buffer.consume(c.length);
            co_return out;
        }
        if (c.status == FrameCut::Status::Broken) co_return failed(FrameReadError::Kind::Broken);
        if (buffer.size() >= max_frame) co_return failed(FrameReadError::Kind::TooLong);
        if (!comm.is_connected()) co_return failed(FrameReadError::Kind::Down);
        const auto chunk = buffer.read_chunk();
        auto got = co_await comm.read(chunk);
        if (!got) co_return failed(FrameReadError::Kind::Comm, std::move(got.error()));
        if (*got == 0) co_return failed(FrameReadError::Kind::Closed);
        buffer.append(chunk.first(*got));
    }
}

Task<void> serve_frames(Comm& link, FrameCutFn cut, FrameHandler handle, RequestLog& log, bool quiet,
                        std::size_t max_frame) {
    FrameBuffer pending;
    // The replies to what one read brought, written together: written apart, each reply after
    // the first would wait (Nagle) for the client's acknowledgement of the one before, which a
    // client that sent its requests at once delays ~40 ms. The request-log rows follow the write.
    std::vector<std::uint8_t> out;
    std::vector<std::pair<ReplyGate, std::vector<std::string>>> rows;
    while (link.is_connected()) {
        const auto chunk = pending.read_chunk();
        auto got = co_await link.read(chunk);
        if (!got || *got == 0) co_return;
        pending.append(chunk.first(*got));
        bool broken = false;
        out.clear();
        rows.clear();
        // Every whole request that arrived is answered, in order, before the next read.
        for (;;) {
            const FrameCut c = cut(pending.pending());
            if (c.status == FrameCut::Status::Broken) {
                broken = true;
                break;
            }
            if (c.status == FrameCut::Status::NeedMore) break;
            auto answer = handle(pending.pending().first(c.length));
            pending.consume(c.length);
            if (!answer) continue;
            const ReplyGate gate(answer->log_cells.empty() ? nullptr : &log, quiet);
            if (gate.reply()) out.insert(out.end(), answer->reply.begin(), answer->reply.end());
            if (gate.logged()) rows.emplace_back(gate, std::move(answer->log_cells));
        }
        bool sent = true;
        if (!out.empty()) {
            auto wrote = co_await link.write(out);
            sent = wrote.has_value();
        }
        for (auto& [gate, row] : rows) gate.record(std::move(row));
        if (!sent) co_return;
        if (broken || pending.size() >= max_frame) {
            link.close();
            co_return;
        }
    }
}

}  // namespace wb
