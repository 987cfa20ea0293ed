#include "wirebench/io/mqtt/broker.hpp"

#include "wirebench/core/async.hpp"
#include "wirebench/core/settings.hpp"
#include "wirebench/io/mqtt/mqtt_browse.hpp"
#include "wirebench/io/mqtt/mqtt_packet.hpp"
#include "wirebench/io/mqtt/mqtt_tls.hpp"
#include "wirebench/io/mqtt/system_mqtt.hpp"
#include "wirebench/tls/settings.hpp"
#include "wirebench/tls/tls_comm.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace wb::io::mqtt {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kChannelSlots = 1024;
// Bounds on what clients can make the broker hold.
constexpr std::size_t kMaxPacket = 1024 * 1024;
constexpr Duration kConnectWait = std::chrono::seconds(10);
constexpr std::size_t kMaxClients = 1000;
constexpr std::size_t kMaxSubscriptions = 10'000;
constexpr std::size_t kMaxTopics = 100'000;
constexpr std::size_t kMaxStoredSessions = 1000;
constexpr std::size_t kMaxQueued = 10'000;
constexpr std::int64_t kMaxKeptBytes = 256LL * 1024 * 1024;

struct BrokerMessage {
    std::shared_ptr<const std::string> topic;
    std::shared_ptr<const Bytes> payload;
    std::uint8_t qos = 0;
    std::uint64_t seq = 0;  // publication order, to drop a message seen both queued and live
};

struct BrokerSubscription {
    std::string filter;
    std::uint8_t qos = 0;
};

struct StoredSession {
    std::vector<BrokerSubscription> subscriptions;
    std::deque<BrokerMessage> queue;
};

// A connected client id: a newer client with the same id kicks the older one and waits until
// it has stored its session.
struct LiveClient {
    std::atomic<bool> kicked{false};
    Notify wake;  // the session's one wake-up: a packet, a message, the end of its link, a kick
    Notify done;
};

enum class Cap : std::uint8_t { Retained, LastPayloads, StoredSessions, Queue, Bytes, Count };

std::string_view cap_text(Cap c) {
    switch (c) {
        case Cap::Retained: return "retained messages: 100000 topics held, further ones are not kept";
        case Cap::LastPayloads: return "last payloads: 100000 topics held, further ones are not kept";
        case Cap::StoredSessions: return "stored sessions: 1000 held, further ones are not kept";
        case Cap::Queue: return "stored session queue: 10000 messages held, the oldest are dropped";
        case Cap::Bytes: return "kept payloads: 256 MiB held, further ones are not kept";
        default: return "";
    }
}

bool equal_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::uint8_t bad_filter_code(MqttVersion v) { return v == MqttVersion::V5 ? 0x8F : 0x80; }

}  // namespace

struct MqttBrokerServer::State {
    explicit State(RequestLogPtr l) : channel(kChannelSlots), log(std::move(l)) {}

    std::vector<TopicBinding> bindings;
    std::optional<std::pair<std::string, std::string>> credentials;
    bool allow_anonymous = true;
    PayloadFormat format = PayloadFormat::Json;
    std::optional<tls::ServerTls> tls;
    Broadcast<BrokerMessage> channel;
    RequestLogPtr log;

    std::mutex retained_mutex;
    std::unordered_map<std::string, BrokerMessage> retained;
    std::mutex sessions_mutex;
    std::unordered_map<std::string, StoredSession> sessions;
    std::mutex last_mutex;
    std::unordered_map<std::string, Bytes> last;
    std::mutex live_mutex;
    std::unordered_map<std::string, std::shared_ptr<LiveClient>> live;

    std::atomic<std::uint64_t> seq{0};
    std::atomic<std::uint64_t> assigned_ids{0};
    std::atomic<std::size_t> clients{0};
    // The broadcast position (sequence number of the last message taken) of every session that
    // listens, so that a publisher can give a subscriber that falls behind a chance to catch up.
    std::mutex listeners_mutex;
    std::unordered_set<const std::atomic<std::uint64_t>*> listeners;
    std::atomic<std::int64_t> kept_bytes{0};
    std::array<std::atomic<bool>, static_cast<std::size_t>(Cap::Count)> cap_noted{};

