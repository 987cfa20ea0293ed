/*
 * Runs an MQTT client session over an already connected link, and a one-off topic scan built on
 * the same session. Bytes read from the link collect in rx_; whole packets are decoded from its
 * front, handled and answered, and the values of PUBLISH messages go into an event store that
 * poll() reports from. mqtt_open adds TLS if asked for, then connects and subscribes before it
 * hands the session out; poll and writes rely on that. Writes publish one value at a time and,
 * while waiting for an acknowledgement, still handle whatever else arrives.
 */
#include "wirebench/io/mqtt/mqtt_session.hpp"

#include "wirebench/core/async.hpp"
#include "wirebench/core/deadline.hpp"
#include "wirebench/core/json/write.hpp"
#include "wirebench/core/random.hpp"
#include "wirebench/core/settings.hpp"
#include "wirebench/core/stats.hpp"
#include "wirebench/core/event_poll.hpp"
#include "wirebench/io/mqtt/mqtt_browse.hpp"
#include "wirebench/io/mqtt/mqtt_packet.hpp"
#include "wirebench/io/mqtt/mqtt_tls.hpp"
#include "wirebench/io/mqtt/system.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>

namespace wb::io::mqtt {

namespace {

using Clock = std::chrono::steady_clock;
using Pairs = std::vector<std::pair<std::string, nlohmann::json>>;

constexpr std::size_t kReadChunk = 4096;

std::string_view reason_text(std::uint8_t reason) {
    switch (reason) {
        case 0x80: return "unspecified error";
        case 0x83: return "implementation specific error";
        case 0x87: return "not authorized";
        case 0x90: return "topic name invalid";
        case 0x91: return "packet identifier in use";
        case 0x92: return "packet identifier not found";
        case 0x97: return "quota exceeded";
        case 0x99: return "payload format invalid";
        default: return "unknown reason";
    }
}

// "qos": a JSON integer or a text holding one (the form stores the dropdown's choice as text).
std::uint8_t qos_setting(const nlohmann::json& settings) {
    std::int64_t q = 0;
    if (auto i = setting_int(settings, "qos")) {
        q = *i;
    } else if (auto s = setting_str(settings, "qos")) {
        std::int64_t v = 0;
        auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
        // The text counts only if it is a number to its last character: "1" gives 1, while "1x"
        // leaves the default 0.
        if (ec == std::errc() && end == s->data() + s->size()) q = v;
    }
    // Out-of-range settings are pulled to the nearest QoS: -1 becomes 0, 5 becomes 2.
    return static_cast<std::uint8_t>(std::clamp<std::int64_t>(q, 0, 2));
}

SessionError decode_error(const MqttError& e) { return SessionError::message(fmt::format("MQTT decode error: {}", to_string(e))); }

// A link error reads as the link reported it, without the session's wrapping.
std::string error_text(const SessionError& e) { return e.comm() ? to_string(*e.comm()) : to_string(e); }

SessionError closed_error() { return SessionError::message("MQTT connection closed"); }

class MqttSession final : public IoSession {
public:
    MqttSession(CommPtr link, PublishRecorder recorder) : link_(std::move(link)), recorder_(std::move(recorder)) {}

    Task<SessionResult<void>> open(const IoConfig& config);

    CycleMode cycle_mode() const override { return CycleMode::EventDriven; }
    Task<std::vector<ValueUpdate>> poll() override;
    Task<SessionResult<void>> write_values(std::vector<WriteRequest> writes) override;
    bool is_connected() const override { return link_->is_connected(); }
    const SessionStats& stats() const override { return stats_; }

    // The scan's listening: receive passes until `listen` has passed or one fails (kept).
    Task<std::optional<SessionError>> listen(Duration listen);
    // The scan's leave-taking: DISCONNECT (outcome ignored), shutdown, close.
    Task<void> leave();
    void reset_stats() override { stats_ = SessionStats{}; }

private:
    // What one round of receiving produced. `data` is set for bytes or packets that yielded no
    // value too, so that poll() keeps reading while the link is busy.
    struct Pass {
        Pairs pairs;
        std::uint64_t messages = 0;
        bool data = false;
    };
    enum class ReadKind { Bytes, Timeout, Closed };

    Task<SessionResult<void>> send_packet(const MqttPacket& packet);
    Task<SessionResult<void>> send_bytes(const Bytes& bytes);
    // Sends PINGREQ when the session has been silent for half its keep-alive; true when it did.
    Task<SessionResult<bool>> keep_alive();
    Duration until_ping() const;
    // One read of at most 4096 bytes into rx_, within `wait`. The poll's short, frequent waits
    // share one cheap timer; the rare long waits (open, acknowledgements) race a timer of their
    // own that ends with them.
    Task<SessionResult<ReadKind>> read_some(Duration wait, bool frequent);
    // The next whole packet, read until `deadline` (then "no reply within {ms} ms").
    Task<SessionResult<MqttPacket>> read_packet(Clock::time_point deadline, std::uint64_t budget_ms);
    // Applies one packet: values of a PUBLISH, and the answers the broker is owed.
    Task<SessionResult<void>> handle(const MqttPacket& packet, Pass& pass);
    // Decodes and handles every whole packet in rx_.
    Task<SessionResult<void>> process_rx(Pass& pass);
    Task<SessionResult<Pass>> receive_pass(Duration wait);
    // Waits for a packet accepted by `want`, handling every other one on the way.
    Task<SessionResult<MqttPacket>> await_packet(const std::function<bool(const MqttPacket&)>& want,
                                                 Clock::time_point deadline, std::uint64_t budget_ms);
    void put(Pairs& pairs);

