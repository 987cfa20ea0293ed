/*
 * Simulates the device end of the line protocol for several links at once. The values live in one
 * table that clients and the host both change, while each served link owns an outbox that collects
 * the change lines of the others. A change is stored and turned into its line under the table
 * lock, and only after that lock is released is the line queued for the clients, so the table and
 * client locks are never held together. Each link's own loop sends what its outbox holds, so a
 * slow client does not hold up a writer.
 */
#include "sim/ioserial_server.hpp"

#include "wirebench/core/ascii.hpp"
#include "wirebench/core/async.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace wb::io::ioserial {

// Matches parts of the lower-cased name, so "UInt16" is Int through "int" and "Double
// LittleEndian" is Float through "double". The first match wins, and a name with none of these
// parts becomes String.
IoSerialType sim_type_of(std::string_view type_name) {
    std::string t(type_name);
    for (char& c : t) c = to_lower_ascii(c);
    auto has = [&t](std::string_view part) { return t.find(part) != std::string::npos; };
    if (has("bool")) return IoSerialType::Bool;
    if (has("single") || has("double") || has("float") || has("half") || has("q15")) return IoSerialType::Float;
    if (has("int")) return IoSerialType::Int;
    return IoSerialType::String;
}

// The table keeps the order of the configuration, which is also the order of the LIST answer.
// After construction only the values change, no entry is added or removed.
IoSerialServer::IoSerialServer(const IoConfig& config, RequestLogPtr log) : log_(std::move(log)) {
    for (const VariableDef& v : config.variables) {
        // A name with CR, LF or '=' cannot be told to a client as one variable.
        if (v.name.find_first_of("\r\n=") != std::string::npos) continue;
        IoSerialSimVar var;
        var.name = v.name;
        var.type = sim_type_of(v.type_name);
        var.value = var.type == IoSerialType::String ? "" : "0";
        var.out = v.write;
        table_.push_back(std::move(var));
    }
}

std::shared_ptr<IoSerialServer> ioserial_create_server(const IoConfig& config, RequestLogPtr log) {
    return std::make_shared<IoSerialServer>(config, std::move(log));
}