    // Takes room for `n` more kept bytes; false (nothing taken) past the cap.
    bool keep_bytes(std::int64_t n) {
        if (n <= 0) {
            kept_bytes.fetch_add(n);
            return true;
        }
        std::int64_t old = kept_bytes.load();
        do {
            if (old + n > kMaxKeptBytes) return false;
        } while (!kept_bytes.compare_exchange_weak(old, old + n));
        return true;
    }
    // One request-log row per cap, the first time it is reached.
    void note_cap(Cap c) {
        if (cap_noted[static_cast<std::size_t>(c)].exchange(true)) return;
        request_log_push(*log, {"Error", std::string(cap_text(c))});
    }
    void publish(std::string_view topic, std::span<const std::uint8_t> payload, std::uint8_t qos, bool retain);
    // How far the slowest listener that can still catch up (within the channel's slots) is behind.
    std::uint64_t worst_recoverable_lag() {
        const std::uint64_t now = seq.load();
        std::uint64_t worst = 0;
        std::lock_guard lock(listeners_mutex);
        for (const auto* p : listeners) {
            const std::uint64_t lag = now - std::min(now, p->load(std::memory_order_relaxed));
            if (lag <= kChannelSlots) worst = std::max(worst, lag);
        }
        return worst;
    }
};

void MqttBrokerServer::State::publish(std::string_view topic, std::span<const std::uint8_t> payload, std::uint8_t qos,
                                      bool retain) {
    BrokerMessage m{std::make_shared<const std::string>(topic),
                    std::make_shared<const Bytes>(payload.begin(), payload.end()), qos, seq.fetch_add(1) + 1};
    const auto size = static_cast<std::int64_t>(payload.size());
    std::vector<Cap> reached;
    if (retain) {
        std::lock_guard lock(retained_mutex);
        auto it = retained.find(*m.topic);
        if (payload.empty()) {
            if (it != retained.end()) {
                keep_bytes(-static_cast<std::int64_t>(it->second.payload->size()));
                retained.erase(it);
            }
        } else if (it != retained.end()) {
            const auto old = static_cast<std::int64_t>(it->second.payload->size());
            if (keep_bytes(size - old)) it->second = m;
            else reached.push_back(Cap::Bytes);
        } else if (retained.size() >= kMaxTopics) {
            reached.push_back(Cap::Retained);
        } else if (!keep_bytes(size)) {
            reached.push_back(Cap::Bytes);
        } else {
            retained.emplace(*m.topic, m);
        }
    }
    {
        std::lock_guard lock(last_mutex);
        auto it = last.find(*m.topic);
        if (it != last.end()) {
            if (keep_bytes(size - static_cast<std::int64_t>(it->second.size()))) it->second.assign(payload.begin(), payload.end());
            else reached.push_back(Cap::Bytes);
        } else if (last.size() >= kMaxTopics) {
            reached.push_back(Cap::LastPayloads);
        } else if (!keep_bytes(size)) {
            reached.push_back(Cap::Bytes);
        } else {
            last.emplace(*m.topic, Bytes(payload.begin(), payload.end()));
        }
    }
    if (qos != 0) {
        std::lock_guard lock(sessions_mutex);
        for (auto& [id, s] : sessions) {
            const bool wanted = std::ranges::any_of(
                s.subscriptions, [&](const BrokerSubscription& b) { return topic_matches(b.filter, *m.topic); });
            if (!wanted) continue;
            if (s.queue.size() >= kMaxQueued) {
                keep_bytes(-static_cast<std::int64_t>(s.queue.front().payload->size()));
                s.queue.pop_front();
                reached.push_back(Cap::Queue);
            }
            if (keep_bytes(size)) s.queue.push_back(m);
            else reached.push_back(Cap::Bytes);
        }
    }
    channel.send(std::move(m));
    for (Cap c : reached) note_cap(c);
}

SessionResult<std::shared_ptr<MqttBrokerServer>> MqttBrokerServer::create(const IoConfig& config, RequestLogPtr log) {
    auto st = std::make_shared<State>(log ? std::move(log) : request_log_new());
    const std::string user = setting_str_or(config.settings, "username", "");
    const std::string pass = setting_str_or(config.settings, "password", "");
    if (!user.empty()) st->credentials.emplace(user, pass);
    st->bindings = topic_bindings(config.variables);
    st->format = parse_payload_format(setting_str_or(config.settings, "payloadFormat", ""));
    st->allow_anonymous = setting_bool_or(config.settings, "allowAnonymous", true);
    if (config.comm_type == CommType::TcpServer && setting_bool_or(config.settings, "tls", false)) {
        auto server = tls::server_tls_from_settings(config.settings);
        if (!server) return fail(tls_session_error(server.error()));
        st->tls = std::move(*server);
    }
    return std::make_shared<MqttBrokerServer>(std::move(st));
}