    // The view is void as soon as rx_ changes. decode copies topics and payloads into the packet,
    // so a packet may be used after its bytes are consumed.
    std::span<const std::uint8_t> rx_view() const { return std::span(rx_).subspan(rx_off_); }
    // Moves an offset instead of erasing, so a read that brought many small packets does not shift
    // the buffer once per packet. compact() removes the used front before the next bytes are
    // appended.
    void consume(std::size_t n) {
        rx_off_ += n;
        if (rx_off_ == rx_.size()) {
            rx_.clear();
            rx_off_ = 0;
        }
    }
    void compact() {
        if (rx_off_ == 0) return;
        rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(rx_off_));
        rx_off_ = 0;
    }
    // Used when the stream cannot be followed any further: drops what is buffered and closes the
    // link, so that later calls do not go on decoding from the same bytes.
    SessionError decode_failure(const MqttError& e) {
        rx_.clear();
        rx_off_ = 0;
        link_->close();
        return decode_error(e);
    }

    CommPtr link_;
    PublishRecorder recorder_;
    TopicIndex index_;
    std::vector<std::uint8_t> rx_;
    // Bytes of rx_ before this offset are already consumed; it never passes rx_.size().
    std::size_t rx_off_ = 0;
    std::array<std::uint8_t, kReadChunk> buf_{};
    // Time of the last successful write. Whatever the session sends postpones the next ping;
    // received packets do not.
    Clock::time_point last_send_ = Clock::now();
    std::uint16_t keep_alive_ = 30;
    // Shared by SUBSCRIBE and the publishes, so both draw from one sequence of ids.
    std::uint16_t last_packet_id_ = 0;
    bool retain_ = false;
    MqttVersion version_ = MqttVersion::V3_1_1;
    PayloadFormat format_ = PayloadFormat::Json;
    std::uint8_t qos_ = 0;
    // Holds the values between polls; a poll that receives nothing still reports from here.
    EventStore store_ = event_store_new();
    EventPollLimits limits_;
    SessionStats stats_;
    ReplyTimer reads_;
};

// A packet that cannot be encoded fails before the link is touched, and last_send_ stays as it
// was.
Task<SessionResult<void>> MqttSession::send_packet(const MqttPacket& packet) {
    auto bytes = MqttPacket::encode(packet, version_);
    if (!bytes) co_return fail_message(to_string(bytes.error()));
    co_return co_await send_bytes(*bytes);
}

Task<SessionResult<void>> MqttSession::send_bytes(const Bytes& bytes) {
    auto r = co_await link_->write(bytes);
    if (!r) co_return fail(SessionError(std::move(r.error())));
    last_send_ = Clock::now();
    co_return SessionResult<void>{};
}

// Time left before half the keep-alive has passed since the last send: 15 s after a send with the
// default of 30. A keep-alive of 1 uses 1 s, as halving would give 0. With keep-alive off it
// returns the largest duration, so a std::min with another wait picks that wait.
Duration MqttSession::until_ping() const {
    if (keep_alive_ == 0) return Duration::max();
    const std::chrono::seconds threshold(keep_alive_ == 1 ? 1 : keep_alive_ / 2);
    const Duration left = threshold - (Clock::now() - last_send_);
    return std::max(left, Duration::zero());
}

Task<SessionResult<bool>> MqttSession::keep_alive() {
    if (keep_alive_ == 0) co_return false;
    const std::uint32_t threshold = keep_alive_ == 1 ? 1u : keep_alive_ / 2u;
    // Counted in whole seconds: with a threshold of 15, a silence of 14.9 s counts as 14 and sends
    // nothing. The PINGRESP is not waited for; it arrives like other packets and handle() ignores
    // it.
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - last_send_).count();
    if (elapsed < static_cast<std::int64_t>(threshold)) co_return false;
    const MqttPacket ping = Pingreq{};
    auto sent = co_await send_packet(ping);
    if (!sent) co_return fail(std::move(sent.error()));
    co_return true;
}

