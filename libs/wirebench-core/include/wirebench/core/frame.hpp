#pragma once
// The two loops every stream protocol runs around its cutter (frame_cut.hpp): the client reads
// its replies with read_frame and the simulator answers its requests with serve_frames, so the
// two sides of a link can never disagree on where a frame ends.

#include "wirebench/core/error.hpp"
#include "wirebench/core/frame_cut.hpp"
#include "wirebench/core/task.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wb {

class Comm;
class RequestLog;

using FrameCutFn = std::function<FrameCut(std::span<const std::uint8_t>)>;

// Bytes read from one direction of a stream and not yet handed out as frames. A client keeps one
// per link, so that bytes a read brought beyond its frame start the next one.
class FrameBuffer {
public:
    std::span<const std::uint8_t> pending() const {
        return std::span<const std::uint8_t>(bytes_).subspan(begin_);
    }
    std::size_t size() const { return bytes_.size() - begin_; }
    bool empty() const { return size() == 0; }
    // The first n pending bytes (n <= size()) leave the buffer.
    void consume(std::size_t n);
    void clear() { bytes_.clear(), begin_ = 0; }
    void append(std::span<const std::uint8_t> bytes);
    // Where the next read lands before its bytes are appended: kept apart from the pending bytes
    // so that a read abandoned by a deadline leaves them as they were, and kept from one read to
    // the next so that a read allocates nothing.
    std::span<std::uint8_t> read_chunk();

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t begin_ = 0;
    std::vector<std::uint8_t> chunk_;
};

// Why read_frame gave no frame. The bytes buffered so far stay in the buffer.
struct FrameReadError {
    enum class Kind : std::uint8_t {
        Comm,     // a read failed with `comm`
        Closed,   // a read gave the end of the stream before the frame was whole
        Down,     // the link reported itself closed before a read was needed
        Broken,   // the cutter found bytes no frame starts with
        TooLong,  // the frame would be longer than the cap
    };
    Kind kind = Kind::Closed;
    CommError comm;
    std::size_t buffered = 0;  // the bytes pending when it ended
};

// Reads from `comm` into `buffer` until `cut` finds a whole frame at its front, and hands that
// frame out (it leaves the buffer; bytes behind it stay for the next call). A frame already
// buffered is handed out without a read. More than `max_frame` bytes buffered without a whole
// frame fail with TooLong, so a peer cannot make us buffer without bound. Cancelling it loses no
// byte that a completed read placed in the buffer. `comm` and `buffer` must outlive the Task.
Task<std::expected<std::vector<std::uint8_t>, FrameReadError>> read_frame(Comm& comm, FrameBuffer& buffer,
                                                                          FrameCutFn cut, std::size_t max_frame);

// A simulator's answer to one request frame.
struct FrameAnswer {
    std::vector<std::uint8_t> reply;      // written in one piece (nothing when empty)
    std::vector<std::string> log_cells;   // the request log's row; empty: the request is not logged
};

// The simulator's side of one request: a pure function from the frame to its answer (none when
// the request is dropped unanswered). It may keep per-connection state in what it captures.
using FrameHandler = std::function<std::optional<FrameAnswer>(std::span<const std::uint8_t>)>;

// Serves one client until its link ends: reads, cuts every whole request out of what arrived,
// answers each in order, and writes the answers to what one read brought in one write (a client
// that sent several requests at once never waits for an acknowledgement between their answers).
// A request with log cells is decided by a ReplyGate (stats.hpp): counted in `log` and recorded
// after the write, with "DisabledReply", "true" appended and no reply written while the log's
// replies are off; a `quiet` link (the host's own) is neither counted nor recorded and always
// answered. Broken bytes or a frame past `max_frame` close the link (after the answers to the
// frames before them); a failed read or write, or the end of the stream, ends the service.
Task<void> serve_frames(Comm& link, FrameCutFn cut, FrameHandler handle, RequestLog& log, bool quiet,
                        std::size_t max_frame);

}  // namespace wb
