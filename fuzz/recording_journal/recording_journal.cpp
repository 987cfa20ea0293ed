// The recording journal's reader over arbitrary file content, as the fold at start-up meets a
// journal that a crash, a full disk or a stranger left behind. What it keeps must survive being
// written again: the same items, the same connection.
#include "fuzz.hpp"

#include "wirebench/host/recording_journal.hpp"

namespace {

constexpr std::size_t kMaxItems = 64;

int one_input(const std::uint8_t* data, std::size_t size) {
    using namespace wb;
    using namespace wb::host;
    const auto read = read_recording_journal({data, size}, kMaxItems);
    if (!read) return 0;
    fuzz::check(read->items.size() <= kMaxItems, "more items than the cap");
    fuzz::check(read->has_start || read->items.empty(), "items without a start record");
    fuzz::check(read->dropped_bytes <= size, "dropped more bytes than there were");
    if (!read->has_start) return 0;

    auto again = encode_journal_start(read->id, read->name, read->started_ms);
    if (!read->connection_id.empty()) {
        const auto c = encode_journal_record(JournalKind::Connection, read->connection_id);
        again.insert(again.end(), c.begin(), c.end());
    }
    for (const auto& item : read->items) {
        const auto i = encode_journal_item(item);
        again.insert(again.end(), i.begin(), i.end());
    }
    const auto back = read_recording_journal(again, kMaxItems);
    fuzz::check(back.has_value() && back->has_start, "a journal written again cannot be read");
    fuzz::check(back->dropped_bytes == 0, "a journal written again has a torn tail");
    fuzz::check(back->id == read->id && back->name == read->name && back->started_ms == read->started_ms,
                "the start record changed");
    fuzz::check(back->connection_id == read->connection_id, "the connection changed");
    fuzz::check(back->items.size() == read->items.size(), "the number of items changed");
    for (std::size_t n = 0; n < read->items.size(); ++n) {
        fuzz::check(back->items[n].t_ms == read->items[n].t_ms && back->items[n].key == read->items[n].key,
                    "an item changed");
    }
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) { return one_input(data, size); }