Task<SessionResult<MqttSession::ReadKind>> MqttSession::read_some(Duration wait, bool frequent) {
    // Truncates to milliseconds, so a wait below one millisecond would become 0; this is why
    // callers round short waits up to Millis(1).
    const auto limit = std::chrono::duration_cast<Millis>(wait);
    auto got = frequent ? co_await reads_.run(link_->read(buf_), limit) : co_await with_timeout(link_->read(buf_), limit);
    // Two layers: an empty outer optional means that time ran out, an error inside it that the
    // link failed.
    if (!got) co_return ReadKind::Timeout;
    if (!*got) co_return fail(SessionError(std::move(got->error())));
    const std::size_t n = **got;
    // A WebSocket link may deliver an empty message; only a link that ended is the end.
    if (n == 0) co_return link_->is_connected() ? ReadKind::Timeout : ReadKind::Closed;
    // Only reached when bytes came in. Dropping the consumed front here keeps rx_ down to the
    // unfinished packet plus the new bytes.
    compact();
    rx_.insert(rx_.end(), buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return ReadKind::Bytes;
}

Task<SessionResult<MqttPacket>> MqttSession::read_packet(Clock::time_point deadline, std::uint64_t budget_ms) {
    while (true) {
        // The buffer is tried before the clock, so a packet that has already arrived is returned
        // even if the deadline has passed.
        auto decoded = MqttPacket::decode(rx_view(), version_);
        if (!decoded) co_return fail(decode_error(decoded.error()));
        if (*decoded) {
            consume((*decoded)->consumed);
            co_return std::move((*decoded)->packet);
        }
        auto pinged = co_await keep_alive();
        if (!pinged) co_return fail(std::move(pinged.error()));
        const auto now = Clock::now();
        if (now >= deadline) co_return fail(SessionError(CommError::timeout(budget_ms)));
        // Wakes for the deadline or the next ping, whichever is first: with 5 s left and a ping
        // due in 3 s it waits 3 s, pings and goes round again. The 1 ms floor keeps a ping that is
        // just due from turning the loop into a busy one.
        const Duration wait = std::min<Duration>(deadline - now, std::max<Duration>(until_ping(), Millis(1)));
        auto got = co_await read_some(wait, false);
        if (!got) co_return fail(std::move(got.error()));
        if (*got == ReadKind::Closed) co_return fail(closed_error());
    }
}

// Values are moved out, so the list is cleared rather than left holding emptied entries.
void MqttSession::put(Pairs& pairs) {
    for (auto& [name, value] : pairs) event_store_set(store_, name, std::move(value));
    pairs.clear();
}

// For a QoS 2 message the values are taken at the PUBLISH and answered with PUBREC; the PUBCOMP
// follows when the broker's PUBREL arrives, possibly in a later pass. Packets without a branch,
// such as PINGRESP or an acknowledgement nobody waits for any more, have no effect.
Task<SessionResult<void>> MqttSession::handle(const MqttPacket& packet, Pass& pass) {
    if (const auto* p = packet.get<Publish>()) {
        ++pass.messages;
        values_for_publish(index_, format_, p->topic, p->payload, pass.pairs);
        if (recorder_) recorder_(p->topic, p->payload, p->retain);
        if (p->qos == 1) {
            const MqttPacket ack = Puback{p->packet_id.value_or(0), 0};
            co_return co_await send_packet(ack);
        }
        if (p->qos == 2) {
            const MqttPacket rec = Pubrec{p->packet_id.value_or(0), 0};
            co_return co_await send_packet(rec);
        }
        co_return SessionResult<void>{};
    }
    if (const auto* rel = packet.get<Pubrel>()) {
        const MqttPacket comp = Pubcomp{rel->packet_id, 0};
        co_return co_await send_packet(comp);
    }
    if (packet.get<Pingreq>()) {
        const MqttPacket pong = Pingresp{};
        co_return co_await send_packet(pong);
    }
    co_return SessionResult<void>{};
}

// Runs until decode asks for more bytes; the unfinished rest stays in rx_ for the next read.
Task<SessionResult<void>> MqttSession::process_rx(Pass& pass) {
    while (true) {
        auto decoded = MqttPacket::decode(rx_view(), version_);
        if (!decoded) {
            const MqttError& e = decoded.error();
            if (e.kind != MqttError::Kind::UnknownPacketType) co_return fail(decode_failure(e));
            // Types 0 and 15 are reported only once whole: step over them.
            auto len = read_remaining_length(rx_view(), 1);
            if (!len || !*len) co_return fail(decode_failure(e));
            // Header byte, length bytes and body together: 0xF0 0x02 followed by two bytes steps
            // over 1 + 1 + 2 = 4.
            consume(1 + (*len)->size + (*len)->value);
            continue;
        }
        if (!*decoded) co_return SessionResult<void>{};
        const MqttPacket packet = std::move((*decoded)->packet);
        // Consumed before it is handled: handle() suspends and may fail while answering, and the
        // packet must not be met again at the front of the buffer.
        consume((*decoded)->consumed);
        pass.data = true;
        auto handled = co_await handle(packet, pass);
        if (!handled) co_return handled;
    }
}

// With a zero wait the link is not read at all and only the packets already in rx_ are handled. A
// positive wait makes one read; if nothing comes, the pass returns empty.
Task<SessionResult<MqttSession::Pass>> MqttSession::receive_pass(Duration wait) {
    Pass pass;
    if (wait > Duration::zero()) {
        auto got = co_await read_some(wait, true);
        if (!got) co_return fail(std::move(got.error()));
        if (*got == ReadKind::Closed) co_return fail(closed_error());
        if (*got == ReadKind::Timeout) co_return pass;
        pass.data = true;
    }
    auto processed = co_await process_rx(pass);
    if (!processed) co_return fail(std::move(processed.error()));
    co_return pass;
}

// Collects what has arrived and returns the store's results, not just the changes. It looks at the
// buffer first, waits once for a first packet, then goes on in short bursts while data keeps
// coming. A failure ends the rounds but not the report.
Task<std::vector<ValueUpdate>> MqttSession::poll() {
    const auto start = Clock::now();
    std::optional<SessionError> error;
    bool pinged = false;
    bool capped = false;
    std::uint64_t total = 0;

    // Every wait is also cut at the moment the next ping is due, so a quiet broker never sees the
    // session silent beyond its keep-alive.
    auto run_pass = [&](Duration wait) -> Task<bool> {
        auto ping = co_await keep_alive();
        if (!ping) {
            error = std::move(ping.error());
            co_return false;
        }
        pinged = pinged || *ping;
        // The floor matters: a wait cut to zero would make receive_pass skip the read and look
        // only at the buffer.
        if (wait > Duration::zero()) wait = std::max<Duration>(std::min(wait, until_ping()), Millis(1));
        auto pass = co_await receive_pass(wait);
        if (!pass) {
            error = std::move(pass.error());
            co_return false;
        }
        total += pass->messages;
        const bool active = !pass->pairs.empty() || pass->data;
        put(pass->pairs);
        co_return active;
    };

    // open and write_values can leave whole packets in rx_, as one read may bring more than the
    // acknowledgement they waited for. These are handled first, without waiting.
    bool active = co_await run_pass(Duration::zero());
    if (!error && !active) active = co_await run_pass(limits_.first_wait);
    std::uint32_t bursts = 0;
    while (!error && active) {
        // Bounds a poll under a steady stream. With max_bursts at 3, three burst passes run, and
        // if the third was still active the poll stops and is marked as capped; what is unread
        // waits for the next poll.
        if (bursts >= limits_.max_bursts) {
            capped = true;
            break;
        }
        ++bursts;
        active = co_await run_pass(limits_.burst_wait);
    }

    kpi_record_read(stats_, elapsed_ms(start), !error);
    // After an error the sample keeps its defaults, so the event statistics take no part count
    // from a failed poll.
    EventSample sample;
    if (!error) {
        sample.size = total;
        sample.keepalive = pinged;
        sample.capped = capped;
    }
    kpi_record_event(stats_, sample);
    auto results = event_store_results(store_);
    // An error alone does not spoil the stored values; only when the link is gone as well are the
    // results blanked and given the error text. The store itself is not changed.
    if (error && !link_->is_connected()) {
        const std::string text = error_text(*error);
        for (auto& r : results) {
            r.value = nullptr;
            r.ok = false;
            r.error = text;
        }
    }
    co_return results;
}

// The broker may send messages between a request and its answer. They are acknowledged and stored
// here, so waiting for a reply loses no values. The deadline covers the whole wait and is not
// extended by unrelated packets.
Task<SessionResult<MqttPacket>> MqttSession::await_packet(const std::function<bool(const MqttPacket&)>& want,
                                                          Clock::time_point deadline, std::uint64_t budget_ms) {
    while (true) {
        auto packet = co_await read_packet(deadline, budget_ms);
        if (!packet) co_return packet;
        if (want(*packet)) co_return packet;
        Pass pass;
        auto handled = co_await handle(*packet, pass);
        if (!handled) co_return fail(std::move(handled.error()));
        put(pass.pairs);
    }
}

Task<SessionResult<void>> MqttSession::open(const IoConfig& config) {
    const nlohmann::json& s = config.settings;
    // Must be set before the first packet is sent: both send_packet and the decoding use version_.
    version_ = parse_protocol_version(setting_str_or(s, "protocolVersion", "3.1.1"));
    format_ = parse_payload_format(setting_str_or(s, "payloadFormat", "Json"));
    qos_ = qos_setting(s);
    retain_ = setting_bool_or(s, "retain", false);
    const bool clean = setting_bool_or(s, "cleanSession", true);
    // The protocol field has 16 bits, so 70000 becomes 65535 and a negative number 0. Zero
    // switches the pings off.
    keep_alive_ = static_cast<std::uint16_t>(std::clamp<std::int64_t>(setting_int_or(s, "keepAliveSecs", 30), 0, 65535));
    std::string client_id = setting_str_or(s, "clientId", "");
    if (client_id.empty()) client_id = default_client_id(config.connection_id);
    const auto username = trimmed_text(setting_str_or(s, "username", ""));
    const auto password = trimmed_text(setting_str_or(s, "password", ""));
    // 3.1 and 3.1.1 brokers drop a CONNECT whose password comes without a user name; say why
    // here rather than leave the user with a closed connection.
    if (password && !username && version_ != MqttVersion::V5) {
        co_return fail_message("a password needs a username under MQTT 3.1 and 3.1.1");
    }

    index_ = TopicIndex(topic_bindings(config.variables));
    // Registered before CONNECT goes out, because messages handled while waiting for the broker's
    // replies already store values under these names.
    for (const auto& b : index_.bindings()) event_store_register(store_, b.name);
    // Starts the ping clock here, so time spent before opening does not count as silence.
    last_send_ = Clock::now();

    Connect connect;
    connect.client_id = std::move(client_id);
    connect.username = username;
    connect.password = password;
    connect.keep_alive = keep_alive_;
    connect.clean_session = clean;
    connect.version = version_;
    const MqttPacket connect_packet = std::move(connect);
    auto sent = co_await send_packet(connect_packet);
    if (!sent) co_return sent;

    const std::uint64_t budget = static_cast<std::uint64_t>(kMqttReplyWait.count());
    const std::function<bool(const MqttPacket&)> is_connack = [](const MqttPacket& p) { return p.get<Connack>() != nullptr; };
    auto connack = co_await await_packet(is_connack, Clock::now() + kMqttReplyWait, budget);
    if (!connack) co_return fail(std::move(connack.error()));
    const std::uint8_t code = connack->get<Connack>()->code;
    // Version 5 marks failure by codes from 0x80 up, while the older versions refuse with anything
    // but 0: a code of 5 is a refusal under 3.1.1.
    if (version_ == MqttVersion::V5 ? code >= 0x80 : code != 0) {
        co_return fail_message(to_string(MqttError::connect_refused(code)));
    }

    std::vector<Subscription> subs;
    for (const auto& b : index_.bindings()) {
        // A variable without a usable filter is passed over and does not fail the session; it
        // stays registered and simply gets no subscription.
        if (b.topic.empty() || !is_valid_topic_filter(b.topic)) continue;
        // Variables that share a topic need one subscription between them, so the count taken
        // below is of filters, not of variables.
        const bool seen = std::any_of(subs.begin(), subs.end(), [&](const Subscription& x) { return x.filter == b.topic; });
        if (!seen) subs.push_back({b.topic, qos_});
    }
    const auto count = static_cast<std::uint32_t>(subs.size());
    // The protocol forbids a SUBSCRIBE without filters, so with nothing to listen to the step is
    // left out.
    if (!subs.empty()) {
        last_packet_id_ = next_packet_id(last_packet_id_);
        Subscribe subscribe;
        subscribe.subscriptions = std::move(subs);
        subscribe.packet_id = last_packet_id_;
        const MqttPacket subscribe_packet = std::move(subscribe);
        auto sub_sent = co_await send_packet(subscribe_packet);
        if (!sub_sent) co_return sub_sent;
        // Only one SUBSCRIBE is in flight, so the packet id is not compared.
        const std::function<bool(const MqttPacket&)> is_suback = [](const MqttPacket& p) { return p.get<Suback>() != nullptr; };
        auto suback = co_await await_packet(is_suback, Clock::now() + kMqttReplyWait, budget);
        if (!suback) co_return fail(std::move(suback.error()));
        // One refused filter fails the whole open. Codes below 0x80 are the granted QoS and pass,
        // even when lower than the one requested.
        for (std::uint8_t rc : suback->get<Suback>()->return_codes) {
            if (rc >= 0x80) co_return fail_message(to_string(MqttError::subscribe_failed(rc)));
        }
    }
    // Cleared at the end so the statistics start with the first poll or write; the subscription
    // count has to be set after that.
    stats_ = SessionStats{};
    stats_.subscriptions = count;
    co_return SessionResult<void>{};
}

// Publishes the values in order, each finished before the next begins. A problem with one value is
// noted and the loop goes on; a link error ends the batch. Success is returned only if no value
// failed.
Task<SessionResult<void>> MqttSession::write_values(std::vector<WriteRequest> writes) {
    const auto start = Clock::now();
    // One budget for the whole batch: each wait for an acknowledgement ends at its own reply limit
    // or at this moment, whichever comes first.
    const auto budget_end = start + kMqttWriteBudget;
    std::vector<WriteFailure> failures;
    for (std::size_t i = 0; i < writes.size(); ++i) {
        const WriteRequest& w = writes[i];
        const auto& bindings = index_.bindings();
        const auto it = std::find_if(bindings.begin(), bindings.end(), [&](const TopicBinding& b) { return b.name == w.name; });
        if (it == bindings.end()) {
            failures.emplace_back(std::vector<std::string>{w.name}, WriteErrorClass::GiveUp, "not a configured variable");
            continue;
        }
        if (it->topic.empty()) {
            failures.emplace_back(std::vector<std::string>{w.name}, WriteErrorClass::GiveUp, "no topic to publish to");
            continue;
        }
        // The variable's type decides the encoding along with the payload format; a value that
        // does not fit is reported for this variable alone.
        auto payload = encode_payload(format_, w.value, it->type_name);
        if (!payload) {
            failures.emplace_back(std::vector<std::string>{w.name}, WriteErrorClass::GiveUp,
                                  fmt::format("cannot encode {} as {}", json::dump(w.value), it->type_name));
            continue;
        }
        Publish publish;
        publish.topic = it->topic;
        publish.payload = std::move(*payload);
        publish.retain = retain_;
        publish.qos = qos_;
        // QoS 0 messages carry no id and use none up. The copy taken below matters only to the
        // acknowledgement checks of QoS 1 and 2.
        if (qos_ > 0) {
            last_packet_id_ = next_packet_id(last_packet_id_);
            publish.packet_id = last_packet_id_;
        }
        const std::uint16_t id = last_packet_id_;
        const MqttPacket packet = std::move(publish);
        // A packet the protocol cannot carry (a topic beyond 65535 bytes, a body beyond the
        // largest remaining length) is refused before anything is written.
        auto encoded = MqttPacket::encode(packet, version_);
        if (!encoded) {
            failures.emplace_back(std::vector<std::string>{w.name}, WriteErrorClass::GiveUp, to_string(encoded.error()));
            continue;
        }

        std::optional<SessionError> link_error;
        std::optional<std::uint8_t> refused;
        // Sends the bytes encoded above instead of calling send_packet, which keeps an encoding
        // problem, limited to this value, apart from a link error that stops the batch.
        auto sent = co_await send_bytes(*encoded);
        if (!sent) link_error = std::move(sent.error());
        // Captures this iteration's locals by reference, so it has to be awaited within the
        // iteration. A failure is left in link_error, and the empty result tells the caller to
        // stop the exchange.
        auto wait_for = [&](std::function<bool(const MqttPacket&)> want) -> Task<std::optional<MqttPacket>> {
            const auto deadline = std::min(Clock::now() + kMqttReplyWait, budget_end);
            const auto budget_ms = static_cast<std::uint64_t>(
                std::chrono::duration_cast<Millis>(deadline - Clock::now()).count());
            auto got = co_await await_packet(want, deadline, budget_ms);
            if (!got) {
                // A lost acknowledgement leaves the exchange undefined: the link is given up
                // so that the host reconnects rather than publish again into it.
                if (got.error().comm() && got.error().comm()->kind == CommError::Kind::Timeout) link_->close();
                link_error = std::move(got.error());
                co_return std::nullopt;
            }
            co_return std::move(*got);
        };
        if (!link_error && qos_ == 1) {
            // The id is compared because an acknowledgement of an earlier publish may still
            // arrive; such a packet goes to handle(), which ignores it.
            std::function<bool(const MqttPacket&)> want = [id](const MqttPacket& p) {
                const auto* a = p.get<Puback>();
                return a && a->packet_id == id;
            };
            auto ack = co_await wait_for(std::move(want));
            // Reasons below 0x80 are successes, including 0x10, by which a version 5 broker says
            // that nobody subscribes to the topic.
            if (ack && ack->get<Puback>()->reason >= 0x80) refused = ack->get<Puback>()->reason;
        } else if (!link_error && qos_ == 2) {
            std::function<bool(const MqttPacket&)> want_rec = [id](const MqttPacket& p) {
                const auto* a = p.get<Pubrec>();
                return a && a->packet_id == id;
            };
            auto rec = co_await wait_for(std::move(want_rec));
            // A refusal in PUBREC ends the QoS 2 exchange: no PUBREL is sent and no PUBCOMP
            // awaited.
            if (rec && rec->get<Pubrec>()->reason >= 0x80) {
                refused = rec->get<Pubrec>()->reason;
            } else if (rec) {
                const MqttPacket rel = Pubrel{id};
                auto rel_sent = co_await send_packet(rel);
                if (!rel_sent) {
                    link_error = std::move(rel_sent.error());
                } else {
                    std::function<bool(const MqttPacket&)> want_comp = [id](const MqttPacket& p) {
                        const auto* a = p.get<Pubcomp>();
                        return a && a->packet_id == id;
                    };
                    auto comp = co_await wait_for(std::move(want_comp));
                    if (comp && comp->get<Pubcomp>()->reason >= 0x80) refused = comp->get<Pubcomp>()->reason;
                }
            }
        }
        if (link_error) {
            std::vector<std::string> names;
            // This write and those after it share one failure entry: with four writes and an error
            // at index 1, the names at 1, 2 and 3 are listed. Failures noted earlier keep their
            // own entries.
            for (std::size_t k = i; k < writes.size(); ++k) names.push_back(writes[k].name);
            failures.emplace_back(std::move(names), WriteErrorClass::LinkFault, error_text(*link_error));
            break;
        }
        if (refused) {
            // 0x91 (packet id in use) and 0x97 (quota exceeded) can pass with time, so the same
            // write may succeed later; other refusals would meet the same answer again.
            const auto cls = *refused == 0x91 || *refused == 0x97 ? WriteErrorClass::Retry : WriteErrorClass::GiveUp;
            WriteFailure f(std::vector<std::string>{w.name}, cls,
                           fmt::format("MQTT reason 0x{:02X}: {}", *refused, reason_text(*refused)));
            f.code = *refused;
            failures.push_back(std::move(f));
            continue;
        }
        // Reached only if nothing failed, so the store takes the new value without waiting for the
        // broker to send it back.
        event_store_set(store_, w.name, w.value);
    }
    kpi_record_write(stats_, elapsed_ms(start), failures.empty());
    if (failures.empty()) co_return SessionResult<void>{};
    co_return fail(SessionError::multiple(std::move(failures)));
}


// The scan keeps nothing from the passes themselves; the topics reach it through the recorder that
// handle() calls. Running out of time is the normal end and leaves `error` empty.
Task<std::optional<SessionError>> MqttSession::listen(Duration limit) {
    std::optional<SessionError> error;
    // Takes the session and the error slot as reference parameters; both outlive the coroutine,
    // since it is awaited in this function.
    auto loop = [](MqttSession& self, std::optional<SessionError>& failed) -> Task<void> {
        for (;;) {
            // Handles what open left in the buffer before the long wait, which would otherwise
            // hold those packets back until new bytes arrived.
            auto quick = co_await self.receive_pass(Duration::zero());
            if (!quick) {
                failed = std::move(quick.error());
                co_return;
            }
            // The hour is only a stand-by value: the surrounding timeout sets the real end. No
            // pings are sent in this loop, so the session must have been opened with keep-alive
            // off.
            auto waited = co_await self.receive_pass(std::chrono::seconds(3600));
            if (!waited) {
                failed = std::move(waited.error());
                co_return;
            }
        }
    };
    co_await run_with_timeout(loop(*this, error), limit);
    co_return error;
}

Task<void> MqttSession::leave() {
    const MqttPacket bye = Disconnect{};
    co_await send_packet(bye);
    // Comes after the DISCONNECT, so that the broker sees a deliberate end of session and not just
    // a lost connection.
    co_await link_->shutdown();
    link_->close();
}


}  // namespace