void MqttBrokerServer::publish(std::string_view topic, std::span<const std::uint8_t> payload, std::uint8_t qos,
                               bool retain) {
    state_->publish(topic, payload, qos, retain);
}

std::size_t MqttBrokerServer::retained_count() const {
    std::lock_guard lock(state_->retained_mutex);
    return state_->retained.size();
}

std::size_t MqttBrokerServer::stored_session_count() const {
    std::lock_guard lock(state_->sessions_mutex);
    return state_->sessions.size();
}

std::vector<ValueUpdate> MqttBrokerServer::read_values() {
    std::vector<ValueUpdate> out;
    out.reserve(state_->bindings.size());
    std::lock_guard lock(state_->last_mutex);
    for (const TopicBinding& b : state_->bindings) {
        ValueUpdate v;
        v.name = b.name;
        auto it = state_->last.find(b.topic);
        if (it != state_->last.end()) v.value = decode_payload(state_->format, it->second, b.path, b.type_name);
        out.push_back(std::move(v));
    }
    return out;
}

SessionResult<void> MqttBrokerServer::write_value(const WriteRequest& write) {
    auto it = std::ranges::find_if(state_->bindings, [&](const TopicBinding& b) { return b.name == write.name; });
    if (it == state_->bindings.end() || it->topic.empty()) return {};
    auto payload = encode_payload(state_->format, write.value, it->type_name);
    if (!payload) return fail_message(fmt::format("cannot encode write for '{}'", write.name));
    state_->publish(it->topic, *payload, 0, true);
    return {};
}

// ---------------------------------------------------------------------------------------------
// One client's session.

namespace {

// How much a session lets pile up between its reader, its broadcast listener and its loop.
constexpr std::size_t kInboxSlots = 256;
// Packets a session handles before it lets the other sessions run.
constexpr std::size_t kPacketsPerTurn = 4;
// Turns a publisher gives a subscriber that falls behind, at most, before it routes more.
constexpr int kCatchUpTurns = 64;
// Outgoing packets are gathered and written together; past this much they go out at once.
constexpr std::size_t kFlushBytes = 64 * 1024;

// A client's session is three coroutines on one strand. The link serves one operation at a
// time (a write waits for a running read), so the reader is the only one that reads: it turns
// the bytes into packets and hands them to the loop, and steps aside, by cancelling its read
// (which keeps every byte), whenever the loop has something to write. The listener takes what
// the broadcast carries and hands it over the same way. The loop itself only ever waits on its
// one wake-up, which both of them ring.
class ClientSession {
public:
    ClientSession(std::shared_ptr<MqttBrokerServer::State> st, CommPtr link, bool quiet)
        : st_(std::move(st)), link_(std::move(link)), quiet_(quiet), live_(std::make_shared<LiveClient>()) {}

    Task<void> run();
    ~ClientSession() { stop_listening(); }

private:
    using State = MqttBrokerServer::State;
    using RecvResult = Broadcast<BrokerMessage>::RecvResult;

    Task<bool> open_tls(Clock::time_point deadline);
    Task<std::optional<Connect>> read_connect(Clock::time_point deadline);
    bool admitted(const Connect& c) const;
    // Adds a packet to what goes out next; false when it has no encoding.
    bool queue(const MqttPacket& packet);
    // Writes what was queued; false when the link failed.
    Task<bool> flush();
    Task<bool> send(const MqttPacket& packet);
    Task<bool> deliver(const BrokerMessage& m, bool retained, std::uint8_t qos_cap);
    // The three coroutines of a running session; the loop returns when the session ends, the
    // other two never do (they are cancelled with it).
    Task<void> main_loop();
    Task<void> read_loop();
    Task<void> listen_loop();
    void reader_ended();
    void start_listening();
    void stop_listening();
    Task<void> park();
    Task<bool> on_broadcast(RecvResult got);
    // false: the session ends.
    Task<bool> handle(const MqttPacket& packet);
    Task<bool> on_subscribe(const Subscribe& s);
    void log_publish(const Publish& p);
    void leave_live_table();
    Task<void> finish();

    std::shared_ptr<State> st_;
    CommPtr link_;
    bool quiet_;
    Connect connect_;
    Bytes rx_;
    Bytes out_;
    std::array<std::uint8_t, kReadChunk> buf_{};
    Broadcast<BrokerMessage>::Receiver receiver_;
    // A session listens to the broadcast only once it has a subscription: one that only
    // publishes never spends a turn on other clients' messages.
    bool listening_ = false;
    Notify listening_started_;
    std::atomic<std::uint64_t> position_{0};
    // Always there; entered in the table of connected ids only for a client with an id.
    std::shared_ptr<LiveClient> live_;