namespace {

// Unlike a LIST line this one has no type between the colons, for example "IO::IN::temp=21.5". It
// reads a table entry, so the caller must hold the table lock.
std::string change_line(const IoSerialSimVar& v) {
    return fmt::format("IO::{}::{}={}\r\n", v.out ? "OUT" : "IN", v.name, v.value);
}

// A view, not a copy: the string must stay alive until the awaited write is done, which is why
// serve keeps its texts in named locals.
std::span<const std::uint8_t> as_bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// Builds the whole answer under one lock, so the values belong to one moment and no lock is held
// while the link is written. A writable Bool "run" at 0 gives "IO::OUT:BOOL:run=0".
std::string IoSerialServer::list_answer() const {
    std::string out;
    std::lock_guard lock(table_mutex_);
    for (const auto& v : table_) {
        out += fmt::format("IO::{}:{}:{}={}\r\n", v.out ? "OUT" : "IN", wire_name(v.type), v.name, v.value);
    }
    out += "IO::END\r\n";
    return out;
}

std::string IoSerialServer::apply_set(const IoSerialLine& line) {
    std::string told;
    {
        std::lock_guard lock(table_mutex_);
        auto it = std::find_if(table_.begin(), table_.end(), [&](const IoSerialSimVar& v) { return v.name == line.name; });
        if (it == table_.end()) return {};
        // The round trip through the typed value brings the client's spelling to the canonical
        // text the table must hold. A refused value returns before the assignment, so the old one
        // stays.
        auto text = ioserial_value_to_text(it->type, ioserial_text_to_value(it->type, line.value));
        if (!text) return {};
        it->value = std::move(*text);
        told = change_line(*it);
    }
    return told;
}

void IoSerialServer::broadcast(const std::string& line, const Outbox* sender) {
    // Change lines are replies to whichever client is listening: held back with the others.
    if (!ReplyGate(log_.get(), false).reply()) return;
    std::lock_guard lock(clients_mutex_);
    for (const auto& client : clients_) {
        // Senders are told apart by outbox address. The host passes null, which equals no client,
        // so then nobody is skipped.
        if (client.get() == sender) continue;
        std::lock_guard out_lock(client->mutex);
        if (client->overflowed) continue;
        // Checked before appending, so an outbox holds whole lines only. On overflow the backlog
        // is discarded and the flag makes serve end this client on its next pass.
        if (client->bytes.size() + line.size() > kMaxOutboxBytes) {
            client->bytes.clear();
            client->overflowed = true;
            continue;
        }
        client->bytes += line;
    }
}

void IoSerialServer::remove(const Outbox* outbox) {
    std::lock_guard lock(clients_mutex_);
    std::erase_if(clients_, [outbox](const std::shared_ptr<Outbox>& o) { return o.get() == outbox; });
}

std::size_t IoSerialServer::client_count() const {
    std::lock_guard lock(clients_mutex_);
    return clients_.size();
}

// The coroutine uses this server through a plain pointer, so the server must outlive it. Each pass
// first sends queued change lines, then waits briefly for input and handles every complete line
// received.
Task<void> IoSerialServer::serve(CommPtr link, bool internal) {
    auto outbox = std::make_shared<Outbox>();
    {
        std::lock_guard lock(clients_mutex_);
        clients_.push_back(outbox);
    }
    // Leaves the client list however the service ends, cancellation included.
    struct Leave {
        IoSerialServer* server;
        const Outbox* outbox;
        ~Leave() { server->remove(outbox); }
    } leave{this, outbox.get()};

    const Duration flush_interval = kFlushInterval;
    LineBuffer rx;
    std::array<std::uint8_t, kReadSize> buf{};
    for (;;) {
        std::string pending;
        {
            std::lock_guard lock(outbox->mutex);
            if (outbox->overflowed) co_return;
            // Takes the backlog out under the lock and writes it after unlocking. Holding the
            // mutex across the await would block broadcast for as long as the client is slow.
            pending.swap(outbox->bytes);
        }
        if (!pending.empty()) {
            auto sent = co_await link->write(as_bytes(pending));
            if (!sent) co_return;
        }
        if (!link->is_connected()) co_return;

        // Two layers of result: an empty outer one means the interval ran out and the loop goes
        // round to flush, a failed inner one means the link is finished.
        auto got = co_await with_timeout(link->read(buf), flush_interval);
        if (!got) continue;
        if (!*got) co_return;
        if (**got == 0) {
            if (!link->is_connected()) co_return;
            continue;  // an empty message, the link stays
        }
        // The buffer outlives the single read, so a line split over two reads is joined and
        // several lines in one read are taken in turn.
        rx.append(std::span<const std::uint8_t>(buf.data(), **got));
        while (auto text = ioserial_take_line(rx)) {
            // A CR LF split between two reads leaves its LF behind as an empty line, which must
            // not count as a request.
            if (text->empty()) continue;
            const IoSerialLine line = ioserial_parse_line(*text);
            const ReplyGate gate(log_.get(), internal);
            if (line.kind == IoSerialLineKind::List) {
                // Stays true when the gate holds the reply back, so only a failed write ends the
                // service.
                bool sent = true;
                if (gate.reply()) {
                    // A change made after this snapshot waits in the outbox and is sent after the
                    // answer, so the client does not end on the older value.
                    const std::string reply = list_answer();
                    auto wrote = co_await link->write(as_bytes(reply));
                    sent = wrote.has_value();
                }
                gate.record({"Op", "LIST"});
                if (!sent) co_return;
            } else if (line.kind == IoSerialLineKind::Set) {
                const std::string told = apply_set(line);
                // An unknown name or unreadable value is neither logged nor answered.
                if (told.empty()) continue;
                broadcast(told, outbox.get());
                gate.record({"Op", "SET", "Key", line.name, "Value", line.value});
            }
        }
    }
}

std::vector<ValueUpdate> IoSerialServer::read_values() {
    std::vector<ValueUpdate> out;
    std::lock_guard lock(table_mutex_);
    out.reserve(table_.size());
    for (const auto& v : table_) {
        ValueUpdate u;
        u.name = v.name;
        u.value = ioserial_text_to_value(v.type, v.value);
        out.push_back(std::move(u));
    }
    return out;
}

SessionResult<void> IoSerialServer::write_value(const WriteRequest& write) {
    std::string told;
    {
        std::lock_guard lock(table_mutex_);
        auto it = std::find_if(table_.begin(), table_.end(), [&](const IoSerialSimVar& v) { return v.name == write.name; });
        if (it == table_.end()) return fail_message(fmt::format("unknown variable '{}'", write.name));
        auto text = ioserial_value_to_text(it->type, write.value);
        if (!text) return std::unexpected(std::move(text.error()));
        // A host value can hold a line break, which a received line cannot. The check comes before
        // the assignment, so a refused text leaves the table unchanged.
        if (auto refused = ioserial_unsendable(it->name, *text)) return fail_message(std::move(*refused));
        it->value = std::move(*text);
        told = change_line(*it);
    }
    broadcast(told, nullptr);
    return {};
}

}  // namespace wb::io::ioserial
