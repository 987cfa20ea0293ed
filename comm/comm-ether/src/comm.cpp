/*
 * Gives coroutines a byte stream (EtherComm) and a datagram endpoint (EtherDatagram) over one kind
 * of shared EtherLink. A capture thread fills the link's rx queue and empties its tx queue; the
 * code here takes from the one and appends to the other under the link's mutex, and waits on
 * rx_ready or tx_space when it cannot go on. close() merely asks the thread to end, whereas the
 * destructors also wait for it. The longer operations copy the shared pointer first, so the link
 * outlives the object while they are suspended.
 */
#include "link.hpp"

#include "wirebench/core/deadline.hpp"

#include <algorithm>
#include <chrono>

namespace wb::comm {

namespace {

CommError thread_stopped() { return CommError::io("Ethernet capture thread stopped"); }

// Takes the oldest received message, or tells that the thread has ended (nullopt, ended true).
std::optional<EtherMessage> take_received(EtherLink& link, bool& ended) {
    // The queue is looked at before thread_ended, so messages that arrived before the thread ended
    // are still handed out; the end shows once the queue is empty.
    std::lock_guard lock(link.mutex);
    if (!link.rx.empty()) {
        auto m = std::move(link.rx.front());
        link.rx.pop_front();
        return m;
    }
    ended = link.thread_ended;
    return std::nullopt;
}

enum class Queued { Yes, Full, ThreadEnded };

// The message is moved from only when the answer is Yes. After Full the caller still holds it
// intact and can offer it again.
Queued queue_for_sending(EtherLink& link, EtherMessage& message) {
    std::lock_guard lock(link.mutex);
    if (link.thread_ended) return Queued::ThreadEnded;
    if (link.tx.size() >= link.tx_capacity) return Queued::Full;
    link.tx.push_back(std::move(message));
    return Queued::Yes;
}

// Waits while the send queue is full; the thread hears of the message at once.
Task<CommResult<void>> send_message(std::shared_ptr<EtherLink> link, EtherMessage message) {
    for (;;) {
        auto q = queue_for_sending(*link, message);
        if (q == Queued::ThreadEnded) co_return fail(thread_stopped());
        if (q == Queued::Yes) break;
        co_await link->tx_space.wait();
    }
    // The wake comes after the message is queued, so the turn it causes finds it. Success means
    // queued, not yet sent: a later send error shows up as the thread ending.
    link->wake->wake();
    co_return CommResult<void>();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// EtherComm

EtherComm::EtherComm(std::shared_ptr<EtherLink> link) : link_(std::move(link)) {}

EtherComm::~EtherComm() {
    if (link_) link_->stop_and_join();
}

bool EtherComm::is_connected() const { return link_->open.load(); }

void EtherComm::close() { link_->close(); }

Task<CommResult<std::size_t>> EtherComm::read(std::span<std::uint8_t> buf) {
    auto link = link_;
    // A link that is already closed reads as end of stream, while a thread that ends during the
    // wait below gives an error.
    if (!link->open.load()) co_return 0;
    auto guard = co_await link->io.lock();

    // Bytes left over from an earlier payload go out first, which keeps the stream in order. The
    // io lock protects this buffer, not the link's mutex.
    auto& pending = link->pending;
    if (!pending.empty()) {
        std::size_t n = std::min(buf.size(), pending.size());
        std::copy_n(pending.begin(), n, buf.begin());
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(n));
        co_return n;
    }

    // The payload stays in the queue until this read takes it, so a read abandoned while it
    // waits leaves the next payload to the next read.
    std::optional<EtherMessage> message;
    for (;;) {
        bool ended = false;
        message = take_received(*link, ended);
        if (message) break;
        if (ended) co_return fail(thread_stopped());
        co_await link->rx_ready.wait();
    }
    const auto& payload = message->payload;
    std::size_t n = std::min(buf.size(), payload.size());
    std::copy_n(payload.begin(), n, buf.begin());
    // The rest is kept for the next read. A 100-byte payload read into 60 bytes returns 60 and
    // leaves 40; the next read returns at most those 40, even if more messages are queued.
    pending.insert(pending.end(), payload.begin() + static_cast<std::ptrdiff_t>(n), payload.end());
    co_return n;
}

Task<CommResult<void>> EtherComm::write(std::span<const std::uint8_t> bytes) {
    auto link = link_;
    // The capture thread notices a close only at its next turn; until then a write would still
    // be queued and sent.
    if (!link->open.load()) co_return fail(link_closed());
    // Oversized data is refused whole, never split: one write makes one frame. The message's MAC
    // stays unset because the thread sends stream messages to the configured peer.
    if (auto refused = payload_too_large(bytes.size())) co_return fail(std::move(*refused));
    EtherMessage message;
    message.payload.assign(bytes.begin(), bytes.end());
    auto guard = co_await link->io.lock();
    co_return co_await send_message(link, std::move(message));
}

// ---------------------------------------------------------------------------------------------
// EtherDatagram

EtherDatagram::EtherDatagram(std::shared_ptr<EtherLink> link, const MacAddress& local_mac)
    : link_(std::move(link)), local_mac_(local_mac) {}

EtherDatagram::~EtherDatagram() {
    if (link_) link_->stop_and_join();
}

bool EtherDatagram::is_connected() const { return link_->open.load(); }

void EtherDatagram::close() { link_->close(); }

Task<CommResult<std::optional<Received>>> EtherDatagram::recv_from(std::span<std::uint8_t> buf, Duration timeout) {
    auto link = link_;
    if (!link->open.load()) co_return fail(thread_stopped());
    // Fixed once, so wake-ups that bring no message do not prolong the wait: with 500 ms and an
    // empty wake-up after 200 ms, 300 ms remain. An empty deadline waits without limit.
    auto deadline = deadline_after(timeout);
    for (;;) {
        bool ended = false;
        auto message = take_received(*link, ended);
        if (message) {
            Received received;
            // Unlike the stream's read, nothing is kept: what exceeds the buffer is dropped with
            // the message.
            received.count = std::min(buf.size(), message->payload.size());
            std::copy_n(message->payload.begin(), received.count, buf.begin());
            received.from = message->mac;
            co_return std::optional<Received>(std::move(received));
        }
        if (ended) {
            link->open.store(false);
            co_return fail(thread_stopped());
        }
        if (!deadline) {
            co_await link->rx_ready.wait();
            continue;
        }
        auto left = *deadline - std::chrono::steady_clock::now();
        // The clock is tested after the queue, so a message already there is returned even when
        // the time is up. Running out of time is an empty result, not an error.
        if (left <= Duration::zero()) co_return std::optional<Received>();
        // The outcome of the wait is not needed, since the next turn checks queue and clock again.
        co_await run_with_timeout(link->rx_ready.wait(), std::chrono::duration_cast<Duration>(left));
    }
}

Task<CommResult<void>> EtherDatagram::send_to(std::span<const std::uint8_t> bytes, const Endpoint& to) {
    auto link = link_;
    const auto* mac = std::get_if<MacAddress>(&to);
    if (!mac) co_return fail(CommError::other("raw-Ethernet datagram requires a MAC endpoint"));
    if (auto refused = payload_too_large(bytes.size())) co_return fail(std::move(*refused));
    EtherMessage message;
    message.mac = *mac;
    message.payload.assign(bytes.begin(), bytes.end());
    // Senders queue one at a time, so a single wake-up of tx_space is never lost among them.
    auto guard = co_await link->io.lock();
    co_return co_await send_message(link, std::move(message));
}

}  // namespace wb::comm