    // Hand-over from the reader and the listener to the loop.
    std::mutex inbox_mutex_;
    std::deque<MqttPacket> packets_;
    std::deque<RecvResult> messages_;
    bool read_ended_ = false;
    Notify packet_room_;
    Notify message_room_;
    // The loop's claim on the link: the reader waits while it is held.
    int writers_ = 0;
    Notify want_link_;
    Notify link_free_;
    Notify never_;

    std::vector<BrokerSubscription> subs_;
    std::uint16_t last_id_ = 0;
    std::unordered_set<std::uint64_t> queued_seqs_;
    std::uint64_t queued_max_ = 0;
    std::unordered_set<std::uint16_t> awaiting_pubrel_;
    Clock::time_point keep_alive_deadline_ = Clock::time_point::max();
    bool clean_disconnect_ = false;
    bool counted_ = false;
    bool published_ = false;  // in this turn of the loop
};

void ClientSession::start_listening() {
    if (listening_) return;
    receiver_ = st_->channel.subscribe();
    position_.store(st_->seq.load());
    {
        std::lock_guard lock(st_->listeners_mutex);
        st_->listeners.insert(&position_);
    }
    listening_ = true;
    listening_started_.notify_one();
}

void ClientSession::stop_listening() {
    std::lock_guard lock(st_->listeners_mutex);
    st_->listeners.erase(&position_);
}

Task<bool> ClientSession::open_tls(Clock::time_point deadline) {
    auto conn = tls::TlsConnection::server(*st_->tls);
    if (!conn) {
        request_log_push(*st_->log, {"Error", fmt::format("TLS: {}", tls::tls_link_error_text(conn.error()))});
        co_return false;
    }
    auto shaken = co_await with_timeout(tls::TlsComm::handshake(std::move(link_), std::move(*conn)),
                                        std::max<Duration>(deadline - Clock::now(), Duration::zero()));
    if (!shaken) {
        request_log_push(*st_->log, {"Error", "TLS: no handshake within 10 s"});
        co_return false;
    }
    if (!*shaken) {
        request_log_push(*st_->log, {"Error", fmt::format("TLS: {}", tls::tls_link_error_text(shaken->error()))});
        co_return false;
    }
    link_ = CommPtr(std::move(**shaken));
    co_return true;
}

Task<std::optional<Connect>> ClientSession::read_connect(Clock::time_point deadline) {
    for (;;) {
        auto decoded = MqttPacket::decode(rx_, MqttVersion::V3_1_1, kMaxPacket);
        if (!decoded) co_return std::nullopt;
        if (*decoded) {
            const Connect* c = (*decoded)->packet.get<Connect>();
            if (!c) co_return std::nullopt;
            Connect out = *c;
            rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>((*decoded)->consumed));
            co_return out;
        }
        const auto left = deadline - Clock::now();
        if (left <= Duration::zero()) co_return std::nullopt;
        auto got = co_await with_timeout(link_->read(buf_), left);
        if (!got || !*got || **got == 0) co_return std::nullopt;
        rx_.insert(rx_.end(), buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(**got));
    }
}

bool ClientSession::admitted(const Connect& c) const {
    if (quiet_) return true;
    if (st_->credentials) {
        // Both compared in full whatever the first gives, so the time says nothing.
        const bool user = c.username && equal_secret(*c.username, st_->credentials->first);
        const bool pass = c.password && equal_secret(*c.password, st_->credentials->second);
        return user && pass;
    }
    // Without a configured user a claimed name proves nothing: anonymous or no one.
    return st_->allow_anonymous;
}

bool ClientSession::queue(const MqttPacket& packet) {
    auto bytes = MqttPacket::encode(packet, connect_.version);
    if (!bytes) return false;
    out_.insert(out_.end(), bytes->begin(), bytes->end());
    return true;
}

Task<bool> ClientSession::flush() {
    if (out_.empty()) co_return link_->is_connected();
    Bytes bytes;
    bytes.swap(out_);
    // The reader gives the link up (its read is cancelled, keeping every byte) until this
    // write is through.
    ++writers_;
    want_link_.notify_one();
    auto written = co_await link_->write(bytes);
    if (--writers_ == 0) link_free_.notify_one();
    co_return written.has_value() && link_->is_connected();
}

