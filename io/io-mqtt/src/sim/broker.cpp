#include "wirebench/io/mqtt/broker.hpp"

#include "wirebench/core/async.hpp"
#include "wirebench/core/settings.hpp"
#include "wirebench/io/mqtt/mqtt_browse.hpp"
#include "wirebench/io/mqtt/mqtt_packet.hpp"
#include "wirebench/io/mqtt/mqtt_tls.hpp"
#include "wirebench/io/mqtt/system_mqtt.hpp"
#include "wirebench/tls/settings.hpp"
#include "wirebench/tls/tls_comm.hpp"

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
constexpr Duration kDeliverySlice = std::chrono::milliseconds(10);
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
    std::atomic<std::size_t> clients{0};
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

class ClientSession {
public:
    ClientSession(std::shared_ptr<MqttBrokerServer::State> st, CommPtr link, bool quiet)
        : st_(std::move(st)), link_(std::move(link)), quiet_(quiet) {}

    Task<void> run();

private:
    using State = MqttBrokerServer::State;

    Task<bool> open_tls(Clock::time_point deadline);
    Task<std::optional<Connect>> read_connect(Clock::time_point deadline);
    bool admitted(const Connect& c) const;
    Task<bool> send(const MqttPacket& packet);
    Task<bool> deliver(const BrokerMessage& m, bool retained, std::uint8_t qos_cap);
    // The packet loop; returns when the session ends.
    Task<void> main_loop();
    Task<bool> on_broadcast(Broadcast<BrokerMessage>::RecvResult got);
    // false: the session ends.
    Task<bool> handle(const MqttPacket& packet);
    Task<bool> on_subscribe(const Subscribe& s);
    void log_publish(const Publish& p);
    Task<void> finish();

    std::shared_ptr<State> st_;
    CommPtr link_;
    bool quiet_;
    AsyncMutex write_mutex_;
    Connect connect_;
    Bytes rx_;
    std::array<std::uint8_t, kReadChunk> buf_{};
    Broadcast<BrokerMessage>::Receiver receiver_;
    std::shared_ptr<LiveClient> live_;

    std::mutex subs_mutex_;  // the reader and the deliverer both use these
    std::vector<BrokerSubscription> subs_;
    std::uint16_t last_id_ = 0;

    std::unordered_set<std::uint64_t> queued_seqs_;
    std::uint64_t queued_max_ = 0;
    std::unordered_set<std::uint16_t> awaiting_pubrel_;
    std::atomic<std::int64_t> deadline_ns_{0};
    bool clean_disconnect_ = false;
    bool counted_ = false;
};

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

Task<bool> ClientSession::send(const MqttPacket& packet) {
    auto bytes = MqttPacket::encode(packet, connect_.version);
    if (!bytes) co_return false;
    auto guard = co_await write_mutex_.lock();
    auto written = co_await link_->write(*bytes);
    co_return written.has_value() && link_->is_connected();
}

Task<bool> ClientSession::deliver(const BrokerMessage& m, bool retained, std::uint8_t qos_cap) {
    Publish p;
    {
        std::lock_guard lock(subs_mutex_);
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
    }
    p.topic = *m.topic;
    p.payload = *m.payload;
    p.retain = retained;
    const MqttPacket packet_out(std::move(p));
    const bool ok = co_await send(packet_out);
    co_return ok;
}

Task<bool> ClientSession::on_subscribe(const Subscribe& s) {
    Suback ack;
    ack.packet_id = s.packet_id;
    std::vector<Subscription> granted;
    {
        std::lock_guard lock(subs_mutex_);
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
    }
    const MqttPacket packet_out(std::move(ack));
    const bool acked = co_await send(packet_out);
    if (!acked) co_return false;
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
            {
                std::lock_guard lock(subs_mutex_);
                std::erase_if(subs_, [&](const BrokerSubscription& b) {
                    return std::ranges::find(u.topics, b.filter) != u.topics.end();
                });
            }
            const MqttPacket packet_out(Unsuback{u.packet_id});
            const bool ok = co_await send(packet_out);
            co_return ok;
        }
        case 3: {
            const Publish& p = *packet.get<Publish>();
            if (p.qos > 2 || p.topic.find_first_of("+#") != std::string::npos) co_return false;
            const std::uint16_t id = p.packet_id.value_or(0);
            if (p.qos == 1) {
                const MqttPacket packet_out(Puback{id, 0});
                const bool ok = co_await send(packet_out);
                if (!ok) co_return false;
            } else if (p.qos == 2) {
                // A resent QoS 2 message whose release is still awaited was published already.
                const bool again = !awaiting_pubrel_.insert(id).second;
                const MqttPacket packet_out(Pubrec{id, 0});
                const bool ok = co_await send(packet_out);
                if (!ok) co_return false;
                if (again) co_return true;
            }
            st_->publish(p.topic, p.payload, p.qos, p.retain);
            log_publish(p);
            co_return true;
        }
        case 5: {
            const MqttPacket packet_out(Pubrel{packet.get<Pubrec>()->packet_id});
            const bool ok = co_await send(packet_out);
            co_return ok;
        }
        case 6: {
            const std::uint16_t id = packet.get<Pubrel>()->packet_id;
            awaiting_pubrel_.erase(id);
            const MqttPacket packet_out(Pubcomp{id, 0});
            const bool ok = co_await send(packet_out);
            co_return ok;
        }
        case 12: {
            const MqttPacket packet_out(Pingresp{});
            const bool ok = co_await send(packet_out);
            co_return ok;
        }
        case 14:
            // 0x04: "disconnect with will message".
            clean_disconnect_ = !(connect_.version == MqttVersion::V5 && packet.get<Disconnect>()->reason == 0x04);
            co_return false;
        default: co_return true;
    }
}

