#include "wirebench/io/mqtt/broker.hpp"

#include "wirebench/comm/tcp.hpp"
#include "wirebench/core/async.hpp"
#include "wirebench/core/settings.hpp"
#include "wirebench/io/mqtt/mqtt_browse.hpp"
#include "wirebench/io/mqtt/mqtt_packet.hpp"
#include "wirebench/io/mqtt/mqtt_tls.hpp"
#include "wirebench/io/mqtt/system.hpp"
#include "wirebench/tls/settings.hpp"
#include "wirebench/tls/tls_comm.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/as_tuple.hpp>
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
// Bounds on what clients can make the broker hold.
constexpr std::size_t kMaxPacket = 1024 * 1024;
constexpr Duration kConnectWait = std::chrono::seconds(10);
constexpr std::size_t kMaxClients = kBrokerMaxClients;
constexpr std::size_t kMaxSubscriptions = 10'000;
constexpr std::size_t kMaxTopics = 100'000;
constexpr std::size_t kMaxStoredSessions = 1000;
constexpr std::size_t kMaxQueued = 10'000;
constexpr std::int64_t kMaxKeptBytes = 256LL * 1024 * 1024;
// What one connected subscriber's mailbox holds before publishers wait for room (one message of
// any size always fits into an empty one).
constexpr std::size_t kMailSlots = 1024;
constexpr std::size_t kMailBytes = 1024 * 1024;
// A subscriber that has taken nothing from its mailbox for this long has stopped reading: what
// does not fit for it is dropped instead of holding its publishers up any longer.
constexpr Duration kStallAfter = std::chrono::seconds(2);
// Drops are written to the request log at most this often per subscriber.
constexpr Duration kLostReportEvery = std::chrono::seconds(1);
// Outgoing packets are gathered and written together; past this much they go out at once.
constexpr std::size_t kFlushBytes = 64 * 1024;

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
    Notify wake;  // the session's kick watch
    Notify done;
};

// What the broker holds for one connected subscriber until its session writes it out. A
// publisher that finds it full waits for room, so a subscriber that keeps reading is sent
// everything and the publishers go at its pace; only one that has stopped taking loses messages.
struct Mailbox {
    explicit Mailbox(bool q) : quiet(q) {}

    bool wants(const std::string& topic) const {
        return std::ranges::any_of(filters, [&](const std::string& f) { return topic_matches(f, topic); });
    }
    bool has_room() const { return mail.empty() || (mail.size() < kMailSlots && mail_bytes < kMailBytes); }
    void push(BrokerMessage m) {
        // The subscriber's time to take mail counts from when there is some.
        if (mail.empty()) progress_at = Clock::now();
        mail_bytes += m.payload->size();
        mail.push_back(std::move(m));
    }

    std::mutex mutex;
    std::vector<std::string> filters;  // the session's subscriptions, for routing
    std::deque<BrokerMessage> mail;
    std::size_t mail_bytes = 0;
    detail::WaitList room;  // publishers waiting for room
    Clock::time_point progress_at = Clock::now();  // mail last taken, or first came after a pause
    bool stalled = false;
    bool closed = false;
    std::uint64_t unreported = 0;  // dropped, not yet in the request log
    Clock::time_point last_report{};
    const bool quiet;
    Notify ready;  // the session's writer: mail came, or the session has answers to write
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
    explicit State(RequestLogPtr l) : log(std::move(l)) {}

    std::vector<TopicBinding> bindings;
    std::optional<std::pair<std::string, std::string>> credentials;
    bool allow_anonymous = true;
    PayloadFormat format = PayloadFormat::Json;
    std::optional<tls::ServerTls> tls;
    RequestLogPtr log;

    std::mutex retained_mutex;
    std::unordered_map<std::string, BrokerMessage> retained;
    std::mutex sessions_mutex;
    std::unordered_map<std::string, StoredSession> sessions;
    std::mutex last_mutex;
    std::unordered_map<std::string, Bytes> last;
    std::mutex live_mutex;
    std::unordered_map<std::string, std::shared_ptr<LiveClient>> live;
    // The mailboxes of the connected sessions that subscribe. Taken before a mailbox's own mutex.
    std::mutex mailboxes_mutex;
    std::vector<std::shared_ptr<Mailbox>> mailboxes;