Task<bool> ClientSession::send(const MqttPacket& packet) {
    if (!queue(packet)) co_return false;
    const bool ok = co_await flush();
    co_return ok;
}

Task<bool> ClientSession::deliver(const BrokerMessage& m, bool retained, std::uint8_t qos_cap) {
    Publish p;
    if (!retained) {
        int best = -1;
        for (const auto& s : subs_) {
            if (topic_matches(s.filter, *m.topic)) best = std::max<int>(best, s.qos);
        }
        if (best < 0) co_return true;
        qos_cap = static_cast<std::uint8_t>(best);
    }
    p.qos = std::min(m.qos, qos_cap);
    if (p.qos > 0) {
        last_id_ = next_packet_id(last_id_);
        p.packet_id = last_id_;
    }
    p.topic = *m.topic;
    p.payload = *m.payload;
    p.retain = retained;
    const MqttPacket packet_out(std::move(p));
    if (!queue(packet_out)) co_return false;
    if (out_.size() < kFlushBytes) co_return true;
    const bool ok = co_await flush();
    co_return ok;
}

Task<bool> ClientSession::on_subscribe(const Subscribe& s) {
    Suback ack;
    ack.packet_id = s.packet_id;
    std::vector<Subscription> granted;
    for (const Subscription& want : s.subscriptions) {
        if (!is_valid_topic_filter(want.filter)) {
            ack.return_codes.push_back(bad_filter_code(connect_.version));
            continue;
        }
        std::erase_if(subs_, [&](const BrokerSubscription& b) { return b.filter == want.filter; });
        if (subs_.size() >= kMaxSubscriptions) {
            ack.return_codes.push_back(connect_.version == MqttVersion::V5 ? 0x97 : 0x80);
            continue;
        }
        subs_.push_back(BrokerSubscription{want.filter, want.qos});
        ack.return_codes.push_back(want.qos);
        granted.push_back(want);
    }
    if (!granted.empty()) start_listening();
    const MqttPacket packet_out(std::move(ack));
    if (!queue(packet_out)) co_return false;
    std::vector<BrokerMessage> retained;
    {
        std::lock_guard lock(st_->retained_mutex);
        retained.reserve(st_->retained.size());
        for (const auto& [topic, m] : st_->retained) retained.push_back(m);
    }
    for (const Subscription& g : granted) {
        for (const BrokerMessage& m : retained) {
            if (!topic_matches(g.filter, *m.topic)) continue;
            const bool sent = co_await deliver(m, true, g.qos);
            if (!sent) co_return false;
        }
    }
    co_return true;
}

void ClientSession::log_publish(const Publish& p) {
    if (quiet_) return;
    st_->log->requests.fetch_add(1);
    request_log_push(*st_->log, {"Topic", p.topic, "QoS", std::to_string(p.qos), "Bytes", std::to_string(p.payload.size())});
}

Task<bool> ClientSession::handle(const MqttPacket& packet) {
    switch (packet.type()) {
        case 1: co_return false;  // a second CONNECT
        case 8: {
            const Subscribe& s = *packet.get<Subscribe>();
            if (std::ranges::any_of(s.subscriptions, [](const Subscription& x) { return x.qos > 2; })) co_return false;
            const bool ok = co_await on_subscribe(s);
            co_return ok;
        }
        case 10: {
            const Unsubscribe& u = *packet.get<Unsubscribe>();
            std::erase_if(subs_, [&](const BrokerSubscription& b) {
                return std::ranges::find(u.topics, b.filter) != u.topics.end();
            });
            const MqttPacket packet_out(Unsuback{u.packet_id});
            co_return queue(packet_out);
        }
        case 3: {
            const Publish& p = *packet.get<Publish>();
            if (p.qos > 2 || p.topic.find_first_of("+#") != std::string::npos) co_return false;
            const std::uint16_t id = p.packet_id.value_or(0);
            // A resent QoS 2 message whose release is still awaited was published already.
            const bool again = p.qos == 2 && !awaiting_pubrel_.insert(id).second;
            // Routed before it is acknowledged: a client that holds the PUBACK (or PUBREC) may
            // count on the broker holding the message, e.g. a retained one for a subscriber it
            // starts next.
            if (!again) {
                st_->publish(p.topic, p.payload, p.qos, p.retain);
                log_publish(p);
                published_ = true;
            }
            if (p.qos == 1) {
                const MqttPacket packet_out(Puback{id, 0});
                co_return queue(packet_out);
            }
            if (p.qos == 2) {
                const MqttPacket packet_out(Pubrec{id, 0});
                co_return queue(packet_out);
            }
            co_return true;
        }
        case 5: {
            const MqttPacket packet_out(Pubrel{packet.get<Pubrec>()->packet_id});
            co_return queue(packet_out);
        }
        case 6: {
            const std::uint16_t id = packet.get<Pubrel>()->packet_id;
            awaiting_pubrel_.erase(id);
            const MqttPacket packet_out(Pubcomp{id, 0});
            co_return queue(packet_out);
        }
        case 12: {
            const MqttPacket packet_out(Pingresp{});
            co_return queue(packet_out);
        }
        case 14:
            // 0x04: "disconnect with will message".
            clean_disconnect_ = !(connect_.version == MqttVersion::V5 && packet.get<Disconnect>()->reason == 0x04);
            co_return false;
        default: co_return true;
    }
}

