// The IoSerial line protocol over arbitrary bytes.
//
// - Cutting lines never keeps more than the line limit, and every line is valid UTF-8.
// - Every line parses; a Set line whose name and value may be sent is written and read back as
//   the same name and value.
// - The simulated device serves the bytes as a client's stream; every line it answers is CR LF
//   terminated and parses as something other than Unknown.
//
// Input: read size of the device's link; then the client's bytes.
#include "fuzz.hpp"

#include "line_protocol.hpp"
#include "wirebench/core/stats.hpp"
#include "wirebench/core/utf8.hpp"
#include "wirebench/io/ioserial/system.hpp"

#include <string>

namespace {

using namespace wb;
using namespace wb::io::ioserial;

constexpr std::size_t kSmallLimit = 64;

// Parses every line the buffer cuts from `bytes`, delivered in chunks of `chunk` bytes.
std::vector<std::string> lines_of(std::span<const std::uint8_t> bytes, std::size_t chunk, std::size_t limit) {
    LineBuffer buffer(limit);
    std::vector<std::string> out;
    if (chunk == 0) chunk = bytes.size() + 1;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        buffer.append(bytes.subspan(at, std::min(chunk, bytes.size() - at)));
        while (auto line = ioserial_take_line(buffer)) out.push_back(std::move(*line));
        // Once the complete lines are taken, what waits is one partial line within the limit.
        fuzz::check(buffer.size() <= limit, "the line buffer grows past its limit");
    }
    return out;
}

void check_line(const std::string& text) {
    fuzz::check(is_valid_utf8(text), "a line that is not UTF-8");
    const IoSerialLine line = ioserial_parse_line(text);
    if (line.kind == IoSerialLineKind::Declare || line.kind == IoSerialLineKind::Set)
        (void)ioserial_text_to_value(line.type, line.value);
    if (line.kind != IoSerialLineKind::Set || line.direction != IoSerialDirection::Unknown) return;
    if (ioserial_unsendable(line.name, line.value)) return;
    const std::string sent = ioserial_write_line(line.name, line.value);
    fuzz::check(sent.size() >= 2 && sent.ends_with("\r\n"), "a written line without CR LF");
    const IoSerialLine back = ioserial_parse_line(std::string_view(sent).substr(0, sent.size() - 2));
    fuzz::check(back.kind == IoSerialLineKind::Set && back.name == line.name && back.value == line.value,
                "a written line reads back different");
}

}  // namespace

namespace {

// The body lives outside the extern "C" function: g++ 12 gives lambdas (and their coroutine
// frames) inside such a function clashing assembler names.
int one_input(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::size_t chunk = in.u8() % 65;
    const auto bytes = in.rest();
    for (const auto& line : lines_of(bytes, chunk, kMaxLineBytes)) check_line(line);
    (void)lines_of(bytes, chunk, kSmallLimit);

    IoConfig config;
    auto device = ioserial_system().create_server(config, request_log_new());
    fuzz::check(device.has_value(), "the device could not be made");
    auto [link, written] = fuzz::feeding_link(bytes, chunk);
    DeviceServerPtr dev = *device;
    fuzz::run([&]() -> Task<void> { co_await dev->serve(std::move(link), false); });
    const std::vector<std::uint8_t> answers = *written;
    const std::string_view text = fuzz::as_text(answers);
    fuzz::check(text.empty() || text.ends_with("\r\n"), "the device sent a line without CR LF");
    for (const auto& line : lines_of(answers, 0, kMaxLineBytes)) {
        if (line.empty()) continue;  // the empty line between CR LF pairs as LineBuffer cuts them
        fuzz::check(ioserial_parse_line(line).kind != IoSerialLineKind::Unknown, "the device sent a line it cannot read");
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return one_input(data, size); }