    std::atomic<std::uint64_t> seq{0};
    std::atomic<std::uint64_t> assigned_ids{0};
    std::atomic<std::size_t> clients{0};
    std::atomic<std::uint64_t> dropped{0};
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

    // The retained table, the last payloads and the stored sessions' queues; the message to route.
    BrokerMessage keep(std::string_view topic, std::span<const std::uint8_t> payload, std::uint8_t qos, bool retain);
    // Puts m into every mailbox that wants it and has room; the ones that want it but are full.
    // `own` (the publisher's, if any) is not woken: its session writes the mail with its answers.
    std::vector<std::shared_ptr<Mailbox>> offer(const BrokerMessage& m, Mailbox* own = nullptr);
    // Routes without waiting: a full mailbox loses the message (the host's writes, wills).
    void publish(std::string_view topic, std::span<const std::uint8_t> payload, std::uint8_t qos, bool retain);
    // Routes a client's publication: a full mailbox is waited for while its subscriber takes mail.
    // `own` is the publishing session's mailbox (see offer).
    Task<void> route(std::string_view topic, std::span<const std::uint8_t> payload, std::uint8_t qos, bool retain,
                     Mailbox& own);
    Task<void> deliver_when_room(std::shared_ptr<Mailbox> mb, BrokerMessage m);

    // Counts one message lost for mb (its mutex held); how many to write to the log now.
    std::uint64_t drop_locked(Mailbox& mb) {
        dropped.fetch_add(1, std::memory_order_relaxed);
        ++mb.unreported;
        const auto now = Clock::now();
        if (now - mb.last_report < kLostReportEvery) return 0;
        mb.last_report = now;
        return std::exchange(mb.unreported, 0);
    }
    void report_lost(const Mailbox& mb, std::uint64_t n) {
        if (n != 0 && !mb.quiet) request_log_push(*log, {"Error", fmt::format("lost {} messages", n)});
    }

    void enter(std::shared_ptr<Mailbox> mb) {
        std::lock_guard lock(mailboxes_mutex);
        mailboxes.push_back(std::move(mb));
    }
    // Routes nothing more to mb and lets its waiting publishers go.
    void leave(const std::shared_ptr<Mailbox>& mb) {
        {
            std::lock_guard lock(mailboxes_mutex);
            std::erase(mailboxes, mb);
        }
        std::uint64_t lost = 0;
        {
            std::lock_guard lock(mb->mutex);
            mb->closed = true;
            mb->mail.clear();
            mb->mail_bytes = 0;
            mb->room.wake_all();
            lost = std::exchange(mb->unreported, 0);
        }
        report_lost(*mb, lost);
    }
};

BrokerMessage MqttBrokerServer::State::keep(std::string_view topic, std::span<const std::uint8_t> payload,
                                            std::uint8_t qos, bool retain) {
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
    for (Cap c : reached) note_cap(c);
    return m;
}

std::vector<std::shared_ptr<Mailbox>> MqttBrokerServer::State::offer(const BrokerMessage& m, Mailbox* own) {
    std::vector<std::shared_ptr<Mailbox>> full;
    std::lock_guard lock(mailboxes_mutex);
    for (const auto& mb : mailboxes) {
        {
            std::lock_guard box(mb->mutex);
            if (mb->closed || !mb->wants(*m.topic)) continue;
            if (!mb->has_room()) {
                full.push_back(mb);
                continue;
            }
            mb->push(m);
        }
        if (mb.get() != own) mb->ready.notify_one();
    }
    return full;
}

void MqttBrokerServer::State::publish(std::string_view topic, std::span<const std::uint8_t> payload, std::uint8_t qos,
                                      bool retain) {
    const BrokerMessage m = keep(topic, payload, qos, retain);
    for (const auto& mb : offer(m)) {
        std::uint64_t lost = 0;
        {
            std::lock_guard lock(mb->mutex);
            lost = drop_locked(*mb);
        }
        report_lost(*mb, lost);
    }
}