// false: the session ends (a closed channel or a failed send).
Task<bool> ClientSession::on_broadcast(RecvResult got) {
    if (std::holds_alternative<Closed>(got)) co_return false;
    if (const Lagged* lag = std::get_if<Lagged>(&got)) {
        if (!quiet_) request_log_push(*st_->log, {"Error", fmt::format("lost {} messages", lag->missed)});
        co_return true;
    }
    const BrokerMessage& m = std::get<BrokerMessage>(got);
    position_.store(m.seq, std::memory_order_relaxed);
    if (!queued_seqs_.empty()) {
        // Published while the stored session was being taken: already delivered from it.
        if (queued_seqs_.contains(m.seq)) co_return true;
        if (m.seq > queued_max_) queued_seqs_.clear();
    }
    const bool ok = co_await deliver(m, false, 2);
    co_return ok;
}

Task<void> ClientSession::park() {
    for (;;) co_await never_.wait();
}

void ClientSession::reader_ended() {
    {
        std::lock_guard lock(inbox_mutex_);
        read_ended_ = true;
    }
    live_->wake.notify_one();
}

Task<void> ClientSession::read_loop() {
    namespace asio = boost::asio;
    const auto ex = co_await asio::this_coro::executor;
    const Duration limit = std::chrono::milliseconds(std::int64_t{connect_.keep_alive} * 1500);
    for (;;) {
        for (;;) {
            auto decoded = MqttPacket::decode(rx_, connect_.version, kMaxPacket);
            if (!decoded) {
                reader_ended();
                co_await park();
            }
            if (!*decoded) break;
            const std::size_t used = (*decoded)->consumed;
            {
                std::lock_guard lock(inbox_mutex_);
                packets_.push_back(std::move((*decoded)->packet));
            }
            rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(used));
            live_->wake.notify_one();
            for (;;) {
                {
                    std::lock_guard lock(inbox_mutex_);
                    if (packets_.size() < kInboxSlots) break;
                }
                co_await packet_room_.wait();
            }
        }
        while (writers_ > 0) co_await link_free_.wait();
        if (keep_alive_deadline_ <= Clock::now()) {
            reader_ended();
            co_await park();
        }
        // The read, the loop's claim on the link and the keep-alive deadline race; the read's
        // outcome is taken whichever won, so bytes that came as it was cancelled are kept.
        asio::steady_timer timer(ex, keep_alive_deadline_);
        auto [order, read_error, got, claim_error, timer_ec] =
            co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, link_->read(buf_), asio::deferred),
                                                             asio::co_spawn(ex, want_link_.wait(), asio::deferred),
                                                             timer.async_wait(asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)claim_error;
        if (read_error) {
            if (!is_cancellation(read_error)) std::rethrow_exception(read_error);
            if (order[0] == 2 && !timer_ec) {
                reader_ended();
                co_await park();
            }
            continue;  // the loop writes; the read starts again once it is through
        }
        if (!got || *got == 0) {
            reader_ended();
            co_await park();
        }
        rx_.insert(rx_.end(), buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(*got));
        if (limit > Duration::zero()) keep_alive_deadline_ = Clock::now() + limit;
    }
}

Task<void> ClientSession::listen_loop() {
    while (!listening_) co_await listening_started_.wait();
    for (;;) {
        RecvResult first = co_await receiver_.recv();
        bool closed = std::holds_alternative<Closed>(first);
        {
            std::lock_guard lock(inbox_mutex_);
            messages_.push_back(std::move(first));
            while (!closed && messages_.size() < kInboxSlots) {
                auto more = receiver_.try_recv();
                if (!more) break;
                closed = std::holds_alternative<Closed>(*more);
                messages_.push_back(std::move(*more));
            }
        }
        live_->wake.notify_one();
        if (closed) co_await park();
        for (;;) {
            {
                std::lock_guard lock(inbox_mutex_);
                if (messages_.size() < kInboxSlots) break;
            }
            co_await message_room_.wait();
        }
    }
}