// The TLS wrap has to come first because CONNECT is already sent through the resulting link. Link
// and config are taken by value, so they stay alive while the coroutine is suspended. If opening
// fails, the session is destroyed here together with the link it owns.
Task<SessionResult<std::unique_ptr<IoSession>>> mqtt_open(CommPtr link, IoConfig config, PublishRecorder recorder) {
    if (tls_requested(config)) {
        auto wrapped = co_await mqtt_tls_wrap(std::move(link), config);
        if (!wrapped) co_return fail(std::move(wrapped.error()));
        link = std::move(*wrapped);
    }
    auto session = std::make_unique<MqttSession>(std::move(link), std::move(recorder));
    auto opened = co_await session->open(config);
    if (!opened) co_return fail(std::move(opened.error()));
    co_return std::unique_ptr<IoSession>(std::move(session));
}


// Keeps the latest payload per topic within two limits, topics and payload bytes; the length of
// the topic names is not counted. The lock guards seen_ and bytes_ together, as they must always
// agree.
void TopicRecorder::record(std::string_view topic, std::span<const std::uint8_t> payload, bool /*retain*/) {
    std::lock_guard lock(mutex_);
    auto it = seen_.find(topic);
    if (it != seen_.end()) {
        // The old payload's size is taken off before the new one is added: 100 bytes kept, 30 of
        // them replaced by 50, makes 120. If the result is over the limit, the older payload
        // stays.
        if (bytes_ - it->second.size() + payload.size() > kMaxBytes) return;
        bytes_ = bytes_ - it->second.size() + payload.size();
        it->second.assign(payload.begin(), payload.end());
        return;
    }
    // A full recorder turns away new topics only; those already known can still be updated above.
    if (seen_.size() >= kMaxTopics || bytes_ + payload.size() > kMaxBytes) return;
    bytes_ += payload.size();
    seen_.emplace(std::string(topic), std::vector<std::uint8_t>(payload.begin(), payload.end()));
}