// false: the session ends (a closed channel or a failed send).
Task<bool> ClientSession::on_broadcast(Broadcast<BrokerMessage>::RecvResult got) {
    if (std::holds_alternative<Closed>(got)) co_return false;
    if (const Lagged* lag = std::get_if<Lagged>(&got)) {
        if (!quiet_) request_log_push(*st_->log, {"Error", fmt::format("lost {} messages", lag->missed)});
        co_return true;
    }
    const BrokerMessage& m = std::get<BrokerMessage>(got);
    if (!queued_seqs_.empty()) {
        // Published while the stored session was being taken: already delivered from it.
        if (queued_seqs_.contains(m.seq)) co_return true;
        if (m.seq > queued_max_) queued_seqs_.clear();
    }
    const bool ok = co_await deliver(m, false, 2);
    co_return ok;
}

Task<void> ClientSession::main_loop() {
    const Duration limit = std::chrono::milliseconds(std::int64_t{connect_.keep_alive} * 1500);
    for (;;) {
        // Whole packets already buffered first, then whatever the channel holds, and only then a
        // short read of the link. The link serves one operation at a time, so a read never runs
        // beside a send.
        for (;;) {
            auto decoded = MqttPacket::decode(rx_, connect_.version, kMaxPacket);
            if (!decoded) co_return;
            if (!*decoded) break;
            const std::size_t used = (*decoded)->consumed;
            MqttPacket packet = std::move((*decoded)->packet);
            rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(used));
            const bool go_on = co_await handle(packet);
            if (!go_on) co_return;
        }
        for (int i = 0; i < 256; ++i) {
            auto ready = receiver_.try_recv();
            if (!ready) break;
            const bool go_on = co_await on_broadcast(std::move(*ready));
            if (!go_on) co_return;
        }
        // A read raced against the channel could finish in the same instant as the channel and
        // have its bytes dropped with the loser; a short bounded read keeps every byte (its
        // result is kept when it completes as the time runs out) and lets the channel in between.
        if (live_ && live_->kicked.load()) co_return;
        if (connect_.keep_alive != 0 && Clock::now().time_since_epoch().count() >= deadline_ns_.load()) co_return;
        auto slice = co_await with_timeout(link_->read(buf_), kDeliverySlice);
        if (!slice) continue;
        const CommResult<std::size_t>& got = *slice;
        if (!got || *got == 0) co_return;
        rx_.insert(rx_.end(), buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(*got));
        if (limit > Duration::zero()) deadline_ns_.store((Clock::now() + limit).time_since_epoch().count());
    }
}

Task<void> ClientSession::finish() {
    if (!clean_disconnect_ && connect_.will) {
        const MqttWill& w = *connect_.will;
        st_->publish(w.topic, w.payload, w.qos, w.retain);
    }
    if (!connect_.clean_session && !connect_.client_id.empty()) {
        StoredSession s;
        {
            std::lock_guard lock(subs_mutex_);
            s.subscriptions = subs_;
        }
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
    if (live_) {
        {
            std::lock_guard lock(st_->live_mutex);
            auto it = st_->live.find(connect_.client_id);
            if (it != st_->live.end() && it->second == live_) st_->live.erase(it);
        }
        live_->done.notify_one();
    }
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
        live_ = std::make_shared<LiveClient>();
        {
            std::lock_guard lock(st_->live_mutex);
            auto& slot = st_->live[id];
            older = std::exchange(slot, live_);
        }
        if (older) {
            // The older session ends as on a lost link and stores its session first.
            older->kicked.store(true);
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
    const MqttPacket packet_out(Connack{present, 0});
    const bool acked = co_await send(packet_out);
    if (!acked) {
        if (taken) {
            std::lock_guard lock(st_->sessions_mutex);
            st_->sessions.try_emplace(id, std::move(*taken));
        }
        if (counted_) st_->clients.fetch_sub(1);
        if (live_) {
            {
                std::lock_guard lock(st_->live_mutex);
                auto it = st_->live.find(id);
                if (it != st_->live.end() && it->second == live_) st_->live.erase(it);
            }
            live_->done.notify_one();
        }
        co_await link_->shutdown();
        co_return;
    }
    taken.reset();
    for (const BrokerMessage& m : queue) {
        queued_seqs_.insert(m.seq);
        queued_max_ = std::max(queued_max_, m.seq);
    }
    for (const BrokerMessage& m : queue) {
        const bool ok = co_await deliver(m, false, 2);
        if (!ok) break;
    }
    queue.clear();
    if (connect_.keep_alive != 0) {
        deadline_ns_.store((Clock::now() + std::chrono::milliseconds(std::int64_t{connect_.keep_alive} * 1500))
                               .time_since_epoch()
                               .count());
    }
    co_await main_loop();
    co_await finish();
}

}  // namespace

Task<void> MqttBrokerServer::serve(CommPtr link, bool quiet) {
    auto session = std::make_unique<ClientSession>(state_, std::move(link), quiet);
    co_await session->run();
}

}  // namespace wb::io::mqtt