Task<void> ClientSession::main_loop() {
    namespace asio = boost::asio;
    for (;;) {
        if (live_->kicked.load()) co_return;
        std::vector<MqttPacket> packets;
        std::deque<RecvResult> messages;
        bool ended = false;
        bool more = false;
        {
            std::lock_guard lock(inbox_mutex_);
            const std::size_t take = std::min(packets_.size(), kPacketsPerTurn);
            for (std::size_t i = 0; i < take; ++i) {
                packets.push_back(std::move(packets_.front()));
                packets_.pop_front();
            }
            more = !packets_.empty();
            messages.swap(messages_);
            ended = read_ended_ && packets_.empty();
        }
        if (!packets.empty()) packet_room_.notify_one();
        if (!messages.empty()) message_room_.notify_one();
        for (const MqttPacket& packet : packets) {
            const bool go_on = co_await handle(packet);
            if (!go_on) {
                co_await flush();
                co_return;
            }
        }
        for (RecvResult& got : messages) {
            const bool go_on = co_await on_broadcast(std::move(got));
            if (!go_on) co_return;
        }
        // Whatever else the broadcast holds goes out in the same write (the listener shares the
        // strand and finds it taken); so does our own message after its PUBACK.
        bool drained = false;
        for (std::size_t i = 0; listening_ && i < kChannelSlots; ++i) {
            auto ready = receiver_.try_recv();
            if (!ready) break;
            drained = true;
            const bool go_on = co_await on_broadcast(std::move(*ready));
            if (!go_on) co_return;
        }
        const bool sent = co_await flush();
        if (!sent || ended) co_return;
        if (std::exchange(published_, false)) {
            // A subscriber more than a quarter of the channel behind (but not yet past saving) gets some
            // turns before this client routes more; one that stays stuck loses messages instead
            // of holding every publisher up.
            for (int i = 0; i < kCatchUpTurns && st_->worst_recoverable_lag() > kChannelSlots / 4; ++i) {
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
        }
        if (more) {
            // A busy publisher lets the other sessions (its subscribers among them) take their
            // turn before it routes more.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            continue;
        }
        if (packets.empty() && messages.empty() && !drained) co_await live_->wake.wait();
    }
}

void ClientSession::leave_live_table() {
    if (!connect_.client_id.empty()) {
        std::lock_guard lock(st_->live_mutex);
        auto it = st_->live.find(connect_.client_id);
        if (it != st_->live.end() && it->second == live_) st_->live.erase(it);
    }
    live_->done.notify_one();
}

Task<void> ClientSession::finish() {
    if (!clean_disconnect_ && connect_.will) {
        const MqttWill& w = *connect_.will;
        st_->publish(w.topic, w.payload, w.qos, w.retain);
    }
    if (!connect_.clean_session && !connect_.client_id.empty()) {
        StoredSession s;
        s.subscriptions = subs_;
        bool full = false;
        {
            std::lock_guard lock(st_->sessions_mutex);
            auto it = st_->sessions.find(connect_.client_id);
            if (it != st_->sessions.end()) {
                for (const auto& m : it->second.queue) st_->keep_bytes(-static_cast<std::int64_t>(m.payload->size()));
                it->second = std::move(s);
            } else if (st_->sessions.size() >= kMaxStoredSessions) {
                full = true;
            } else {
                st_->sessions.emplace(connect_.client_id, std::move(s));
            }
        }
        if (full) st_->note_cap(Cap::StoredSessions);
    }
    if (counted_) st_->clients.fetch_sub(1);
    leave_live_table();
    receiver_ = {};
    co_await link_->shutdown();
}

Task<void> ClientSession::run() {
    const auto connect_deadline = Clock::now() + kConnectWait;
    if (st_->tls && !quiet_) {
        const bool shaken = co_await open_tls(connect_deadline);
        if (!shaken) co_return;
    }
    auto connect = co_await read_connect(connect_deadline);
    if (!connect) {
        co_await link_->shutdown();
        co_return;
    }
    connect_ = std::move(*connect);
    const bool v5 = connect_.version == MqttVersion::V5;
    if (!admitted(connect_)) {
        const MqttPacket packet_out(Connack{false, static_cast<std::uint8_t>(v5 ? 0x87 : 5)});
        co_await send(packet_out);
        co_await link_->shutdown();
        co_return;
    }
    if (!quiet_) {
        if (st_->clients.fetch_add(1) >= kMaxClients) {
            st_->clients.fetch_sub(1);
            // 3 "server unavailable"; 0x89 "server busy".
            const MqttPacket packet_out(Connack{false, static_cast<std::uint8_t>(v5 ? 0x89 : 3)});
            co_await send(packet_out);
            co_await link_->shutdown();
            co_return;
        }
        counted_ = true;
    }

    const std::string& id = connect_.client_id;
    if (!id.empty()) {
        std::shared_ptr<LiveClient> older;
        {
            std::lock_guard lock(st_->live_mutex);
            auto& slot = st_->live[id];
            older = std::exchange(slot, live_);
        }
        if (older) {
            // The older session ends as on a lost link and stores its session first.
            older->kicked.store(true);
            older->wake.notify_one();
            co_await run_with_timeout(older->done.wait(), std::chrono::seconds(5));
        }
    }

    // Listening starts before the stored session is taken, so nothing published in between is
    // lost; what arrives twice is dropped by its sequence number.
    receiver_ = st_->channel.subscribe();
    std::deque<BrokerMessage> queue;
    bool present = false;
    std::optional<StoredSession> taken;
    if (!id.empty()) {
        std::lock_guard lock(st_->sessions_mutex);
        auto node = st_->sessions.extract(id);
        if (!node.empty()) {
            for (const auto& m : node.mapped().queue) st_->keep_bytes(-static_cast<std::int64_t>(m.payload->size()));
            if (!connect_.clean_session) taken = std::move(node.mapped());
        }
    }
    if (taken) {
        present = true;
        subs_ = taken->subscriptions;
        queue = taken->queue;
    }
    if (subs_.empty()) {
        receiver_ = {};
    } else {
        listening_ = true;
        position_.store(st_->seq.load());
        std::lock_guard lock(st_->listeners_mutex);
        st_->listeners.insert(&position_);
    }
    Connack ack{present, 0, std::nullopt};
    // A 5.0 client that came without an id must be given one (the stored sessions still never
    // see it: the session stays the id-less one it asked for).
    if (v5 && id.empty()) ack.assigned_client_id = fmt::format("wirebench-auto-{}", st_->assigned_ids.fetch_add(1) + 1);
    const MqttPacket packet_out(std::move(ack));
    const bool acked = co_await send(packet_out);
    if (!acked) {
        if (taken) {
            std::lock_guard lock(st_->sessions_mutex);
            st_->sessions.try_emplace(id, std::move(*taken));
        }
        if (counted_) st_->clients.fetch_sub(1);
        leave_live_table();
        co_await link_->shutdown();
        co_return;
    }
    taken.reset();
    for (const BrokerMessage& m : queue) {
        queued_seqs_.insert(m.seq);
        queued_max_ = std::max(queued_max_, m.seq);
    }
    bool delivered = true;
    for (const BrokerMessage& m : queue) {
        delivered = co_await deliver(m, false, 2);
        if (!delivered) break;
    }
    queue.clear();
    if (delivered) delivered = co_await flush();
    if (connect_.keep_alive != 0) {
        keep_alive_deadline_ = Clock::now() + std::chrono::milliseconds(std::int64_t{connect_.keep_alive} * 1500);
    }
    if (delivered) {
        // The loop ends the session; the reader and the listener only end by being cancelled
        // with it (or by a fault, which is passed on).
        namespace asio = boost::asio;
        const auto ex = co_await asio::this_coro::executor;
        auto [order, loop_error, read_error, listen_error] =
            co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, main_loop(), asio::deferred),
                                                             asio::co_spawn(ex, read_loop(), asio::deferred),
                                                             asio::co_spawn(ex, listen_loop(), asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)order;
        for (const std::exception_ptr& e : {read_error, listen_error}) {
            if (e && !is_cancellation(e)) std::rethrow_exception(e);
        }
        if (loop_error) std::rethrow_exception(loop_error);
    }
    co_await finish();
}

}  // namespace

Task<void> MqttBrokerServer::serve(CommPtr link, bool quiet) {
    // The session's coroutines share its state without locks of their own: one strand.
    auto session = std::make_unique<ClientSession>(state_, std::move(link), quiet);
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    co_await boost::asio::co_spawn(strand, session->run(), boost::asio::use_awaitable);
}

}  // namespace wb::io::mqtt