Task<void> MqttBrokerServer::State::route(std::string_view topic, std::span<const std::uint8_t> payload,
                                          std::uint8_t qos, bool retain, Mailbox& own) {
    const BrokerMessage m = keep(topic, payload, qos, retain);
    auto full = offer(m, &own);
    // The publisher's own mail goes out while it waits for room elsewhere, not after.
    if (!full.empty()) own.ready.notify_one();
    for (auto& mb : full) co_await deliver_when_room(std::move(mb), m);
}

Task<void> MqttBrokerServer::State::deliver_when_room(std::shared_ptr<Mailbox> mb, BrokerMessage m) {
    for (;;) {
        bool pushed = false;
        bool done = false;
        std::uint64_t lost = 0;
        Duration patience{};
        {
            std::lock_guard lock(mb->mutex);
            const auto now = Clock::now();
            if (mb->closed) {
                done = true;
            } else if (mb->has_room()) {
                mb->push(std::move(m));
                pushed = done = true;
            } else if (mb->stalled || now - mb->progress_at >= kStallAfter) {
                // Stays marked until the subscriber takes mail again, so that further messages
                // for it are dropped without making their publishers wait again.
                mb->stalled = true;
                lost = drop_locked(*mb);
                done = true;
            } else {
                patience = mb->progress_at + kStallAfter - now;
            }
        }
        if (pushed) mb->ready.notify_one();
        report_lost(*mb, lost);
        if (done) co_return;
        Mailbox* box = mb.get();
        std::function<bool()> room = [box] { return box->has_room() || box->closed; };
        Task<void> wait = detail::wait_until(box->mutex, box->room, std::move(room));
        co_await run_with_timeout(std::move(wait), patience);
    }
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

std::size_t MqttBrokerServer::client_count() const { return state_->clients.load(); }

std::size_t MqttBrokerServer::connected_id_count() const {
    std::lock_guard lock(state_->live_mutex);
    return state_->live.size();
}

std::uint64_t MqttBrokerServer::dropped_count() const { return state_->dropped.load(); }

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

// Packets a session handles before it lets the other sessions run.
constexpr std::size_t kPacketsPerTurn = 4;

// A client's session is a few coroutines on one strand. The loop reads, handles the packets that
// came and writes their answers itself, together with the mail waiting for this client, in one
// write, before it reads again: a request costs no hand-over to another coroutine (each one a
// trip through the strand's queue, often to another thread of the pool). The writer writes the
// mail publishers leave in the session's mailbox while the loop has nothing to answer; the link
// serves one operation at a time (a write waits for a running read), so the loop steps aside for
// it by cancelling its read, which keeps every byte. The writer never waits for the loop, so a
// loop that waits for room in a subscriber's mailbox (its own among them) never holds up what
// its own client is sent; the loop's answers then go out through the writer. The keep-alive
// watch stops a read that waited too long, and the kick watch ends the session when a newer
// client takes its id.
class ClientSession {
public:
    // `strand`: the one the session is served on (DeviceServer::serve_on); its coroutines all run there.
    ClientSession(std::shared_ptr<MqttBrokerServer::State> st, CommPtr link, bool quiet, Executor strand)
        : st_(std::move(st)), link_(std::move(link)), quiet_(quiet), strand_(std::move(strand)),
          live_(std::make_shared<LiveClient>()), mailbox_(std::make_shared<Mailbox>(quiet)) {}
    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;
    // The clean-up runs here too, so that a session that throws or is cancelled midway still
    // leaves the client count, the table of connected ids and the mailboxes as it found them,
    // and its will is published.
    ~ClientSession() {
        try {
            settle();
        } catch (...) {  // a destructor must not throw; there is nothing left to tell
        }
    }

    Task<void> run();

private:
    using State = MqttBrokerServer::State;

    Task<bool> open_tls(Clock::time_point deadline);
    Task<std::optional<Connect>> read_connect(Clock::time_point deadline);
    bool admitted(const Connect& c) const;
    // Adds a packet to the loop's answers; false when it has no encoding.
    bool queue(const MqttPacket& packet);
    // Writes bytes on the link, a running read stepping aside; false when the link failed.
    Task<bool> write(const Bytes& bytes);
    // Before the writer runs: writes the answers at once.
    Task<bool> send_now(const MqttPacket& packet);
    // Encodes m as this client is sent it into `into` (nothing when no subscription wants it);
    // false when it has no encoding.
    bool encode(const BrokerMessage& m, bool retained, std::uint8_t qos_cap, Bytes& into);
    // The loop's answers to the writer; waits while too much of them is still unwritten.
    Task<bool> hand_over();
    // The answers, and the mail that waits, written now when the writer is idle, else handed to
    // it; completes once they are written. false when a write failed.
    Task<bool> send_answers();
    // Hands over and waits until everything is written.
    Task<void> drain();
    // One write of the answers handed over and the mail waiting (as much as kFlushBytes takes);
    // false when it failed. What it leaves wakes the writer.
    Task<bool> write_out();
    bool has_output();
    // The coroutines of a running session; the first to end ends the others.
    Task<void> main_loop();
    Task<void> kick_watch();
    Task<void> write_loop();
    Task<void> keep_alive_watch();
    // The read the loop is waiting in: its bytes, none when the link ended (or the keep-alive
    // ran out), 0 when it was stopped.
    Task<std::optional<std::size_t>> read_more();
    void stop_read();
    Task<void> park();
    // false: the session ends.
    Task<bool> handle(const MqttPacket& packet);
    Task<bool> on_subscribe(const Subscribe& s);
    // The mailbox learns the subscriptions; the first time, it starts taking mail.
    void route_to_me();
    // Request-log rows of the publications handled, written once their answers are out.
    void log_publish(const Publish& p);
    void write_log();
    void leave_live_table();
    // The id under which the session is connected and stored: none for the host's own link,
    // so that no client can take it over (or its stored session) by using the same id.
    const std::string& table_id() const {
        static const std::string none;
        return quiet_ ? none : connect_.client_id;
    }
    // The clean-up, once, whichever way the session ends.
    void settle();
    Task<void> finish();

    std::shared_ptr<State> st_;
    CommPtr link_;
    bool quiet_;
    Executor strand_;
    Connect connect_;
    Bytes rx_;
    Bytes out_;        // the loop's answers, not yet handed over
    Bytes ready_out_;  // handed over, not yet written
    std::array<std::uint8_t, kReadChunk> buf_{};
    // Always there; entered in the table of connected ids only for a client with an id.
    std::shared_ptr<LiveClient> live_;
    // Entered in the broker's table only once the session has a subscription: one that only
    // publishes is never offered other clients' messages.
    std::shared_ptr<Mailbox> mailbox_;
    bool listening_ = false;

    // Publications handled whose rows are not in the request log yet.
    struct Unlogged {
        std::string topic;
        std::uint8_t qos = 0;
        std::size_t bytes = 0;
    };
    std::vector<Unlogged> unlogged_;
    // The writers' claim on the link: the loop waits while it is held before it reads, and a
    // read running when the writer comes is stopped through stop_read_ (keeping every byte).
    int writers_ = 0;
    bool reading_ = false;
    bool read_stopped_ = false;
    boost::asio::cancellation_signal stop_read_;
    Notify link_free_;
    Notify never_;
    // A write_out is running (the loop's or the writer's); the other one waits for it.
    bool writing_ = false;
    bool write_failed_ = false;
    Notify written_;
    bool keep_alive_expired_ = false;

    std::vector<BrokerSubscription> subs_;
    std::uint16_t last_id_ = 0;
    std::unordered_set<std::uint64_t> queued_seqs_;
    std::uint64_t queued_max_ = 0;
    std::unordered_set<std::uint16_t> awaiting_pubrel_;
    Clock::time_point keep_alive_deadline_ = Clock::time_point::max();
    // How far the session got, for the clean-up.
    std::optional<StoredSession> taken_;  // the stored session, until the CONNACK is out
    bool acked_ = false;
    bool clean_disconnect_ = false;
    bool counted_ = false;
    bool settled_ = false;
};

void ClientSession::route_to_me() {
    {
        std::lock_guard lock(mailbox_->mutex);
        mailbox_->filters.clear();
        for (const BrokerSubscription& s : subs_) mailbox_->filters.push_back(s.filter);
    }
    if (!std::exchange(listening_, true)) st_->enter(mailbox_);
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

Task<bool> ClientSession::write(const Bytes& bytes) {
    // The reader gives the link up (its read is cancelled, keeping every byte) until this
    // write is through.
    ++writers_;
    stop_read();
    auto written = co_await link_->write(bytes);
    if (--writers_ == 0) link_free_.notify_one();
    co_return written.has_value() && link_->is_connected();
}

Task<bool> ClientSession::send_now(const MqttPacket& packet) {
    if (!queue(packet)) co_return false;
    Bytes bytes;
    bytes.swap(out_);
    const bool ok = co_await write(bytes);
    co_return ok;
}

bool ClientSession::encode(const BrokerMessage& m, bool retained, std::uint8_t qos_cap, Bytes& into) {
    Publish p;
    if (!retained) {
        int best = -1;
        for (const auto& s : subs_) {
            if (topic_matches(s.filter, *m.topic)) best = std::max<int>(best, s.qos);
        }
        if (best < 0) return true;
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
    auto bytes = MqttPacket::encode(MqttPacket(std::move(p)), connect_.version);
    if (!bytes) return false;
    into.insert(into.end(), bytes->begin(), bytes->end());
    return true;
}

Task<bool> ClientSession::hand_over() {
    if (!out_.empty()) {
        ready_out_.insert(ready_out_.end(), out_.begin(), out_.end());
        out_.clear();
        mailbox_->ready.notify_one();
    }
    while (ready_out_.size() >= kFlushBytes && !write_failed_) co_await written_.wait();
    co_return !write_failed_;
}

Task<bool> ClientSession::send_answers() {
    if (!writing_) {
        ready_out_.insert(ready_out_.end(), out_.begin(), out_.end());
        out_.clear();
        if (!has_output()) co_return !write_failed_;
        const bool ok = co_await write_out();
        co_return ok;
    }
    co_await drain();
    co_return !write_failed_;
}

Task<void> ClientSession::drain() {
    co_await hand_over();
    while ((writing_ || !ready_out_.empty()) && !write_failed_) co_await written_.wait();
}

bool ClientSession::has_output() {
    if (!ready_out_.empty()) return true;
    std::lock_guard lock(mailbox_->mutex);
    return !mailbox_->mail.empty();
}

Task<bool> ClientSession::write_out() {
    // The answers, then the mail, in one write: written apart, the mail would wait (Nagle) for the
    // client's ACK of the answers, which a client with nothing to say delays ~40 ms.
    writing_ = true;
    Bytes out;
    out.swap(ready_out_);
    std::vector<BrokerMessage> mail;
    std::uint64_t lost = 0;
    bool more = false;
    {
        std::lock_guard lock(mailbox_->mutex);
        std::size_t bytes = 0;
        while (!mailbox_->mail.empty() && bytes < kFlushBytes) {
            bytes += mailbox_->mail.front().payload->size();
            mail.push_back(std::move(mailbox_->mail.front()));
            mailbox_->mail.pop_front();
        }
        if (!mail.empty()) {
            mailbox_->mail_bytes -= std::min(mailbox_->mail_bytes, bytes);
            mailbox_->progress_at = Clock::now();
            mailbox_->stalled = false;
            lost = std::exchange(mailbox_->unreported, 0);
            mailbox_->room.wake_all();
        }
        more = !mailbox_->mail.empty();
    }
    st_->report_lost(*mailbox_, lost);
    bool ok = true;
    for (const BrokerMessage& m : mail) {
        if (!queued_seqs_.empty()) {
            // Published while the stored session was being taken: already sent from it.
            if (queued_seqs_.contains(m.seq)) continue;
            if (m.seq > queued_max_) queued_seqs_.clear();
        }
        ok = encode(m, false, 2, out);
        if (!ok) break;
    }
    if (ok && !out.empty()) ok = co_await write(out);
    writing_ = false;
    if (!ok) write_failed_ = true;
    written_.notify_one();
    // Mail that came during the write found this one running and left the writer asleep.
    if (ok && (more || has_output())) mailbox_->ready.notify_one();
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
    if (!granted.empty()) route_to_me();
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
            if (!encode(m, true, g.qos, out_)) co_return false;
            if (out_.size() < kFlushBytes) continue;
            const bool handed = co_await hand_over();
            if (!handed) co_return false;
        }
    }
    co_return true;
}

void ClientSession::log_publish(const Publish& p) {
    if (quiet_) return;
    unlogged_.push_back(Unlogged{p.topic, p.qos, p.payload.size()});
}

void ClientSession::write_log() {
    for (const Unlogged& u : unlogged_) {
        st_->log->requests.fetch_add(1);
        request_log_push(*st_->log, {"Topic", u.topic, "QoS", std::to_string(u.qos), "Bytes", std::to_string(u.bytes)});
    }
    unlogged_.clear();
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
            if (listening_) route_to_me();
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
            // starts next. A full mailbox holds this client up here, and so its reader, and so
            // its link: the back-pressure a flooding publisher feels.
            if (!again) {
                co_await st_->route(p.topic, p.payload, p.qos, p.retain, *mailbox_);
                log_publish(p);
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

Task<void> ClientSession::park() {
    for (;;) co_await never_.wait();
}

Task<std::optional<std::size_t>> ClientSession::read_more() {
    namespace asio = boost::asio;
    while (writers_ > 0) co_await link_free_.wait();
    if (keep_alive_expired_ || keep_alive_deadline_ <= Clock::now()) co_return std::nullopt;
    // The writer and the keep-alive watch stop the read through stop_read_, and the session's end
    // (cancelling this coroutine) does too; a stopped read keeps every byte. The link answers a
    // stopped read with a value rather than an exception.
    const auto ex = co_await asio::this_coro::executor;
    auto state = co_await asio::this_coro::cancellation_state;
    state.slot().assign([this](asio::cancellation_type type) { stop_read_.emit(type); });
    reading_ = true;
    read_stopped_ = false;
    auto ended = co_await launch(ex, link_->read(buf_), CancelAs::Value)(
        asio::bind_cancellation_slot(stop_read_.slot(), asio::use_awaitable));
    reading_ = false;
    state.slot().clear();
    stop_read_.slot().clear();
    if (ended.error) {
        // Stopped by us: the link goes to the writer, or the keep-alive ran out (seen next time).
        if (!read_stopped_ && !is_cancellation(ended.error)) std::rethrow_exception(ended.error);
        co_return 0;
    }
    const CommResult<std::size_t>& got = *ended.value;
    if (ended.cancelled && !got) co_return 0;  // stopped, and the link said so as a value
    if (!got || *got == 0) co_return std::nullopt;
    co_return *got;
}

void ClientSession::stop_read() {
    if (!reading_ || read_stopped_) return;
    read_stopped_ = true;
    stop_read_.emit(boost::asio::cancellation_type::terminal);
}

Task<void> ClientSession::keep_alive_watch() {
    namespace asio = boost::asio;
    if (connect_.keep_alive == 0) co_await park();
    // One timer for the session rather than one per read: each read only moves the deadline on.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_at(keep_alive_deadline_);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (keep_alive_deadline_ > Clock::now()) continue;
        keep_alive_expired_ = true;
        stop_read();
        co_await park();
    }
}

Task<void> ClientSession::write_loop() {
    for (;;) {
        co_await mailbox_->ready.wait();
        // A write_out of the loop's running now takes what is there, and wakes us for the rest.
        while (!writing_ && has_output()) {
            const bool ok = co_await write_out();
            if (!ok) co_return;
        }
    }
}

Task<void> ClientSession::kick_watch() {
    while (!live_->kicked.load()) co_await live_->wake.wait();
}

Task<void> ClientSession::main_loop() {
    namespace asio = boost::asio;
    const Duration limit = std::chrono::milliseconds(std::int64_t{connect_.keep_alive} * 1500);
    for (;;) {
        std::size_t handled = 0;
        for (;;) {
            auto decoded = MqttPacket::decode(rx_, connect_.version, kMaxPacket);
            if (!decoded) {
                // A stream that cannot be followed: what came before it is answered.
                co_await send_answers();
                write_log();
                co_return;
            }
            if (!*decoded) break;
            const MqttPacket packet = std::move((*decoded)->packet);
            rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>((*decoded)->consumed));
            const bool go_on = co_await handle(packet);
            if (!go_on) {
                co_await send_answers();
                write_log();
                co_return;
            }
            if (write_failed_) co_return;
            if (++handled % kPacketsPerTurn == 0) {
                // A busy publisher lets the other sessions (its subscribers among them) take their
                // turn before it routes more.
                mailbox_->ready.notify_one();  // its own mail among them
                const bool handed = co_await hand_over();
                if (!handed) co_return;
                write_log();
                co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            }
        }
        // The answers go out before the next read: a request's answer then finds the link free
        // instead of stopping a read to take it.
        const bool sent = co_await send_answers();
        if (!sent) co_return;
        write_log();
        const auto got = co_await read_more();
        if (!got) {
            co_await send_answers();
            write_log();
            co_return;
        }
        rx_.insert(rx_.end(), buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(*got));
        if (*got != 0 && limit > Duration::zero()) keep_alive_deadline_ = Clock::now() + limit;
    }
}

void ClientSession::leave_live_table() {
    if (!table_id().empty()) {
        std::lock_guard lock(st_->live_mutex);
        auto it = st_->live.find(table_id());
        if (it != st_->live.end() && it->second == live_) st_->live.erase(it);
    }
    live_->done.notify_one();
}

void ClientSession::settle() {
    if (std::exchange(settled_, true)) return;
    if (acked_) {
        if (!clean_disconnect_ && connect_.will) {
            const MqttWill& w = *connect_.will;
            st_->publish(w.topic, w.payload, w.qos, w.retain);
        }
        if (!connect_.clean_session && !table_id().empty()) {
            StoredSession s;
            s.subscriptions = subs_;
            bool full = false;
            {
                std::lock_guard lock(st_->sessions_mutex);
                auto it = st_->sessions.find(table_id());
                if (it != st_->sessions.end()) {
                    for (const auto& m : it->second.queue) st_->keep_bytes(-static_cast<std::int64_t>(m.payload->size()));
                    it->second = std::move(s);
                } else if (st_->sessions.size() >= kMaxStoredSessions) {
                    full = true;
                } else {
                    st_->sessions.emplace(table_id(), std::move(s));
                }
            }
            if (full) st_->note_cap(Cap::StoredSessions);
        }
    } else if (taken_) {
        // The CONNACK never went out: the stored session stays for the next try.
        std::lock_guard lock(st_->sessions_mutex);
        st_->sessions.try_emplace(table_id(), std::move(*taken_));
    }
    if (listening_) st_->leave(mailbox_);
    if (counted_) st_->clients.fetch_sub(1);
    leave_live_table();
}

Task<void> ClientSession::finish() {
    settle();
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
        co_await send_now(packet_out);
        co_await link_->shutdown();
        co_return;
    }
    if (!quiet_) {
        if (st_->clients.fetch_add(1) >= kMaxClients) {
            st_->clients.fetch_sub(1);
            // 3 "server unavailable"; 0x89 "server busy".
            const MqttPacket packet_out(Connack{false, static_cast<std::uint8_t>(v5 ? 0x89 : 3)});
            co_await send_now(packet_out);
            co_await link_->shutdown();
            co_return;
        }
        counted_ = true;
    }

    const std::string& id = table_id();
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

    // The mailbox is entered while the stored session is taken, so that nothing published in
    // between is lost; what arrives twice is dropped by its sequence number.
    std::deque<BrokerMessage> queue;
    {
        std::lock_guard lock(st_->sessions_mutex);
        if (!id.empty()) {
            auto node = st_->sessions.extract(id);
            if (!node.empty()) {
                for (const auto& m : node.mapped().queue) st_->keep_bytes(-static_cast<std::int64_t>(m.payload->size()));
                if (!connect_.clean_session) taken_ = std::move(node.mapped());
            }
        }
        if (taken_) {
            subs_ = taken_->subscriptions;
            queue = taken_->queue;
        }
        if (!subs_.empty()) route_to_me();
    }
    Connack ack{taken_.has_value(), 0, std::nullopt};
    // A 5.0 client that came without an id must be given one (the stored sessions still never
    // see it: the session stays the id-less one it asked for).
    if (v5 && connect_.client_id.empty()) ack.assigned_client_id = fmt::format("wirebench-auto-{}", st_->assigned_ids.fetch_add(1) + 1);
    const MqttPacket packet_out(std::move(ack));
    const bool acked = co_await send_now(packet_out);
    if (!acked) {
        settle();
        co_await link_->shutdown();
        co_return;
    }
    acked_ = true;
    taken_.reset();
    for (const BrokerMessage& m : queue) {
        queued_seqs_.insert(m.seq);
        queued_max_ = std::max(queued_max_, m.seq);
    }
    bool delivered = true;
    for (const BrokerMessage& m : queue) {
        delivered = encode(m, false, 2, out_);
        if (!delivered) break;
    }
    queue.clear();
    if (delivered && !out_.empty()) {
        Bytes bytes;
        bytes.swap(out_);
        delivered = co_await write(bytes);
    }
    if (connect_.keep_alive != 0) {
        keep_alive_deadline_ = Clock::now() + std::chrono::milliseconds(std::int64_t{connect_.keep_alive} * 1500);
    }
    if (delivered) {
        // The first to end ends the session: the loop when the client is done (or its link is),
        // the writer when a write failed, the kick watch when a newer client took the id; the
        // keep-alive watch only by a fault.
        namespace asio = boost::asio;
        const Executor& ex = strand_;
        auto [order, loop_error, kick_error, write_error, watch_error] =
            co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, main_loop(), asio::deferred),
                                                             asio::co_spawn(ex, kick_watch(), asio::deferred),
                                                             asio::co_spawn(ex, write_loop(), asio::deferred),
                                                             asio::co_spawn(ex, keep_alive_watch(), asio::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        (void)order;
        for (const std::exception_ptr& e : {loop_error, kick_error, write_error, watch_error}) {
            if (e && !is_cancellation(e)) std::rethrow_exception(e);
        }
    }
    co_await finish();
}

}  // namespace

