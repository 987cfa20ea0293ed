/*
 * Keeps a device's variables in step with an event store over one byte link. open() sends "LIST"
 * and lets discover() fill the type map and the store before anyone gets the session; afterwards
 * poll() runs the event loop, which fetches through read_batch(), and write_values() sends lines
 * of its own. The type map decides how text is converted in both directions. The receive buffer is
 * shared by discovery and polling, so bytes that arrive behind "IO::END" are not lost but become
 * events of a later fetch.
 */
#include "ioserial_session.hpp"

#include "wirebench/core/async.hpp"

#include <algorithm>

namespace wb::io::ioserial {

namespace {

// What one read with a time limit gave. A read of 0 bytes on a link that stays connected is an
// empty message (a WebSocket link has them), not the end of the stream.
struct ReadOutcome {
    // Timeout is the default, so an outcome returned untouched means that the time ran out.
    // `count` is set only for Bytes and `error` only for Error.
    enum class Kind { Timeout, Bytes, Empty, End, Error } kind = Kind::Timeout;
    std::size_t count = 0;
    CommError error;
};

// Folds two layers into one outcome: the outer result is empty when the limit passed first, the
// inner one holds the link's error or the number of bytes read.
Task<ReadOutcome> read_within(Comm& link, std::span<std::uint8_t> buf, Duration limit) {
    ReadOutcome out;
    auto r = co_await with_timeout(link.read(buf), limit);
    if (!r) co_return out;
    if (!*r) {
        out.kind = ReadOutcome::Kind::Error;
        out.error = r->error();
    } else if (**r == 0) {
        out.kind = link.is_connected() ? ReadOutcome::Kind::Empty : ReadOutcome::Kind::End;
    } else {
        out.kind = ReadOutcome::Kind::Bytes;
        out.count = **r;
    }
    co_return out;
}

// `out` is from the device's point of view: a variable it declares as OUT is one this side may
// write.
VariableDef discovered_variable(const std::string& name, IoSerialType type, bool out) {
    VariableDef v;
    v.name = name;
    const DiscoveredType t = type_name_for(type);
    v.type_name = std::string(t.type_name);
    v.size_in_bits = t.size_in_bits;
    v.write = out;
    return v;
}

}  // namespace

Task<SessionResult<std::unique_ptr<IoSerialSession>>> IoSerialSession::open(CommPtr link) {
    // The constructor is private, so make_unique cannot call it.
    std::unique_ptr<IoSerialSession> session(new IoSerialSession(std::move(link)));
    auto found = co_await session->discover();
    // Leaving here destroys the session together with the link it took over; the caller gets only
    // the error.
    if (!found) co_return std::unexpected(std::move(found.error()));
    co_return std::move(session);
}

// Gives a copy, or nullopt for a name that was never stored. Discovery ignores a plain value line
// for such a name, while polling and writing treat it as String.
std::optional<IoSerialSession::TypeEntry> IoSerialSession::type_of(const std::string& name) const {
    auto it = types_.find(name);
    if (it == types_.end()) return std::nullopt;
    return it->second;
}

// Alternates between using up the complete lines in the buffer and reading more, until "IO::END"
// or the deadline. Running out of time is a success with whatever was learned so far; only a
// failed or closed link is an error.
Task<SessionResult<void>> IoSerialSession::discover() {
    static constexpr std::string_view kList = "LIST\r\n";
    const std::span<const std::uint8_t> list(reinterpret_cast<const std::uint8_t*>(kList.data()), kList.size());
    auto sent = co_await link_->write(list);
    if (!sent) co_return std::unexpected(SessionError(sent.error()));

    std::vector<VariableDef> found;
    // One deadline for the whole discovery: a device that keeps sending lines without an end
    // cannot extend it.
    const auto deadline = std::chrono::steady_clock::now() + kDiscoveryWait;
    for (;;) {
        bool complete = false;
        while (auto text = ioserial_take_line(rx_)) {
            if (text->empty()) continue;
            IoSerialLine line = ioserial_parse_line(*text);
            if (line.kind == IoSerialLineKind::End) {
                // The break leaves only the inner loop, so the flag is needed to end the outer
                // one. Lines behind the end mark stay in the buffer.
                complete = true;
                break;
            }
            if (line.kind == IoSerialLineKind::Declare) {
                const bool out = line.direction == IoSerialDirection::Out;
                auto it = types_.find(line.name);
                if (it != types_.end()) {
                    // A repeated declaration keeps the first description but converts by the last.
                    it->second = TypeEntry{line.type, out};
                } else if (types_.size() < kMaxVariables) {
                    types_.emplace(line.name, TypeEntry{line.type, out});
                    event_store_register(store_, line.name);
                    found.push_back(discovered_variable(line.name, line.type, out));
                }
                event_store_set(store_, line.name, ioserial_text_to_value(line.type, line.value));
            } else if (line.kind == IoSerialLineKind::Set) {
                // A plain value line carries no type, so during discovery it counts only for a
                // name declared before it.
                if (auto t = type_of(line.name)) {
                    event_store_set(store_, line.name, ioserial_text_to_value(t->type, line.value));
                }
            }
        }
        if (complete) break;

        // The cast cuts off fractions of a millisecond, so 0.6 ms left counts as 0 and ends
        // discovery.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        const Duration limit = std::clamp(left, std::chrono::milliseconds(1), kDiscoveryWait);
        const ReadOutcome got = co_await read_within(*link_, read_buf_, limit);
        if (got.kind == ReadOutcome::Kind::Timeout) break;
        if (got.kind == ReadOutcome::Kind::End) co_return fail_message("connection closed during discovery");
        if (got.kind == ReadOutcome::Kind::Error) co_return std::unexpected(SessionError(got.error));
        // An empty message matches none of these checks and simply leads to the next round, still
        // under the same deadline.
        if (got.kind == ReadOutcome::Kind::Bytes) rx_.append(std::span<const std::uint8_t>(read_buf_.data(), got.count));
    }

    // Only variables that cannot be written count as subscriptions.
    stats_.subscriptions = static_cast<std::uint32_t>(
        std::count_if(found.begin(), found.end(), [](const VariableDef& v) { return !v.write; }));
    // With nothing found the optional stays empty, so take_discovered_variables() gives nullopt
    // and not an empty list.
    if (!found.empty()) discovered_ = std::move(found);
    co_return SessionResult<void>{};
}

// A declaration that arrives after discovery teaches the type of a new name but does not change a
// known one. If x is known as Int and "IO::IN:FLOAT:x=2.5" arrives, this event carries 2.5, while
// a later "x=2.5" is still converted as Int and gives 2.
void IoSerialSession::lines_to_events(EventBatch& batch) {
    while (auto text = ioserial_take_line(rx_)) {
        if (text->empty()) continue;
        batch.activity = true;
        IoSerialLine line = ioserial_parse_line(*text);
        if (line.kind == IoSerialLineKind::Set) {
            const auto t = type_of(line.name);
            // The type lookup and the conversion come before the next line moves the name out.
            nlohmann::json value = ioserial_text_to_value(t ? t->type : IoSerialType::String, line.value);
            batch.events.emplace_back(std::move(line.name), std::move(value));
            ++batch.count;
        } else if (line.kind == IoSerialLineKind::Declare) {
            if (!types_.contains(line.name) && types_.size() < kMaxVariables) {
                types_.emplace(line.name, TypeEntry{line.type, line.direction == IoSerialDirection::Out});
            }
            nlohmann::json value = ioserial_text_to_value(line.type, line.value);
            batch.events.emplace_back(std::move(line.name), std::move(value));
            ++batch.count;
        }
    }
}

Task<SessionResult<EventBatch>> IoSerialSession::read_batch(Duration wait) {
    EventBatch batch;
    if (wait > Duration::zero()) {
        const Duration limit = std::chrono::duration_cast<std::chrono::milliseconds>(wait);
        const ReadOutcome got = co_await read_within(*link_, read_buf_, limit);
        if (got.kind == ReadOutcome::Kind::End) co_return fail_message("connection closed");
        if (got.kind == ReadOutcome::Kind::Error) co_return std::unexpected(SessionError(got.error));
        if (got.kind == ReadOutcome::Kind::Bytes) {
            rx_.append(std::span<const std::uint8_t>(read_buf_.data(), got.count));
            // Set for received bytes even if they do not complete a line, so a line arriving in
            // pieces counts as activity.
            batch.activity = true;
        }
    }
    // Runs after a wait of zero too, which turns lines left in the buffer into events without
    // touching the link.
    lines_to_events(batch);
    co_return batch;
}

Task<std::vector<ValueUpdate>> IoSerialSession::poll() {
    // The lambda uses `this`, so the session must outlive the poll; the function object itself
    // lives in the coroutine until the loop has finished.
    EventFetch fetch = [this](Duration wait) { return read_batch(wait); };
    co_return co_await event_poll_loop(limits_, fetch, store_, stats_);
}

// Sends the requests one after another in their order. Requests before a failure stay sent and
// stored even though the call as a whole returns an error.
Task<SessionResult<void>> IoSerialSession::write_values(std::vector<WriteRequest> writes) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<WriteFailure> failures;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        const WriteRequest& w = writes[i];
        const auto t = type_of(w.name);
        auto text = ioserial_value_to_text(t ? t->type : IoSerialType::String, w.value);
        if (!text) {
            failures.emplace_back(std::vector<std::string>{w.name}, WriteErrorClass::GiveUp, to_string(text.error()));
            continue;
        }
        if (auto refused = ioserial_unsendable(w.name, *text)) {
            failures.emplace_back(std::vector<std::string>{w.name}, WriteErrorClass::GiveUp, std::move(*refused));
            continue;
        }
        const std::string line = ioserial_write_line(w.name, *text);
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
        auto sent = co_await link_->write(bytes);
        if (!sent) {
            std::vector<std::string> names;
            // Covers the current name and all after it without looking at their values. If the
            // link fails at the second of four writes, the last three names share one LinkFault
            // entry.
            for (std::size_t j = i; j < writes.size(); ++j) names.push_back(writes[j].name);
            failures.emplace_back(std::move(names), WriteErrorClass::LinkFault, to_string(sent.error()));
            break;
        }
        // Published at once, without waiting for the device to echo it.
        event_store_set(store_, w.name, w.value);
    }
    // The call is recorded as one write, and a single failed name makes it an unsuccessful one.
    kpi_record_write(stats_, elapsed_ms(start), failures.empty());
    if (failures.empty()) co_return SessionResult<void>{};
    co_return std::unexpected(SessionError::multiple(std::move(failures)));
}

}  // namespace wb::io::ioserial