std::vector<SeenTopic> TopicRecorder::topics() const {
    std::lock_guard lock(mutex_);
    std::vector<SeenTopic> out;
    out.reserve(seen_.size());
    for (const auto& [topic, payload] : seen_) out.push_back(SeenTopic{topic, payload});
    return out;
}

std::size_t TopicRecorder::kept_bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

// Gives the same id for the same connection on each call, so a broker recognises the client after
// a reconnect; only an empty connection id leads to a random one. The three paths produce 18
// characters, within the 23 that MQTT 3.1 allows.
std::string default_client_id(std::string_view connection_id) {
    // The size test comes first because it guards the index. Only eight hex digits and the dash
    // are checked: "3F2A91C0-..." becomes "wirebench-3f2a91c0".
    const bool uuid = connection_id.size() >= 9 && connection_id[8] == '-' &&
                      std::all_of(connection_id.begin(), connection_id.begin() + 8,
                                  [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
    if (uuid) {
        std::string tag(connection_id.substr(0, 8));
        std::ranges::transform(tag, tag.begin(), [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
        return "wirebench-" + tag;
    }
    std::uint32_t tag = 0;
    if (connection_id.empty()) {
        std::array<std::uint8_t, 4> bytes{};
        random_bytes(bytes);
        for (std::uint8_t b : bytes) tag = (tag << 8) | b;
    } else {
        // FNV-1a, folded to 32 bits: any id the host was given, not only a UUID.
        std::uint64_t h = 0xcbf29ce484222325ULL;
        for (char c : connection_id) h = (h ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
        // Mixes the upper half into the lower one, so both halves of the hash affect the eight
        // digits.
        tag = static_cast<std::uint32_t>(h ^ (h >> 32));
    }
    return fmt::format("wirebench-{:08x}", tag);
}

// A broker drops an existing client when another connects under the same id, so a scan must not
// reuse the running session's id. The time and process id separate processes, the counter scans
// within one: base "plc" with tag 0x1a2b gives "plc-br1a2b1" on the first scan.
std::string browse_client_id(std::string_view client_id_setting) {
    static std::atomic<std::uint64_t> scans{0};
    auto trimmed = trimmed_text(client_id_setting);
    const std::string base = trimmed ? std::move(*trimmed) : default_client_id({});
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = since_epoch.count() < 0
                           ? std::uint64_t{0}
                           : static_cast<std::uint64_t>(
                                 (std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch) % std::chrono::seconds(1))
                                     .count());
    // Keeps 24 bits, so the tag adds at most six hex digits.
    const std::uint64_t tag = (nanos ^ static_cast<std::uint64_t>(::getpid())) & 0xFFFFFF;
    return fmt::format("{}-br{:x}{}", base, tag, scans.fetch_add(1) + 1);
}

Task<SessionResult<std::vector<SeenTopic>>> browse_topics(CommPtr link, nlohmann::json protocol_settings,
                                                          nlohmann::json transport_settings, CommType kind,
                                                          std::string_view filter, Duration listen) {
    const std::string wanted = trimmed_text(filter).value_or("#");
    if (!is_valid_topic_filter(wanted)) co_return fail_message(fmt::format("not a valid MQTT topic filter: {}", wanted));
    // Anything that is not an object is replaced by an empty one, as the assignments by key below
    // would throw on an array or a text.
    nlohmann::json settings = protocol_settings.is_object() ? std::move(protocol_settings) : nlohmann::json::object();
    const std::string client_id_setting = setting_str_or(settings, "clientId", "");
    settings["clientId"] = browse_client_id(client_id_setting);
    // A clean session leaves no subscription or queued messages behind on the broker under this
    // one-time id.
    settings["cleanSession"] = true;
    // Listening sends no pings; with a keep-alive announced, the broker would drop the scan during
    // a long listen.
    settings["keepAliveSecs"] = 0;

    // open takes its subscriptions from the configured variables, so a single made-up variable
    // carries the filter.
    VariableDef browse;
    browse.name = "browse";
    browse.type_name = "string";
    browse.parameters["Topic"] = wanted;
    IoConfig config;
    config.variables.push_back(std::move(browse));
    config.settings = std::move(settings);
    config.connection = std::move(transport_settings);
    config.comm_type = kind;

    auto recorder = std::make_shared<TopicRecorder>();
    // The callback moves into the session while this function reads the topics afterwards, so both
    // share ownership of the recorder.
    PublishRecorder record = [recorder](std::string_view topic, std::span<const std::uint8_t> payload, bool retain) {
        recorder->record(topic, payload, retain);
    };
    // A peer that takes the link but never answers would otherwise hold the scan for good (the
    // TLS handshake has no bound of its own).
    const Duration open_wait = kMqttBrowseOpenWait;
    auto opened = co_await with_timeout(mqtt_open(std::move(link), std::move(config), std::move(record)), open_wait);
    if (!opened) {
        co_return fail(SessionError(CommError::timeout(static_cast<std::uint64_t>(kMqttBrowseOpenWait.count()))));
    }
    if (!*opened) co_return fail(std::move(opened->error()));
    // The downcast holds because mqtt_open creates no other session type; listen and leave are not
    // part of IoSession.
    auto& session = static_cast<MqttSession&>(***opened);
    std::optional<SessionError> failed = co_await session.listen(listen);
    co_await session.leave();
    auto seen = recorder->topics();
    // Topics already seen outweigh a failure later in the scan, so a link lost halfway still gives
    // a partial list. Silence without an error returns an empty list.
    if (!seen.empty() || !failed) co_return seen;
    co_return fail(std::move(*failed));
}

}  // namespace wb::io::mqtt