ClientRules MqttBrokerServer::client_rules() const {
    ClientRules rules;
    rules.max_clients = kBrokerMaxClients;
    rules.idle = std::nullopt;
    rules.unanswered_frames = true;  // PUBACK and PUBCOMP for what we deliver, QoS 0 PUBLISH
    return rules;
}

Task<void> MqttBrokerServer::serve(CommPtr link, bool quiet) {
    Executor here = co_await boost::asio::this_coro::executor;
    co_await serve_on(std::move(here), std::move(link), quiet);
}

Task<void> MqttBrokerServer::serve_on(Executor strand, CommPtr link, bool quiet) {
    // A client publishing at QoS 1 answers the message we forward with its PUBACK, and with Nagle
    // on (most clients leave it on) holds its next PUBLISH until that PUBACK is acknowledged. We
    // have nothing to send after it to carry the ACK, so it is sent as soon as the PUBACK is read
    // instead of after the system's delayed-ACK wait. Any other link (the host's in-process one)
    // is left as it is.
    tcp_set_quick_ack(*link);
    // The session is destroyed here whichever way run() ends, and its destructor cleans up.
    auto session = std::make_unique<ClientSession>(state_, std::move(link), quiet, std::move(strand));
    co_await session->run();
}

}  // namespace wb::io::mqtt
