#pragma once
// The cutter contract. Every stream protocol has one cutter: a pure function that tells where the
// first frame of the bytes buffered so far ends. Its client and its simulator both cut with it
// (through read_frame and serve_frames in frame.hpp), and so does its fuzz target.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

namespace wb {

// What a cutter says about the bytes at the front of a stream.
struct FrameCut {
    enum class Status : std::uint8_t {
        NeedMore,  // no whole frame yet
        Complete,  // the frame is the first `length` bytes
        Broken,    // no frame starts here (a length no frame has): the stream cannot be followed
    };
    Status status = Status::NeedMore;
    std::size_t length = 0;  // Complete only; at least 1 and never more than the bytes given

    static constexpr FrameCut need_more() { return {}; }
    static constexpr FrameCut complete(std::size_t n) { return {Status::Complete, n}; }
    static constexpr FrameCut broken() { return {Status::Broken, 0}; }
    friend bool operator==(const FrameCut&, const FrameCut&) = default;
};

// A cutter: a pure function of the bytes buffered so far, no I/O and no state.
template <class C>
concept FrameCutter = std::is_invocable_r_v<FrameCut, const C&, std::span<const std::uint8_t>>;

}  // namespace wb
