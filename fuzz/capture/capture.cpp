// The Capture driver's text path over arbitrary bytes: the UTF-8 stream, the message cutter,
// every message format's parser, the grid and every grabber, exactly as the session chains them.
//
// - The decoded text is valid UTF-8 however the bytes are split into reads.
// - The cutter never holds more than its message limit.
// - Every message parses, and every grabber runs over its grid with fuzzed selections.
//
// Input: mode (format, stream, column names, end pattern), read size, a selection (line, left,
// right); then the device's bytes.
#include "fuzz.hpp"

#include "capture_session.hpp"
#include "grab/grabbers.hpp"
#include "message.hpp"
#include "utf8_stream.hpp"
#include "wirebench/core/utf8.hpp"

namespace {

using namespace wb;
using namespace wb::io::capture;

constexpr const char* kEndPatterns[] = {"", "END", "\\r?\\n\\r?\\n", "[;|]"};

CaptureSettings settings_of(std::uint8_t mode, fuzz::Input& in) {
    CaptureSettings s;
    s.format = static_cast<CaptureFormat>(mode % 8);
    s.stream = (mode & 0x08) == 0;
    s.has_column_names = (mode & 0x10) != 0;
    s.end_regex = kEndPatterns[(mode >> 5) & 3];
    s.split_regex = (mode & 0x80) != 0 ? "[,;]\\s*" : ";";
    GrabberSelection key;
    key.is_enabled = true;
    key.part = SelectionPart::Key;
    key.line = in.u8() % 8;
    key.left = in.u8() % 16;
    key.right = key.left + in.u8() % 16;
    GrabberSelection value = key;
    value.part = SelectionPart::Value;
    value.left = key.right;
    value.right = key.right + in.u8() % 16;
    for (const Grabber* g : all_grabbers()) {
        GrabberItem item;
        item.grabber = std::string(g->id());
        item.key = "k";
        item.value = "(\\w+)\\s*[=:]\\s*([-\\d.]+)";
        item.lines_skip = in.u8() % 3;
        item.lines_take = in.u8() % 4;
        item.lines_nth = in.u8() % 3;
        item.use_mapping = (mode & 1) != 0;
        item.selections = {key, value};
        s.grid_data.items.push_back(std::move(item));
    }
    s.key_mapping = {{"temp", "Temperature"}, {"a", "b"}};
    return s;
}

}  // namespace

namespace {

// The body lives outside the extern "C" function: g++ 12 gives lambdas (and their coroutine
// frames) inside such a function clashing assembler names.
int one_input(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const std::uint8_t mode = in.u8();
    std::size_t chunk = in.u8() % 65;
    const CaptureSettings settings = settings_of(mode, in);
    auto patterns = compile_patterns(settings);
    fuzz::check(patterns.has_value(), "the fixed patterns do not compile");

    const auto bytes = in.rest();
    if (chunk == 0) chunk = bytes.size() + 1;
    Utf8Stream stream;
    MessageCutter cutter(settings.stream, patterns->end ? &*patterns->end : nullptr);
    auto handle = [&](const std::string& text) {
        fuzz::check(is_valid_utf8(text), "decoded text that is not UTF-8");
        for (const std::string& message : cutter.push(text)) {
            const MessageTable table =
                parse_message(message, settings, patterns->split ? &*patterns->split : nullptr);
            const CaptureGrid grid = build_grid(table);
            (void)grid.cell(grid.row_count, grid.col_count);
            GrabContext ctx(grid, settings.key_mapping);
            for (std::size_t i = 0; i < settings.grid_data.items.size(); ++i) {
                const GrabberItem& item = settings.grid_data.items[i];
                const Grabber* g = find_grabber(item.grabber);
                fuzz::check(g != nullptr, "a listed grabber cannot be found");
                const auto& pattern = patterns->items.at(i);
                g->grab(ctx, item, pattern ? &*pattern : nullptr);
            }
        }
        fuzz::check(cutter.buffered().size() <= kMaxMessageBytes, "the cutter holds more than a message");
    };
    for (std::size_t at = 0; at < bytes.size(); at += chunk)
        handle(stream.decode(bytes.subspan(at, std::min(chunk, bytes.size() - at))));
    handle(stream.flush());
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return one_input(data, size); }
