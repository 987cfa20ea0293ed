// The barcode scanner's code cutter and session over arbitrary bytes.
//
// - Codes are non-empty UTF-8 texts without CR or LF, within the code limit; the partial code
//   never exceeds it.
// - The session, reading the same bytes from a link, reports the codes the cutter cuts: the last
//   code of each read for a text target, true for a match target whose code came.
//
// Input: read size, code limit; then the scanner's bytes.
#include "fuzz.hpp"

#include "barcode_session.hpp"
#include "wirebench/core/utf8.hpp"

#include <algorithm>

namespace {

// The body lives outside the extern "C" function: g++ 12 gives lambdas (and their coroutine
// frames) inside such a function clashing assembler names.
int one_input(const std::uint8_t* data, std::size_t size) {
    using namespace wb;
    using namespace wb::io::barcode;
    fuzz::Input in(data, size);
    std::size_t chunk = in.u8() % 65;
    const std::size_t limit = in.flag() ? kMaxCodeBytes : 8;
    const auto bytes = in.rest();
    if (chunk == 0) chunk = bytes.size() + 1;

    CodeCutter cutter(limit);
    std::vector<std::string> codes;
    for (std::size_t at = 0; at < bytes.size(); at += chunk) {
        for (auto& code : cutter.push(bytes.subspan(at, std::min(chunk, bytes.size() - at)))) {
            fuzz::check(!code.empty() && code.size() <= limit, "a code that is empty or over the limit");
            fuzz::check(code.find_first_of("\r\n") == std::string::npos, "a code holding a line end");
            fuzz::check(is_valid_utf8(code), "a code that is not UTF-8");
            codes.push_back(std::move(code));
        }
        fuzz::check(cutter.partial().size() <= limit, "the partial code grows past the limit");
    }

    // The session with a text target and a match target (the first code, if any).
    std::vector<BarcodeTarget> targets(2);
    targets[0].name = "last";
    targets[1].name = "matched";
    targets[1].match = codes.empty() ? std::string("none") : codes.front();
    auto [link, written] = fuzz::feeding_link(bytes, 0);
    BarcodeSession session(std::move(link), targets);
    bool matched = false;
    std::size_t count = 0;
    fuzz::run([&]() -> Task<void> {
        for (;;) {
            auto batch = co_await session.read_batch(std::chrono::seconds(1));
            fuzz::check(batch.has_value(), "a read of the scanner's link failed");
            if (!batch->activity) break;
            count += batch->count;
            for (const auto& [name, value] : batch->events) {
                if (name == "matched") matched = matched || value == true;
            }
        }
    });
    if (limit == kMaxCodeBytes) {
        fuzz::check(count == codes.size(), "the session counts other codes than the cutter cuts");
        fuzz::check(matched == !codes.empty(), "the session missed a matching code");
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return one_input(data, size); }
