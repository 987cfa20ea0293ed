/*
 * Plays a scanner towards its clients. write_value turns a host write into a code, checks it,
 * keeps it as the last code and broadcasts it; one serve coroutine per link takes it from its own
 * subscription and writes it out as a line. read_values derives the target values from the last
 * code alone, so it works without any client. That last code is shared under a mutex, while the
 * codes on their way to clients travel through the channel.
 */
#include "sim/barcode_server.hpp"

#include "wirebench/core/json/write.hpp"
#include "wirebench/core/typed_value.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace asio = boost::asio;

namespace wb::io::barcode {

BarcodeServer::BarcodeServer(const IoConfig& config, RequestLogPtr log)
    : targets_(barcode_build_targets(config.variables)), log_(std::move(log)) {}

std::shared_ptr<BarcodeServer> barcode_create_server(const IoConfig& config, RequestLogPtr log) {
    return std::make_shared<BarcodeServer>(config, std::move(log));
}

namespace {

bool is_cancelled(const std::exception_ptr& e) { return e && is_cancellation(e); }

// The bytes a scanner sends for a code: one ISO-8859-1 byte per character, the encoding the
// Barcode session reads. None when the text holds a character beyond U+00FF or is no UTF-8.
std::optional<std::string> latin1_of(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            continue;
        }
        // Two-byte UTF-8 for U+0080 to U+00FF starts with C2 or C3. For é, C3 A9: C3 & 03 shifted
        // by 6 gives C0, A9 & 3F gives 29, together E9.
        if ((b == 0xC2 || b == 0xC3) && i + 1 < text.size()) {
            const auto c = static_cast<unsigned char>(text[i + 1]);
            if (c >= 0x80 && c <= 0xBF) {
                out.push_back(static_cast<char>(((b & 0x03) << 6) | (c & 0x3F)));
                ++i;
                continue;
            }
        }
        // Reached by another lead byte, a stray continuation byte or a sequence cut off at the
        // end: the whole text is refused, not just this character.
        return std::nullopt;
    }
    return out;
}

}  // namespace

Task<void> BarcodeServer::serve(CommPtr link, bool internal) {
    // Subscribed once, before the loop, so codes written while a line is being sent wait in this
    // client's slots.
    auto rx = channel_.subscribe();
    std::array<std::uint8_t, kReadSize> ignored{};
    const Executor ex = co_await asio::this_coro::executor;
    for (;;) {
        // Wait for the next code and, at the same time, for the client to hang up.
        auto [order, recv_error, received, read_error, read] =
            co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, rx.recv(), asio::deferred),
                                                             asio::co_spawn(ex, link->read(ignored), asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (recv_error && read_error) {
            // Both were cancelled: this service was.
            std::rethrow_exception(is_cancelled(recv_error) ? read_error : recv_error);
        }
        // The operation that lost the race ends with a cancellation, which is expected. Another
        // exception is a real failure and ends this service.
        if (read_error && !is_cancelled(read_error)) std::rethrow_exception(read_error);
        if (recv_error && !is_cancelled(recv_error)) std::rethrow_exception(recv_error);
        // The client is gone (a read of 0 bytes on a link that stays is an empty message).
        if (!read_error && (!read || (*read == 0 && !link->is_connected()))) co_return;
        if (recv_error) continue;                              // bytes from the client: dropped

        if (std::holds_alternative<Closed>(received)) co_return;
        if (std::holds_alternative<Lagged>(received)) continue;  // go on with the oldest code held
        const std::string& code = std::get<std::string>(received);
        if (!internal && log_) {
            ++log_->requests;
            log_->push({"Code", code});
        }
        // write_value lets no code through that latin1_of cannot turn, so the fallback is not used
        // for its codes. The line is a named local because bytes points into it until the write is
        // done.
        const std::string line = latin1_of(code).value_or(std::string()) + "\r\n";
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
        auto sent = co_await link->write(bytes);
        if (!sent || !link->is_connected()) co_return;
    }
}

std::vector<ValueUpdate> BarcodeServer::read_values() {
    std::optional<std::string> last;
    {
        // Copied under the lock, so that all targets are judged by the same code and the list is
        // built without holding it.
        std::lock_guard lock(last_mutex_);
        last = last_;
    }
    std::vector<ValueUpdate> out;
    out.reserve(targets_.size());
    for (const auto& t : targets_) {
        ValueUpdate u;
        u.name = t.name;
        if (t.match) u.value = last == t.match;  // never true before the first code
        else u.value = last.value_or("");
        out.push_back(std::move(u));
    }
    return out;
}

SessionResult<void> BarcodeServer::write_value(const WriteRequest& write) {
    auto it = std::find_if(targets_.begin(), targets_.end(), [&](const BarcodeTarget& t) { return t.name == write.name; });
    std::string code;
    // An unknown name is not refused: its value goes out as text, like that of a target without a
    // match code.
    if (it != targets_.end() && it->match) {
        const auto truth = value_truthy(write.value);
        if (!truth) return fail_message(fmt::format("cannot write {} as a bool", wb::json::dump(write.value)));
        if (!*truth) return {};
        code = *it->match;
    } else {
        // A string is taken as it stands, since dump would put it in quotes. Other values go out
        // as their JSON text, such as 42 or null.
        code = write.value.is_string() ? write.value.get<std::string>() : wb::json::dump(write.value);
    }
    if (code.find_first_of("\r\n") != std::string::npos) {
        return fail_message(fmt::format("cannot send {} as one code: a code must not contain CR or LF",
                                        wb::json::dump(code)));
    }
    if (!latin1_of(code)) {
        return fail_message(fmt::format("cannot send {} as a code: a scanner sends only characters up to U+00FF",
                                        wb::json::dump(code)));
    }
    {
        // Set after both checks, so a refused write leaves the last code as it was.
        std::lock_guard lock(last_mutex_);
        last_ = code;
    }
    if (channel_.receiver_count() > 0) channel_.send(std::move(code));
    return {};
}

}  // namespace wb::io::barcode
